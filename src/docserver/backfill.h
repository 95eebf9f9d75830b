// The document-to-product link repair of older databases (the
// backfill-doc-links command): it guesses which knowledge sources a product
// page was built from by their titles and records the links, then fills the
// missing original file paths of document sources from their raw
// directories. Existing links and paths are never touched, so running it
// again is harmless. It works on the database file alone: no schema, no
// migrations, no other service.
//
// Thread-safety: meant for one command run; the functions keep no state.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"
#include "config/config.h"

namespace docserver {

// Runs both passes on the database of `config`. With `progress`, each pass
// shows a progress bar on standard error when that is a terminal.
act::Status BackfillDocLinks(const config::Config& config, bool progress);

// The model number of a product title: its longest run of ASCII letters and
// digits (the first of equally long ones); empty when there is none.
std::string modelNumber(std::string_view title);

// The Sørensen–Dice coefficient of the titles' code-point bigrams, counted
// with multiplicity: 0 when either title has fewer than two code points.
double titleSimilarity(std::string_view a, std::string_view b);

}  // namespace docserver
