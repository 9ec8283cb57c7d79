// Pieces shared by the two HTTP client implementations; not for other callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace trovane::http::detail {

// Adds one received header line ("Name: value", CRLF allowed) to `headers`; a line that starts
// with white space continues the previous field. Status and empty lines are ignored.
void addHeaderLine(Headers& headers, std::string_view line);

// The Content-Length of a response, -1 when absent, not a number, or the body is chunked.
int64_t contentLengthOf(const Headers& headers);

// Whether a response with this status and these headers is followed to another address rather
// than returned (the rule both clients use).
bool isFollowedRedirect(int status, const Headers& headers, int maxRedirects);

// The failure when the response headers did not come within the client's limit.
Error responseHeaderTimeout(std::chrono::milliseconds limit);

}  // namespace trovane::http::detail
