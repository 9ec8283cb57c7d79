// Cancellation and deadlines for blocking work. A Context is a cheap handle to shared state;
// cancelling a context cancels its children, and a child's deadline is never later than its
// parent's. A default-constructed context never ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace trovane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // a background context: never cancelled, no deadline

  // A child that can be cancelled on its own and ends with this one.
  Context withCancel() const;
  // A child with a deadline (the earlier of this one's and `deadline`).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  // Cancels this context and its children; the first reason wins.
  void cancel() const;

  // The reason this context has ended: ErrCancelled or ErrDeadlineExceeded; none while live.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends; returns the context's error when it ended first.
  Status sleep(Clock::duration d) const;

  // Calls `fn` once when the context is cancelled (also when that happens through a parent, but
  // not when the deadline passes: callers that block also wait for the deadline themselves).
  // Runs at once when already cancelled. The callback is dropped with the returned handle.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Slot;
    std::shared_ptr<Slot> slot_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace trovane
