#include "packages/client/errors/errors.hpp"

namespace vantorel::errors {

struct Error::State {
  std::string message;
  std::optional<Error> cause;
};

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), std::nullopt})) {}

Error Error::Wrap(std::string_view phrase, const Error& cause) {
  Error wrapped;
  std::string message(phrase);
  message += ": ";
  message += cause.Message();
  wrapped.state_ = std::make_shared<const State>(State{std::move(message), cause});
  return wrapped;
}

Error Error::OfKind(std::string message, const Error& kind) {
  Error error;
  error.state_ = std::make_shared<const State>(State{std::move(message), kind});
  return error;
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

const Error* Error::Cause() const { return state_ && state_->cause ? &*state_->cause : nullptr; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr && *e; e = e->Cause()) {
    if (e->state_ == target.state_) return true;
  }
  return false;
}

const Error& Canceled() {
  static const Error kCanceled("context canceled");
  return kCanceled;
}

}  // namespace vantorel::errors
