// act::Error — the one error value of vela.
//
// An error is a text plus an optional cause. Wrapping ("prefix: cause") keeps
// the cause reachable, so callers can ask whether a timeout, a missing file or
// a normal close is somewhere in the chain (`Is`). An optional `code` names the
// kind of failure for such questions; the text is what users and logs see.
//
// Thread-safety: immutable after construction; copies share the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace act {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string code = {})
      : text_(std::move(text)), code_(std::move(code)) {}

  // The full text, causes included, as a user or a log sees it.
  const std::string& text() const { return text_; }
  const std::string& code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain carries `code`.
  bool Is(std::string_view code) const;

  // A new error with `text` whose cause is `cause`.
  static Error Wrap(std::string text, Error cause);

  // This error with a kind code attached.
  Error WithCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

 private:
  std::string text_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
};

// Common kind codes.
inline constexpr std::string_view kNotExist = "not_exist";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kPermission = "permission";

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <class T>
using Decayed = std::remove_cvref_t<T>;

template <class... Args>
const Error* FirstErrorArg(const Args&... args) {
  const Error* found = nullptr;
  [[maybe_unused]] auto check = [&found](const auto& a) {
    if constexpr (std::is_same_v<Decayed<decltype(a)>, Error>) {
      if (found == nullptr) found = &a;
    }
  };
  (check(args), ...);
  return found;
}
}  // namespace detail

// Builds an error from a fmt format. When one of the arguments is an Error,
// it is printed as its text and the first such argument becomes the cause:
// Errorf("failed to create OpenAI client: {}", err) is the "%w" wrapping.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (const Error* cause = detail::FirstErrorArg(args...)) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// The first present error of the list, or nullptr.
template <class... Es>
const Error* FirstError(const Es*... errors) {
  const Error* found = nullptr;
  ((found = found ? found : errors), ...);
  return found;
}

}  // namespace act

template <>
struct fmt::formatter<act::Error> : fmt::formatter<std::string_view> {
  auto format(const act::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
