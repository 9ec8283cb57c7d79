#include "fake_gateway.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/crypto.h"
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
const http::Headers kEvents = {{"Content-Type", "text/event-stream"},
                               {"Cache-Control", "no-cache"}};

// Made-up token counts: clients require the fields, nothing checks the numbers.
constexpr int kInputTokens = 12, kOutputTokens = 1;

// Sealed content starts as the real API's does; what follows names the key it is sealed for.
constexpr std::string_view kSealPrefix = "gAAAAA";

// The key's part of a seal: a keyed hash, so a seal names its key without showing it.
std::string keyTag(std::string_view key) {
  return sha256Hex("trovane fake gateway seal\n" + std::string(key)).value_or("").substr(0, 32);
}

// Every "encrypted_content" text anywhere in `value`, in order.
void collectSeals(const json::Value& value, std::vector<std::string>& out) {
  if (const json::Array* items = value.array()) {
    for (const json::Value& item : *items) collectSeals(item, out);
  } else if (const json::Object* members = value.object()) {
    for (const auto& [name, member] : *members) {
      if (const std::string* text = member.string(); text && name == "encrypted_content")
        out.push_back(*text);
      else
        collectSeals(member, out);
    }
  }
}

// The real API's answer to content sealed for another account.
std::string unverifiedAnswer(std::string_view content) {
  return "{\"error\": {\"message\": " +
         json::writeCompact(json::Value("The encrypted content " + std::string(content) +
                                        " could not be verified.")) +
         ", \"type\": \"invalid_request_error\", \"param\": null, \"code\": "
         "\"invalid_encrypted_content\"}}";
}

// The real API's answer to an item that refers by id to what a request with "store": false never
// kept.
std::string notStoredAnswer(std::string_view id) {
  return json::writeCompact(json::Object{
      {"error",
       json::Object{{"message", "Item with id '" + std::string(id) +
                                    "' not found. Items are not persisted when `store` is set to "
                                    "false. Try again with `store` set to true, or remove this "
                                    "item from your input."},
                    {"type", "invalid_request_error"},
                    {"param", "input"},
                    {"code", nullptr}}}});
}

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

bool streamAsked(const json::Value& body) {
  const json::Value* stream = body.find("stream");
  return stream && stream->boolean() && *stream->boolean();
}

// A message's content: a string, or parts of which the text ones count.
std::string contentText(const json::Value& content) {
  if (const std::string* s = content.string()) return *s;
  std::string text;
  if (const json::Array* parts = content.array()) {
    for (const json::Value& part : *parts) {
      std::string type = part.getString("type");
      if (type != "text" && type != "input_text") continue;
      if (!text.empty()) text += "\n";
      text += part.getString("text");
    }
  }
  return text;
}

// Messages requests list "messages"; Responses requests give "input", a string or a list of
// items. Messages without text (tool results) are left out.
std::vector<std::string> userTexts(const json::Value& body) {
  const json::Value* list = body.find("messages");
  if (!list) list = body.find("input");
  if (!list) return {};
  if (const std::string* s = list->string()) return {*s};
  std::vector<std::string> texts;
  if (const json::Array* items = list->array()) {
    for (const json::Value& item : *items) {
      const json::Value* content = item.find("content");
      if (item.getString("role") != "user" || !content) continue;
      if (std::string text = contentText(*content); !text.empty()) texts.push_back(text);
    }
  }
  return texts;
}

std::string sseEvent(std::string_view name, const json::Value& data) {
  return "event: " + std::string(name) + "\ndata: " + json::writeCompact(data) + "\n\n";
}

// Writes the events one by one, as the real gateway sends them; stops when the client has gone.
void sendEvents(HttpServer::Exchange& ex,
                const std::vector<std::pair<std::string_view, json::Value>>& events) {
  if (!ex.writeHead(200, kEvents)) return;
  for (const auto& [name, data] : events)
    if (!ex.write(sseEvent(name, data))) return;
}

void streamMessage(HttpServer::Exchange& ex, const std::string& model, const std::string& text) {
  json::Object message{
      {"content", json::Array{}},
      {"id", "msg_fake"},
      {"model", model},
      {"role", "assistant"},
      {"stop_reason", nullptr},
      {"stop_sequence", nullptr},
      {"type", "message"},
      {"usage", json::Object{{"input_tokens", kInputTokens}, {"output_tokens", 0}}}};
  sendEvents(
      ex, {
              {"message_start", json::Object{{"message", message}, {"type", "message_start"}}},
              {"content_block_start",
               json::Object{{"content_block", json::Object{{"text", ""}, {"type", "text"}}},
                            {"index", 0},
                            {"type", "content_block_start"}}},
              {"content_block_delta",
               json::Object{{"delta", json::Object{{"text", text}, {"type", "text_delta"}}},
                            {"index", 0},
                            {"type", "content_block_delta"}}},
              {"content_block_stop", json::Object{{"index", 0}, {"type", "content_block_stop"}}},
              {"message_delta",
               json::Object{
                   {"delta", json::Object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                   {"type", "message_delta"},
                   {"usage", json::Object{{"output_tokens", kOutputTokens}}}}},
              {"message_stop", json::Object{{"type", "message_stop"}}},
          });
}

json::Object responsesUsage() {
  return json::Object{{"input_tokens", kInputTokens},
                      {"input_tokens_details", json::Object{{"cached_tokens", 0}}},
                      {"output_tokens", kOutputTokens},
                      {"output_tokens_details", json::Object{{"reasoning_tokens", 0}}},
                      {"total_tokens", kInputTokens + kOutputTokens}};
}

json::Object responsesMessage(const std::string& text, bool done) {
  json::Array content;
  if (done)
    content.push_back(
        json::Object{{"annotations", json::Array{}}, {"text", text}, {"type", "output_text"}});
  return json::Object{{"content", content},
                      {"id", "msg_fake"},
                      {"role", "assistant"},
                      {"status", done ? "completed" : "in_progress"},
                      {"type", "message"}};
}

// The reasoning item that comes before the answer, sealed for the key that asked.
json::Object reasoningItem(const std::string& id, const std::string& seal, bool done) {
  json::Object item{{"id", id}, {"summary", json::Array{}}, {"type", "reasoning"}};
  if (done) item["encrypted_content"] = seal;
  return item;
}

json::Object response(const std::string& model, bool done, const std::string& text,
                      const json::Array& before = {}) {
  json::Array output = before;
  output.push_back(responsesMessage(text, true));
  json::Object r{{"created_at", static_cast<int64_t>(std::time(nullptr))},
                 {"id", "resp_fake"},
                 {"model", model},
                 {"object", "response"},
                 {"output", done ? output : json::Array{}},
                 {"status", done ? "completed" : "in_progress"}};
  r["usage"] = done ? json::Value(responsesUsage()) : json::Value(nullptr);
  return r;
}

// Whether a Responses request asks to compact its input (the client's last input item says so):
// the answer is then one sealed compaction item in place of a message.
bool compactionAsked(const json::Value& body) {
  const json::Value* input = body.find("input");
  const json::Array* items = input ? input->array() : nullptr;
  return items && !items->empty() && items->back().getString("type") == "compaction_trigger";
}

// A streamed answer: a reasoning item sealed as `seal` (none when empty), then the message; or,
// when `compaction`, only a compaction item with the same seal.
void streamResponse(HttpServer::Exchange& ex, const std::string& model, const std::string& text,
                    const std::string& itemId, const std::string& seal, bool compaction) {
  int seq = 0;
  auto event = [&](std::string_view type, json::Object fields) {
    fields["type"] = type;
    fields["sequence_number"] = seq++;
    return std::pair<std::string_view, json::Value>{type, std::move(fields)};
  };
  std::vector<std::pair<std::string_view, json::Value>> events{
      event("response.created", {{"response", response(model, false, text)}}),
      event("response.in_progress", {{"response", response(model, false, text)}}),
  };
  if (compaction) {
    json::Object item{{"encrypted_content", seal}, {"id", itemId}, {"type", "compaction"}};
    json::Object done = response(model, true, text);
    done["output"] = json::Array{item};
    events.push_back(event("response.output_item.added", {{"item", item}, {"output_index", 0}}));
    events.push_back(event("response.output_item.done", {{"item", item}, {"output_index", 0}}));
    events.push_back(event("response.completed", {{"response", done}}));
    sendEvents(ex, events);
    return;
  }
  int index = seal.empty() ? 0 : 1;
  json::Object part{{"annotations", json::Array{}}, {"text", ""}, {"type", "output_text"}};
  json::Object where{{"content_index", 0}, {"item_id", "msg_fake"}, {"output_index", index}};
  auto at = [&](json::Object fields) {
    fields.insert(where.begin(), where.end());
    return fields;
  };
  json::Object donePart = part;
  donePart["text"] = text;
  json::Array before;
  if (!seal.empty()) {
    before.push_back(reasoningItem(itemId, seal, true));
    events.push_back(event("response.output_item.added",
                           {{"item", reasoningItem(itemId, seal, false)}, {"output_index", 0}}));
    events.push_back(
        event("response.output_item.done", {{"item", before.back()}, {"output_index", 0}}));
  }
  for (auto& e : std::vector<std::pair<std::string_view, json::Value>>{
           event("response.output_item.added",
                 {{"item", responsesMessage(text, false)}, {"output_index", index}}),
           event("response.content_part.added", at({{"part", part}})),
           event("response.output_text.delta", at({{"delta", text}, {"logprobs", json::Array{}}})),
           event("response.output_text.done", at({{"text", text}, {"logprobs", json::Array{}}})),
           event("response.content_part.done", at({{"part", donePart}})),
           event("response.output_item.done",
                 {{"item", responsesMessage(text, true)}, {"output_index", index}}),
           event("response.completed", {{"response", response(model, true, text, before)}}),
       })
    events.push_back(std::move(e));
  sendEvents(ex, events);
}

}  // namespace

std::string sealFor(std::string_view key, uint64_t n) {
  return std::string(kSealPrefix) + base64Encode(keyTag(key) + ":" + std::to_string(n));
}

bool sealedFor(std::string_view content, std::string_view key) {
  if (!content.starts_with(kSealPrefix)) return false;
  std::optional<std::string> inside = base64Decode(content.substr(kSealPrefix.size()));
  return inside && inside->starts_with(keyTag(key) + ":");
}

SeenRequest describeRequest(const RecordedRequest& req) {
  SeenRequest seen{.method = req.method, .path = req.path};
  if (auto key = req.header("x-api-key")) {
    seen.keyHeader = "x-api-key";
    seen.key = *key;
  } else if (auto auth = req.header("Authorization")) {
    seen.keyHeader = "authorization";
    std::string_view value = *auth;
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    seen.key = value;
  }
  if (auto body = json::parse(req.body)) {
    seen.model = body->getString("model");
    seen.streamed = streamAsked(*body);
    seen.userTexts = userTexts(*body);
    collectSeals(*body, seen.seals);
  }
  return seen;
}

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
  uint64_t seals = 0;  // reasoning items sealed so far

  void handle(const HttpServer::Request& req, HttpServer::Exchange& ex);
  void control(const HttpServer::Request& req, HttpServer::Exchange& ex);
  void setMode(GatewayMode next, std::chrono::milliseconds wait);
  // Waits as the slow and silent modes ask and gives the mode to answer in; none when the fake
  // is stopping.
  std::optional<GatewayMode> hold();
  void answer(const HttpServer::Request& req, HttpServer::Exchange& ex);
  bool keyAccepted(const HttpServer::Request& req) const;
  // The refusal the real API gives the request's input, if any.
  bool refusedInput(const json::Value& body, const std::string& key, HttpServer::Exchange& ex);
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
    // Sized first: GCC 12 wrongly sees an uninitialised value when push_back grows the array.
    json::Array data(options.models.size());
    for (size_t i = 0; i < data.size(); ++i)
      data[i] =
          json::Object{{"id", options.models[i]}, {"object", "model"}, {"owned_by", "trovane"}};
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

  std::string key = describeRequest(req).key;
  if (responses && options.seal && refusedInput(*body, key, ex)) return;

  const std::string& text = options.reply;
  if (streamAsked(*body)) {
    if (messages) return streamMessage(ex, model, text);
    bool compaction = compactionAsked(*body);
    std::string seal, id;
    if (options.seal || compaction) {
      std::lock_guard lock(mu);
      id = (compaction ? "cmp_fake_" : "rs_fake_") + std::to_string(++seals);
      seal = sealFor(key, seals);
    }
    return streamResponse(ex, model, text, id, seal, compaction);
  }
  json::Object reply;
  if (messages) {
    reply = json::Object{
        {"content", json::Array{json::Object{{"text", text}, {"type", "text"}}}},
        {"id", "msg_fake"},
        {"model", model},
        {"role", "assistant"},
        {"stop_reason", "end_turn"},
        {"stop_sequence", nullptr},
        {"type", "message"},
        {"usage", json::Object{{"input_tokens", kInputTokens}, {"output_tokens", kOutputTokens}}}};
  } else {
    reply = response(model, true, text);
  }
  ex.respond(200, json::writeCompact(reply), kJSON);
}

bool FakeGateway::State::refusedInput(const json::Value& body, const std::string& key,
                                      HttpServer::Exchange& ex) {
  const json::Value* input = body.find("input");
  if (!input) return false;
  std::vector<std::string> seals;
  collectSeals(*input, seals);
  for (const std::string& seal : seals) {
    if (sealedFor(seal, key)) continue;
    ex.respond(400, unverifiedAnswer(seal), kJSON);
    return true;
  }
  if (const json::Array* items = input->array()) {
    for (const json::Value& item : *items) {
      const json::Value* sealed = item.find("encrypted_content");
      if (item.getString("type") != "reasoning" || item.getString("id").empty() ||
          (sealed && sealed->string()))
        continue;
      ex.respond(404, notStoredAnswer(item.getString("id")), kJSON);
      return true;
    }
  }
  return false;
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

std::vector<SeenRequest> FakeGateway::seen() const {
  std::vector<SeenRequest> out;
  for (const RecordedRequest& req : requests()) out.push_back(describeRequest(req));
  return out;
}

}  // namespace trovane::testing
