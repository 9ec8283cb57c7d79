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
// the whole answer unexpected. The answer and the elements read from its arrays are objects;
// null reads as an empty one.
Status expectObject(const json::Value& v, std::string_view what) {
  if (v.isNull() || v.isObject()) return {};
  return Fail(Error(fmt::format("{} не объект", what)));
}

// The texts of `{"text": ...}` objects of an array member, appended to `out`.
Status appendTexts(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Array* items = TRY(obj.arrayMember(key));
  if (!items) return {};
  for (const json::Value& item : *items) {
    TRY(expectObject(item, fmt::format("элемент поля {}", key)));
    out += TRY(item.stringMember("text"));
  }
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
  if (!value || !expectObject(*value, "ответ")) return std::nullopt;
  auto error = value->objectMember("error");
  if (!error) return std::nullopt;
  static const json::Value none;
  auto nested = (*error ? **error : none).stringMember("message");
  auto plain = value->stringMember("message");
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
    TRY(expectObject(answer, "ответ"));
    const json::Array* data = TRY(answer.arrayMember("data"));
    if (!data) return {};
    for (const json::Value& model : *data) {
      TRY(expectObject(model, "элемент поля data"));
      ids.push_back(TRY(model.stringMember("id")));
    }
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
    TRY(expectObject(answer, "ответ"));
    TRY(appendTexts(answer, "content", reply));
    if (const json::Array* output = TRY(answer.arrayMember("output"))) {
      for (const json::Value& item : *output) {
        TRY(expectObject(item, "элемент поля output"));
        TRY(appendTexts(item, "content", reply));
      }
    }
    outputText = TRY(answer.stringMember("output_text"));
    return {};
  };
  TRY(doRequest(ctx, std::move(req), decode));
  return std::string(trimSpace(reply.empty() ? outputText : reply));
}

}  // namespace trovane
