// The parameter mapper that every path argument of the toolkit carries.
//
// Thread-safety: the mapper is immutable; Apply may run on several threads.
#pragma once

#include <vector>

#include "openai/tool/tool.h"
#include "pathguard/pathguard.h"

namespace pathguard {

// A mapper over text: the path must pass Check, then each validator in order;
// the first error ends the call. An accepted path passes unchanged, so the
// tool opens it exactly as the model sent it.
openai::tool::MapperPtr Path(std::vector<PathValidator> validators = {});

}  // namespace pathguard
