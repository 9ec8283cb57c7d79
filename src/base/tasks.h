// Background tasks that belong to an owner. Each task is a std::jthread with a stop token; the
// owner's join (or destruction) asks every task to stop and waits for it, so no task outlives
// what it works on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace trovane {

// Waits for `d` unless a stop is requested first; true when the whole time has passed.
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join(); }

  // Starts `fn` on a thread of its own. After join() nothing starts any more. Never call from
  // one of this owner's tasks after join() has begun.
  void spawn(std::function<void(std::stop_token)> fn);
  // Asks every task to stop and waits for all of them. Must not be called from a task.
  void join();
  // Whether every task started so far has returned (a thread that must keep handling messages
  // while tasks end polls this instead of blocking in join).
  bool idle();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

// Runs `work(i)` for every i below `count` on up to `width` threads, this one among them, and
// returns when all are done: for work that waits on the file system far more than on the
// processor. A started item is always finished; the helpers never look at their stop token.
void forEachAtOnce(size_t count, size_t width, const std::function<void(size_t)>& work);

}  // namespace trovane
