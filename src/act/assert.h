// Raise-and-catch: code deep inside an operation checks results with Assert
// and Ensure, which throw act::Failure; the operation's boundary (Catch)
// turns any failure back into its error result and reports it once in the log.
//
// Thread-safety: all functions are reentrant; the report goes through Log.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "act/error.h"

namespace act {

// The exception that carries an Error across frames. Only Catch stops it.
class Failure : public std::exception {
 public:
  explicit Failure(Error error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.text().c_str(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

[[noreturn]] void Raise(Error error);

template <class... Args>
[[noreturn]] void Raisef(fmt::format_string<Args...> format, Args&&... args) {
  Raise(Errorf(format, std::forward<Args>(args)...));
}

// Assert(false) raises "assertion failed".
inline void Assert(bool ok) {
  if (!ok) Raise(Error("assertion failed"));
}

// Assert(false, format, args...) raises the formatted message (even an empty one).
template <class... Args>
void Assert(bool ok, fmt::format_string<Args...> format, Args&&... args) {
  if (!ok) Raise(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// An absent error returns; a present one is raised as it is.
inline void Assert(const std::optional<Error>& error) {
  if (error) Raise(*error);
}
inline void Assert(const Error* error) {
  if (error) Raise(*error);
}

// A present error is replaced by the message when that is not empty.
template <class... Args>
void Assert(const std::optional<Error>& error, fmt::format_string<Args...> format, Args&&... args) {
  if (!error) return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (message.empty()) Raise(*error);
  Raise(Error(std::move(message)));
}

// Status form: raises the error of a failed result.
inline void Assert(const Status& status) {
  if (!status) Raise(status.error());
}

// Ensure(result) returns the value of a successful result and raises the error
// of a failed one, unchanged.
template <class T>
T Ensure(std::expected<T, Error>&& result) {
  if (!result) Raise(std::move(result).error());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}
template <class T>
T Ensure(const std::expected<T, Error>& result) {
  if (!result) Raise(result.error());
  if constexpr (!std::is_void_v<T>) return result.value();
}
// Ensure(optional) raises "ensure not ok" when the value is missing.
template <class T>
T Ensure(std::optional<T>&& value) {
  if (!value) Raise(Error("ensure not ok"));
  return std::move(*value);
}

// Turns the exception in flight into an Error: our Failure keeps its error,
// a JSON library error and any std::exception become an error with its text,
// anything else "unknown failure". Writes the report to the log.
Error CurrentFailure();

// Writes the report of an error caught at a boundary: its text, and when the
// report level is 2 or more the call trace, one "- frame" line each.
void Report(const Error& error);

// Runs `body` at an operation's boundary. A raised failure becomes the
// operation's error result and is reported once. `body` returns T (or void).
template <class F>
auto Catch(F&& body) -> std::expected<std::invoke_result_t<F>, Error> {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      std::invoke(std::forward<F>(body));
      return {};
    } else {
      return std::invoke(std::forward<F>(body));
    }
  } catch (...) {
    return std::unexpected(CurrentFailure());
  }
}

// Like Catch for a body that itself returns a Result<T>: a raised failure and
// a returned error both end up as the error result (only the raised one is
// reported, as a returned error is the body's own business).
template <class F>
auto CatchResult(F&& body) -> std::invoke_result_t<F> {
  try {
    return std::invoke(std::forward<F>(body));
  } catch (...) {
    return std::unexpected(CurrentFailure());
  }
}

// Catch with a final handler that runs on every exit, with the error when
// one was raised and nullopt otherwise; its result is the operation's error.
template <class F, class H>
Status CatchWith(F&& body, H&& handler) {
  std::optional<Error> raised;
  try {
    std::invoke(std::forward<F>(body));
  } catch (...) {
    raised = CurrentFailure();
  }
  std::optional<Error> out = std::invoke(std::forward<H>(handler), std::move(raised));
  if (out) return std::unexpected(std::move(*out));
  return {};
}

}  // namespace act
