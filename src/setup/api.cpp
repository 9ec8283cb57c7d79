#include "setup/api.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/version.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

// Answers may be up to this long; the rest is not read.
constexpr size_t kBodyLimit = 4 << 20;
constexpr std::string_view kTestPrompt = "Reply with exactly one word: OK";

// Decoding of answers: an absent or null member reads as empty, a member of another type makes
// the whole answer unexpected.
Error shapeError(std::string_view what, std::string_view expected) {
  return Error(fmt::format("{}: ожидался {}", what, expected));
}

ErrorOr<const json::Object*> asObject(const json::Value& v, std::string_view what) {
  if (v.isNull()) return nullptr;
  if (const json::Object* obj = v.object()) return obj;
  return Fail(shapeError(what, "объект"));
}

const json::Value* member(const json::Object* obj, std::string_view key) {
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() || it->second.isNull() ? nullptr : &it->second;
}

ErrorOr<std::string> stringMember(const json::Object* obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v) return std::string();
  if (const std::string* s = v->string()) return *s;
  return Fail(shapeError(fmt::format("поле \"{}\"", key), "текст"));
}

ErrorOr<const json::Array*> arrayMember(const json::Object* obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v) return nullptr;
  if (const json::Array* a = v->array()) return a;
  return Fail(shapeError(fmt::format("поле \"{}\"", key), "массив"));
}

// The texts of `{"text": ...}` objects of an array member, appended to `out`.
Status appendTexts(const json::Object* obj, std::string_view key, std::string& out) {
  const json::Array* items = TRY(arrayMember(obj, key));
  if (!items) return {};
  for (const json::Value& item : *items) out += TRY(stringMember(TRY(asObject(item, key)), "text"));
  return {};
}

// At most `n` bytes of `s`, never ending inside a character.
std::string_view utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The error answer: "error"."message" and the top-level "message", when the body has that shape.
std::optional<std::string> decodedErrorMessage(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  auto top = asObject(*value, "ответ");
  if (!top) return std::nullopt;
  const json::Value* inner = member(*top, "error");
  auto error = inner ? asObject(*inner, "error") : ErrorOr<const json::Object*>(nullptr);
  if (!error) return std::nullopt;
  auto nested = stringMember(*error, "message");
  auto plain = stringMember(*top, "message");
  if (!nested || !plain) return std::nullopt;
  return nested->empty() ? *plain : *nested;
}

}  // namespace

const Error& ErrKeyRejected() {
  static const Error err = UserError(
      "сервер не принял ключ: проверьте, что он скопирован целиком; если ключ верный, напишите "
      "продавцу");
  return err;
}

const Error& ErrNoTokens() {
  static const Error err = UserError(
      "на ключе закончились токены: докупите любой наш лот на FunPay с того же аккаунта, токены "
      "добавятся на этот же ключ");
  return err;
}

bool looksLikeKeyError(std::string_view body) {
  std::string lower = asciiLower(body);
  return lower.find("api key") != std::string::npos || lower.find("api_key") != std::string::npos;
}

std::string errorMessage(std::string_view body) {
  std::string msg = decodedErrorMessage(body).value_or("");
  if (msg.empty()) {
    std::string_view trimmed = trimSpace(body);
    std::string_view head = utf8Prefix(trimmed, 300);
    msg = std::string(head);
    if (head.size() < trimmed.size()) msg += "…";
  }
  return msg.empty() ? "пустой ответ" : msg;
}

Status API::doRequest(const Context& ctx, http::Request req, const Decoder& decode) const {
  http::setHeader(req.headers, "Authorization", "Bearer " + Key);
  http::setHeader(req.headers, "x-api-key", Key);
  http::setHeader(req.headers, "User-Agent", userAgent());

  std::shared_ptr<http::Client> client =
      HTTP ? HTTP : http::NewClient(http::GatewayClientOptions());
  auto res = client->fetch(ctx, req, kBodyLimit);
  if (!res) {
    // A cancelled run is told apart by the front ends, so it travels as it is.
    if (Is(res.error(), ErrCancelled())) return Fail(res.error());
    return Fail(UserError(
        "нет связи с сервером trovane, проверьте интернет; VPN или антивирус могут мешать",
        res.error()));
  }
  // A body cut short is used as far as it came: the status decides what it means.
  const std::string& body = res->body;
  int status = res->status;

  if (status == 401 || (status == 403 && looksLikeKeyError(body))) return Fail(ErrKeyRejected());
  if (status == 402) return Fail(UserError(*ErrNoTokens().userMessage(), ErrNoTokens()));
  if (status >= 200 && status <= 299) {
    auto value = json::parse(body);
    Status decoded = value ? decode(*value) : Status(Fail(value.error()));
    if (!decoded) {
      Error cause = decoded.error();
      return Fail(Wrapped("непонятный ответ сервера: " + cause.text(), cause));
    }
    return {};
  }
  return Fail(Error(fmt::format("сервер ответил ошибкой {}: {}", status, errorMessage(body))));
}

ErrorOr<std::vector<std::string>> API::Models(const Context& ctx) const {
  std::vector<std::string> ids;
  auto decode = [&ids](const json::Value& answer) -> Status {
    const json::Array* data = TRY(arrayMember(TRY(asObject(answer, "ответ")), "data"));
    if (!data) return {};
    for (const json::Value& model : *data)
      ids.push_back(TRY(stringMember(TRY(asObject(model, "data")), "id")));
    return {};
  };
  TRY(doRequest(ctx, http::Request{.method = "GET", .url = Base + "/v1/models"}, decode));
  return ids;
}

ErrorOr<std::string> API::TestReply(const Context& ctx, std::string_view provider,
                                    std::string_view model) const {
  // The Claude provider speaks the messages API; every other one the responses API.
  bool claude = provider == "trovane";
  json::Object body;
  if (claude) {
    body = json::Object{
        {"max_tokens", 16},
        {"messages", json::Array{json::Object{{"content", kTestPrompt}, {"role", "user"}}}},
        {"model", model},
    };
  } else {
    body = json::Object{{"input", kTestPrompt}, {"max_output_tokens", 16}, {"model", model}};
  }
  http::Request req{.method = "POST",
                    .url = Base + (claude ? "/v1/messages" : "/v1/responses"),
                    .body = json::writeCompact(body)};
  http::setHeader(req.headers, "Content-Type", "application/json");
  http::setHeader(req.headers, "anthropic-version", "2023-06-01");

  std::string reply, outputText;
  auto decode = [&](const json::Value& answer) -> Status {
    const json::Object* top = TRY(asObject(answer, "ответ"));
    TRY(appendTexts(top, "content", reply));
    if (const json::Array* output = TRY(arrayMember(top, "output")))
      for (const json::Value& item : *output)
        TRY(appendTexts(TRY(asObject(item, "output")), "content", reply));
    outputText = TRY(stringMember(top, "output_text"));
    return {};
  };
  TRY(doRequest(ctx, std::move(req), decode));
  return std::string(trimSpace(reply.empty() ? outputText : reply));
}

}  // namespace trovane
