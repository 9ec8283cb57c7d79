#include "base/tasks.h"

#include <algorithm>
#include <condition_variable>

namespace trovane {

bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any().wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Tasks::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> done;
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Finished tasks are joined here, so a long-lived owner keeps only the running ones.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) done.splice(done.end(), tasks_, it);
    it = next;
  }
  Task& t = tasks_.emplace_back();
  t.thread = std::jthread([fn = std::move(fn), finished = t.finished](std::stop_token stop) {
    fn(stop);
    finished->store(true);
  });
  // `done` joins its threads as it goes out of scope; they have already returned.
}

bool Tasks::idle() {
  std::lock_guard lock(mu_);
  for (const Task& t : tasks_)
    if (!t.finished->load()) return false;
  return true;
}

void Tasks::join() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  for (Task& t : all) t.thread.request_stop();
  all.clear();  // joins each
}

void forEachAtOnce(size_t count, size_t width, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto run = [&](std::stop_token = {}) {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  Tasks helpers;
  for (size_t n = 1; n < std::min(width, count); ++n) helpers.spawn(run);
  run();
}

}  // namespace trovane
