// The gateway client: the key's format, the model list and the test request, with every failure
// turned into a message that tells the user what to do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "setup/keytext.h"

namespace trovane {

// The gateway refused the key (recognised by identity, also when wrapped).
const Error& ErrKeyRejected();
// The key has no tokens left.
const Error& ErrNoTokens();

// A small value passed by copy; holds no mutable state, so requests may run on several tasks.
struct API {
  std::string Base;                    // no trailing "/"
  std::string Key;                     // cleaned
  std::shared_ptr<http::Client> HTTP;  // empty: a new 90-second client for each request

  // The model ids the key opens, in the gateway's order.
  ErrorOr<std::vector<std::string>> Models(const Context& ctx) const;
  // A one-word test request to `model`; "trovane" is the Claude provider, the others speak the
  // responses API. An empty reply is no error.
  ErrorOr<std::string> TestReply(const Context& ctx, std::string_view provider,
                                 std::string_view model) const;

  // Fills in a decoded answer; its error means the answer had an unexpected shape.
  using Decoder = std::function<Status(const json::Value&)>;
  // Sends `req` with the key and maps the outcome: transport failures, key and token errors,
  // server errors, and for success the body decoded by `decode`.
  Status doRequest(const Context& ctx, http::Request req, const Decoder& decode) const;
};

// Whether an error body speaks of the API key.
bool looksLikeKeyError(std::string_view body);
// The server's own words from an error body, else the start of the body, else "пустой ответ".
std::string errorMessage(std::string_view body);

}  // namespace trovane
