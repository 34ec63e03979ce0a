#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantorel::errors {

// An error value: a message and, for wrapped errors, the cause it was made
// from. A default-constructed Error means "no error". Copies share state, so
// an error can be compared by identity with a sentinel through Is().
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // "phrase: cause" with the cause kept reachable for inspection.
  static Error Wrap(std::string_view phrase, const Error& cause);
  // An error with its own message that also Is() `kind`, a sentinel telling
  // what sort of failure it was; the kind's text is not part of the message.
  static Error OfKind(std::string message, const Error& kind);

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& Message() const;
  // The wrapped cause, or nullptr for a plain error.
  const Error* Cause() const;
  // True when this error or one of its causes is `target` itself.
  bool Is(const Error& target) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// The error a cancelled context reports ("context canceled").
const Error& Canceled();

// A value or an error, for operations that can fail. Hand-written rather than
// boost::system::result<T, Error>: the error here is a chain of messages with
// identity (Error above), not an error code, so what that type adds (error code
// interop, system_error from value()) does not apply, and this stays a thin
// variant that any part of the tree, the Windows service host included, can use
// without Boost.
template <typename T>
class Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace vantorel::errors
