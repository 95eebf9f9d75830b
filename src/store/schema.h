// Applying the knowledge store's schema, migrating databases of earlier
// versions, and handing back sources a previous run left half-processed.
#pragma once

#include <string_view>

#include "act/error.h"
#include "store/db.h"

namespace store {

// The schema script and the Chinese schema reference, built into the binary.
std::string_view EmbeddedSchemaSQL();
std::string_view EmbeddedSchemaReference();

// Applies the schema script, then the migrations.
act::Status initDatabase(DB& db);
act::Status runMigrations(DB& db);
// Puts 'processing' rows older than 10 minutes (or without a time) back to
// 'pending'. Logs its failure and goes on.
void resetStaleProcessing(DB& db);

}  // namespace store
