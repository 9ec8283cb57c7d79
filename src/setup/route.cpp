#include "setup/route.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/tasks.h"

namespace trovane {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(6);

struct res {
  bool alt = false;
  bool ok = false;
};

// Room for both results, in the order they arrive.
struct ResultQueue {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<res> results;

  void push(res r) {
    {
      std::lock_guard lock(mu);
      results.push_back(r);
    }
    arrived.notify_all();
  }
};

}  // namespace

bool reachable(const Context& ctx, http::Client& client, const std::string& base) {
  // Any answer at all will do, so no body is read.
  return client.fetch(ctx, http::Request{.method = "GET", .url = base + "/v1/models"}, 0)
      .has_value();
}

Route PickRoute(const Context& ctx, std::shared_ptr<http::Client> client, const std::string& base,
                const std::string& site, const std::string& altBase, const std::string& altSite) {
  if (!client) client = http::NewClient(http::ClientOptions{.overall = kProbeLimit});
  auto queue = std::make_shared<ResultQueue>();
  // The probe still under way when the choice is made is cancelled and joined on the way out:
  // `cancelled` goes before `probes`. (Cancelling the context, not a stop callback on each task:
  // with MinGW GCC 12's library a callback destroyed while it runs elsewhere can wait forever.)
  Context probing = ctx.withCancel();
  Tasks probes;
  struct CancelOnExit {
    const Context& ctx;
    ~CancelOnExit() { ctx.cancel(); }
  } cancelled{probing};
  for (bool alt : {false, true}) {
    probes.spawn([probing, client, queue, alt, url = alt ? altBase : base](std::stop_token) {
      queue->push(res{.alt = alt, .ok = reachable(probing, *client, url)});
    });
  }

  Route primary{.base = base, .site = site};
  // The probes end when the context does; waiting on it as well keeps the caller's limit even
  // if a request is slow to notice.
  auto wake = ctx.onCancel([queue] {
    std::lock_guard lock(queue->mu);
    queue->arrived.notify_all();
  });
  std::unique_lock lock(queue->mu);
  bool altOK = false;
  for (size_t seen = 0; seen < 2; ++seen) {
    auto ready = [&] { return queue->results.size() > seen || ctx.done(); };
    if (auto deadline = ctx.deadline())
      queue->arrived.wait_until(lock, *deadline, ready);
    else
      queue->arrived.wait(lock, ready);
    if (queue->results.size() <= seen) return primary;  // the context ended first

    res r = queue->results[seen];
    if (!r.alt && r.ok) return primary;
    if (r.alt) altOK = r.ok;
  }
  // Both have answered and the primary was not reachable.
  if (!altOK) return primary;
  return Route{.base = altBase, .site = altSite, .alternative = true};
}

}  // namespace trovane
