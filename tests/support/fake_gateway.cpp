#include "fake_gateway.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>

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

const http::Headers kJSON = {{"Content-Type", "application/json"}};
const http::Headers kHTML = {{"Content-Type", "text/html"}};
const http::Headers kText = {{"Content-Type", "text/plain"}};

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

// The "delay" parameter of a query, in milliseconds.
std::optional<std::chrono::milliseconds> delayParam(std::string_view query) {
  for (std::string_view rest = query; !rest.empty();) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (!pair.starts_with("delay=")) continue;
    pair.remove_prefix(6);
    long long ms = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), ms);
    if (ec == std::errc() && end == pair.data() + pair.size() && ms >= 0)
      return std::chrono::milliseconds(ms);
  }
  return std::nullopt;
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

struct FakeGateway::State {
  explicit State(FakeGatewayOptions opts) : options(std::move(opts)), server(options.port) {}

  FakeGatewayOptions options;
  HttpServer server;

  mutable std::mutex mu;
  std::condition_variable changed;
  GatewayMode mode = GatewayMode::Normal;
  std::chrono::milliseconds delay{0};
  uint64_t generation = 0;  // bumped by every mode change, to release held requests
  bool stopping = false;
  std::vector<RecordedRequest> requests;

  void handle(const HttpServer::Request& req, HttpServer::Exchange& ex);
  void control(const HttpServer::Request& req, HttpServer::Exchange& ex);
  void setMode(GatewayMode next, std::chrono::milliseconds wait);
  // Waits as the slow and silent modes ask and gives the mode to answer in; none when the fake
  // is stopping.
  std::optional<GatewayMode> hold();
  void answer(const HttpServer::Request& req, HttpServer::Exchange& ex);
  bool keyAccepted(const HttpServer::Request& req) const;
  bool listed(const std::string& model) const;
};

std::optional<GatewayMode> FakeGateway::State::hold() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping) return std::nullopt;
    GatewayMode current = mode;
    uint64_t seen = generation;
    if (current == GatewayMode::Slow) {
      changed.wait_for(lock, delay, [&] { return stopping; });
      if (stopping) return std::nullopt;
      return current;
    }
    if (current != GatewayMode::Never) return current;
    // Held until the mode changes; then answered as the new mode says.
    changed.wait(lock, [&] { return stopping || generation != seen; });
  }
}

void FakeGateway::State::handle(const HttpServer::Request& req, HttpServer::Exchange& ex) {
  if (options.control && req.path == "/_fake/mode") return control(req, ex);
  {
    std::lock_guard lock(mu);
    requests.push_back(req);
  }

  std::optional<GatewayMode> current = hold();
  if (!current) return;  // stopping: the connection closes without an answer
  switch (*current) {
    case GatewayMode::KeyRejected:
      ex.respond(401, errorAnswer("Invalid API key", "authentication_error"), kJSON);
      return;
    case GatewayMode::NoTokens:
      ex.respond(402, errorAnswer("Insufficient balance", "insufficient_quota"), kJSON);
      return;
    case GatewayMode::ForbiddenKey:
      ex.respond(403, errorAnswer("Invalid API Key", "permission_error"), kJSON);
      return;
    case GatewayMode::Forbidden:
      ex.respond(403, errorAnswer("forbidden", "permission_error"), kJSON);
      return;
    case GatewayMode::ServerError:
      ex.respond(500, "", kText);
      return;
    case GatewayMode::BadGateway:
      ex.respond(502, badGatewayPage(), kHTML);
      return;
    case GatewayMode::NotJSON:
      ex.respond(200, "<html><body>Service is starting, try again</body></html>", kHTML);
      return;
    default:
      answer(req, ex);
  }
}

bool FakeGateway::State::keyAccepted(const HttpServer::Request& req) const {
  if (options.key.empty()) return true;
  return req.header("x-api-key") == options.key ||
         req.header("Authorization") == "Bearer " + options.key;
}

bool FakeGateway::State::listed(const std::string& model) const {
  return std::ranges::find(options.models, model) != options.models.end();
}

void FakeGateway::State::answer(const HttpServer::Request& req, HttpServer::Exchange& ex) {
  if (!keyAccepted(req)) {
    ex.respond(401, errorAnswer("Invalid API key", "authentication_error"), kJSON);
    return;
  }

  if (req.method == "GET" && req.path == "/v1/models") {
    json::Array data;
    for (const std::string& id : options.models)
      data.push_back(json::Object{{"id", id}, {"object", "model"}, {"owned_by", "trovane"}});
    ex.respond(200, json::writeCompact(json::Object{{"data", data}, {"object", "list"}}), kJSON);
    return;
  }

  bool messages = req.path == "/v1/messages", responses = req.path == "/v1/responses";
  if (req.method != "POST" || !(messages || responses)) {
    ex.respond(404, errorAnswer("not found: " + req.method + " " + req.path, "not_found"), kJSON);
    return;
  }

  auto body = json::parse(req.body);
  std::string model = body ? body->getString("model") : "";
  if (model.empty()) {
    ex.respond(400, errorAnswer("invalid request body", "invalid_request_error"), kJSON);
    return;
  }
  if (!listed(model)) {
    ex.respond(404, errorAnswer("model not found: " + model, "not_found_error"), kJSON);
    return;
  }

  json::Object reply;
  if (messages) {
    reply = json::Object{{"content", json::Array{json::Object{{"text", "OK"}, {"type", "text"}}}},
                         {"id", "msg_fake"},
                         {"model", model},
                         {"role", "assistant"},
                         {"stop_reason", "end_turn"},
                         {"type", "message"}};
  } else {
    json::Array content{json::Object{{"text", "OK"}, {"type", "output_text"}}};
    reply = json::Object{
        {"id", "resp_fake"},
        {"model", model},
        {"object", "response"},
        {"output", json::Array{json::Object{
                       {"content", content}, {"role", "assistant"}, {"type", "message"}}}},
        {"status", "completed"}};
  }
  ex.respond(200, json::writeCompact(reply), kJSON);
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

void FakeGateway::State::control(const HttpServer::Request& req, HttpServer::Exchange& ex) {
  std::string name(trimSpace(req.body));
  auto next = gatewayModeFromName(name);
  if (req.method != "POST" || !next) {
    ex.respond(400, "unknown mode\n", kText);
    return;
  }
  setMode(*next, delayParam(req.query).value_or(std::chrono::seconds(2)));
  ex.respond(200, name + "\n", kText);
}

FakeGateway::FakeGateway(FakeGatewayOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  state_->server.on(
      "*", "*", [state = state_.get()](const HttpServer::Request& req, HttpServer::Exchange& ex) {
        state->handle(req, ex);
      });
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
}

std::string FakeGateway::base() const {
  return "http://127.0.0.1:" + std::to_string(state_->server.port());
}

int FakeGateway::port() const {
  return state_->server.port();
}

void FakeGateway::setMode(GatewayMode mode, std::chrono::milliseconds delay) {
  state_->setMode(mode, delay);
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace trovane::testing
