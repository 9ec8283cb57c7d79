#include "base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace trovane {

struct Context::Registration::Slot {
  std::mutex mu;
  std::function<void()> fn;  // cleared when the registration goes away
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> reason;  // set when cancelled
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::list<std::weak_ptr<Registration::Slot>> callbacks;
  std::shared_ptr<State> parent;  // keeps the chain alive for children

  void cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::list<std::weak_ptr<Registration::Slot>> fns;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& weak : fns) {
      if (auto slot = weak.lock()) {
        std::lock_guard lock(slot->mu);
        if (slot->fn) slot->fn();
      }
    }
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->cancel(why);
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::optional<Error> parentReason;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    parentReason = state_->reason;
    if (!parentReason) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parentReason) child->cancel(*parentReason);
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  std::lock_guard lock(child.state_->mu);
  if (!child.state_->deadline || deadline < *child.state_->deadline)
    child.state_->deadline = deadline;
  return child;
}

void Context::cancel() const {
  state_->cancel(ErrCancelled());
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->reason) return state_->reason;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  bool hitDeadline = state_->deadline && *state_->deadline <= until;
  auto end = hitDeadline ? *state_->deadline : until;
  state_->cv.wait_until(lock, end, [&] { return state_->reason.has_value(); });
  if (state_->reason) return Fail(*state_->reason);
  if (hitDeadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded());
  return {};
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));  // drops the callback this one held when it goes
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);  // waits for a running callback
  slot_->fn = nullptr;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  reg.slot_ = std::make_shared<Registration::Slot>();
  reg.slot_->fn = std::move(fn);
  bool already;
  {
    std::lock_guard lock(state_->mu);
    already = state_->reason.has_value();
    if (!already) {
      std::erase_if(state_->callbacks, [](const auto& w) { return w.expired(); });
      state_->callbacks.push_back(reg.slot_);
    }
  }
  if (already) {
    std::lock_guard lock(reg.slot_->mu);
    reg.slot_->fn();
  }
  return reg;
}

}  // namespace trovane
