/*
 * Wraps the guard's Check and then each extra validator into a text mapper; the first failing
 * check's error ends the call.
 */
#include "pathguard/path_mapper.h"

namespace pathguard {

openai::tool::MapperPtr Path(std::vector<PathValidator> validators) {
  return openai::tool::Map([validators = std::move(validators)](std::string path) -> act::Result<std::string> {
    if (auto allowed = Check(path); !allowed) return act::Fail(allowed.error());
    for (const auto& validate : validators) {
      if (auto ok = validate(path); !ok) return act::Fail(ok.error());
    }
    return path;
  });
}

}  // namespace pathguard
