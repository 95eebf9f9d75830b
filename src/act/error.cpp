/*
 * Checks an error's cause chain for a kind code and builds wrapping errors holding their cause as
 * shared, immutable state.
 */
#include "act/error.h"

namespace act {

bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->code_.empty() && e->code_ == code) return true;
  }
  return false;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace act
