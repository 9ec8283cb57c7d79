#include "fake_gateway.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace trovane::testing {

namespace {

constexpr std::array<std::pair<std::string_view, GatewayMode>, 10> kModeNames = {{
    {"normal", GatewayMode::Normal},
    {"401", GatewayMode::KeyRejected},
    {"402", GatewayMode::NoTokens},
    {"403-key", GatewayMode::ForbiddenKey},
    {"403", GatewayMode::Forbidden},
    {"500", GatewayMode::ServerError},
    {"502", GatewayMode::BadGateway},
    {"not-json", GatewayMode::NotJSON},
    {"slow", GatewayMode::Slow},
    {"never", GatewayMode::Never},
}};

std::string errorAnswer(std::string_view message, std::string_view type) {
  return json::writeCompact(json::Object{
      {"error", json::Object{{"message", message}, {"type", type}}},
  });
}

// The kind of page a proxy in front of the gateway shows, exactly 1,000 bytes long.
std::string badGatewayPage() {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n<body><h1>502 Bad "
      "Gateway</h1>\n<p>The upstream server did not answer in time.</p>\n";
  std::string tail = "</body></html>\n";
  page += "<!-- ";
  page.append(1000 - page.size() - tail.size() - 4, '.');
  page += " -->";
  return page + tail;
}

void reply(httplib::Response& res, int status, std::string body,
           const char* type = "application/json") {
  res.status = status;
  res.set_content(std::move(body), type);
}

}  // namespace

std::optional<GatewayMode> gatewayModeFromName(std::string_view name) {
  for (const auto& [n, mode] : kModeNames)
    if (n == name) return mode;
  return std::nullopt;
}

std::vector<std::string_view> gatewayModeNames() {
  std::vector<std::string_view> names;
  for (const auto& entry : kModeNames) names.push_back(entry.first);
  return names;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (asciiLower(k) == asciiLower(name)) return v;
  return {};
}

struct FakeGateway::State {
  FakeGatewayOptions options;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listenerEnded = false;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable changed;
  GatewayMode mode = GatewayMode::Normal;
  std::chrono::milliseconds delay{0};
  uint64_t generation = 0;  // bumped by every mode change, to release held requests
  bool stopping = false;
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  void setMode(GatewayMode next, std::chrono::milliseconds wait);
  // Waits as the slow and silent modes ask; false when the fake is stopping.
  bool hold(GatewayMode& mode);
  void answer(const httplib::Request& req, httplib::Response& res);
  bool keyAccepted(const httplib::Request& req) const;
  bool listed(const std::string& model) const;
};

bool FakeGateway::State::hold(GatewayMode& current) {
  std::unique_lock lock(mu);
  for (;;) {
    current = mode;
    if (stopping) return false;
    uint64_t seen = generation;
    if (current == GatewayMode::Slow) {
      auto until = std::chrono::steady_clock::now() + delay;
      changed.wait_until(lock, until, [&] { return stopping; });
      return !stopping;
    }
    if (current != GatewayMode::Never) return true;
    changed.wait(lock, [&] { return stopping || generation != seen; });
  }
}

void FakeGateway::State::handle(const httplib::Request& req, httplib::Response& res) {
  if (options.control && req.path == "/_fake/mode") return control(req, res);
  {
    RecordedRequest rec{.method = req.method, .path = req.path, .body = req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    std::lock_guard lock(mu);
    requests.push_back(std::move(rec));
  }

  GatewayMode current;
  if (!hold(current)) return reply(res, 503, errorAnswer("shutting down", "overloaded_error"));
  switch (current) {
    case GatewayMode::KeyRejected:
      return reply(res, 401, errorAnswer("Invalid API key", "authentication_error"));
    case GatewayMode::NoTokens:
      return reply(res, 402, errorAnswer("Insufficient balance", "insufficient_quota"));
    case GatewayMode::ForbiddenKey:
      return reply(res, 403, errorAnswer("Invalid API Key", "permission_error"));
    case GatewayMode::Forbidden:
      return reply(res, 403, errorAnswer("forbidden", "permission_error"));
    case GatewayMode::ServerError:
      return reply(res, 500, "", "text/plain");
    case GatewayMode::BadGateway:
      return reply(res, 502, badGatewayPage(), "text/html");
    case GatewayMode::NotJSON:
      return reply(res, 200, "<html><body>Service is starting, try again</body></html>",
                   "text/html");
    default:
      return answer(req, res);
  }
}

bool FakeGateway::State::keyAccepted(const httplib::Request& req) const {
  if (options.key.empty()) return true;
  return req.get_header_value("x-api-key") == options.key ||
         req.get_header_value("Authorization") == "Bearer " + options.key;
}

bool FakeGateway::State::listed(const std::string& model) const {
  return std::ranges::find(options.models, model) != options.models.end();
}

void FakeGateway::State::answer(const httplib::Request& req, httplib::Response& res) {
  if (!keyAccepted(req))
    return reply(res, 401, errorAnswer("Invalid API key", "authentication_error"));

  if (req.method == "GET" && req.path == "/v1/models") {
    json::Array data;
    for (const std::string& id : options.models)
      data.push_back(json::Object{{"id", id}, {"object", "model"}, {"owned_by", "trovane"}});
    return reply(res, 200, json::writeCompact(json::Object{{"data", data}, {"object", "list"}}));
  }

  bool messages = req.path == "/v1/messages", responses = req.path == "/v1/responses";
  if (req.method != "POST" || !(messages || responses))
    return reply(res, 404, errorAnswer("not found: " + req.method + " " + req.path, "not_found"));

  auto body = json::parse(req.body);
  std::string model = body ? body->getString("model") : "";
  if (!body || model.empty())
    return reply(res, 400, errorAnswer("invalid request body", "invalid_request_error"));
  if (!listed(model))
    return reply(res, 404, errorAnswer("model not found: " + model, "not_found_error"));

  if (messages) {
    json::Array content{json::Object{{"text", "OK"}, {"type", "text"}}};
    return reply(res, 200,
                 json::writeCompact(json::Object{{"content", content},
                                                 {"id", "msg_fake"},
                                                 {"model", model},
                                                 {"role", "assistant"},
                                                 {"stop_reason", "end_turn"},
                                                 {"type", "message"}}));
  }
  json::Array content{json::Object{{"text", "OK"}, {"type", "output_text"}}};
  json::Array output{
      json::Object{{"content", content}, {"role", "assistant"}, {"type", "message"}}};
  return reply(res, 200,
               json::writeCompact(json::Object{{"id", "resp_fake"},
                                               {"model", model},
                                               {"object", "response"},
                                               {"output", output},
                                               {"status", "completed"}}));
}

void FakeGateway::State::setMode(GatewayMode next, std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu);
    mode = next;
    delay = wait;
    ++generation;
  }
  changed.notify_all();
}

void FakeGateway::State::control(const httplib::Request& req, httplib::Response& res) {
  std::string name(trimSpace(req.body));
  auto next = gatewayModeFromName(name);
  if (req.method != "POST" || !next) return reply(res, 400, "unknown mode\n", "text/plain");
  std::chrono::milliseconds wait = std::chrono::seconds(2);
  if (req.has_param("delay"))
    wait =
        std::chrono::milliseconds(std::strtoll(req.get_param_value("delay").c_str(), nullptr, 10));
  setMode(*next, wait);
  reply(res, 200, name + "\n", "text/plain");
}

FakeGateway::FakeGateway(FakeGatewayOptions options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.port = s.options.port == 0
               ? s.server.bind_to_any_port("127.0.0.1")
               : (s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
  if (s.port <= 0) throw std::runtime_error("the fake gateway cannot listen on 127.0.0.1");
  // The socket already listens: connections made before the loop starts wait in its backlog.
  s.listener = std::thread([&s] {
    s.server.listen_after_bind();
    s.listenerEnded = true;
  });
  // Until the loop runs, the server would ignore a stop and the listener would never end.
  while (!s.server.is_running() && !s.listenerEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGateway::~FakeGateway() {
  stop();
}

void FakeGateway::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

std::string FakeGateway::base() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int FakeGateway::port() const {
  return state_->port;
}

void FakeGateway::setMode(GatewayMode mode, std::chrono::milliseconds delay) {
  state_->setMode(mode, delay);
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace trovane::testing
