#include "packages/client/runtime/context.hpp"

#include <condition_variable>

namespace vantorel::runtime {

Context::Subscription::Subscription(Subscription&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (id_ != 0) {
    if (auto ctx = ctx_.lock()) ctx->unsubscribe(id_);
    id_ = 0;
  }
  ctx_.reset();
}

Context::~Context() = default;

bool Context::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

errors::Error Context::Err() const { return Done() ? errors::Canceled() : errors::Error(); }

void Context::Wait() const {
  std::unique_lock lock(mutex_);
  doneCv_.wait(lock, [this] { return done_; });
}

Context::Subscription Context::OnCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      std::uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(callback));
      return Subscription(weak_from_this(), id);
    }
  }
  callback();
  return {};
}

void Context::unsubscribe(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (callbacks_.erase(id) != 0) return;
  // Already taken by cancel(): wait until it has returned, unless this is
  // that very callback ending its own subscription.
  if (runningTask_ == std::this_thread::get_id()) return;
  callbackDoneCv_.wait(lock, [&] { return runningId_ != id; });
}

void Context::cancel() {
  std::unique_lock lock(mutex_);
  if (done_) return;
  done_ = true;
  doneCv_.notify_all();
  // Callbacks are taken one at a time and run outside the lock, so that they
  // may touch this context; a subscription ended meanwhile drops its callback
  // before it runs, and one ended while it runs waits in unsubscribe().
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    runningId_ = node.key();
    runningTask_ = std::this_thread::get_id();
    lock.unlock();
    {
      struct Finish {
        Context* self;
        std::unique_lock<std::mutex>& lock;
        ~Finish() {
          lock.lock();
          self->runningId_ = 0;
          self->runningTask_ = {};
          self->callbackDoneCv_.notify_all();
        }
      } finish{this, lock};
      // Destroyed before `finish` lets its subscriber go, and outside the lock.
      std::function<void()> callback = std::move(node.mapped());
      node = {};
      callback();
    }
  }
}

ContextPtr Background() {
  static const ContextPtr kBackground = std::make_shared<Context>();
  return kBackground;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  std::weak_ptr<Context> weak = child;
  if (parent) {
    child->parentLink_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel();
  };
  return {std::move(child), std::move(cancel)};
}

}  // namespace vantorel::runtime
