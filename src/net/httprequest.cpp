/*
 * Parses an HTTP/1.x request that arrives in pieces. The caller passes bytes to `add` while it
 * returns More; once the blank line ending the head is found, `headArrived` parses and checks the
 * head and fixes where the body starts and how long it is. From then on `add` only fills the body
 * up to that length. Complete and Refused are final: later bytes change nothing.
 */
#include "net/httprequest.h"

#include <charconv>

#include "base/text.h"

namespace trovane::httpd {

namespace {

// The request line and the fields; nullopt when they are malformed.
std::optional<Request> parseHead(std::string_view head) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The first and last spaces delimit the target, so "GET /a b HTTP/1.1" has the target "/a b". A
  // single space makes sp1 equal sp2 and is malformed.
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return std::nullopt;
  Request r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    if (field.empty()) continue;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Lower-cased names let the lookups below compare exactly. Repeated fields stay separate, in
    // order of arrival.
    r.headers.emplace_back(asciiLower(field.substr(0, colon)),
                           std::string(trimSpace(field.substr(colon + 1))));
  }
  return r;
}

}  // namespace

// The first of repeated fields wins. An absent field and an empty one both give ""; `hasHeader`
// tells them apart.
std::string Request::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return {};
}

bool Request::hasHeader(std::string_view lowerName) const {
  for (const auto& h : headers)
    if (h.first == lowerName) return true;
  return false;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = trimSpace(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = pair.find('=');
      // Only the first '=' splits the pair: "a=b=c" gives "b=c" for a.
      if (eq != std::string_view::npos && trimSpace(pair.substr(0, eq)) == name)
        return std::string(trimSpace(pair.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

RequestReader::State RequestReader::add(std::string_view bytes) {
  if (state_ != State::More) return state_;
  // The terminator may be split between calls, so the last three old bytes are searched again:
  // with 100 bytes held, from 97.
  size_t searchFrom = data_.size() < 3 ? 0 : data_.size() - 3;
  // Only the body's missing part is kept: a client may send more, which nobody reads.
  if (request_)
    data_.append(bytes.substr(0, std::min(bytes.size(), bodyStart_ + want_ - data_.size())));
  else
    data_.append(bytes);
  if (!request_) {
    size_t end = data_.find("\r\n\r\n", searchFrom);
    // A head of exactly kMaxHead bytes may already have three of its four terminator bytes here.
    if (end == std::string::npos) return data_.size() > kMaxHead + 3 ? refuse(431) : State::More;
    if (headArrived(end) != State::More) return state_;
  }
  if (data_.size() - bodyStart_ >= want_) {
    request_->body = data_.substr(bodyStart_, want_);
    state_ = State::Complete;
  }
  return state_;
}

RequestReader::State RequestReader::headArrived(size_t end) {
  if (end > kMaxHead) return refuse(431);
  std::optional<Request> parsed = parseHead(std::string_view(data_).substr(0, end));
  if (!parsed) return refuse(400);
  if (admit_)
    if (int status = admit_(*parsed)) return refuse(status);
  if (parsed->hasHeader("transfer-encoding")) return refuse(501);
  // Every Content-Length must say the same: two lengths could frame two requests.
  std::optional<size_t> length;
  for (const auto& [name, value] : parsed->headers) {
    if (name != "content-length") continue;
    size_t n = 0;
    auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Checking `stop` rejects "12x"; `ec` catches overflow.
    if (value.empty() || ec != std::errc() || stop != value.data() + value.size() ||
        (length && *length != n))
      return refuse(400);
    length = n;
  }
  want_ = length.value_or(0);
  if (want_ > maxBody_) return refuse(413);
  bodyStart_ = end + 4;
  // Keeps the remaining-length subtraction in `add` from wrapping below zero.
  if (data_.size() > bodyStart_ + want_) data_.resize(bodyStart_ + want_);
  continue_ =
      data_.size() - bodyStart_ < want_ && asciiLower(parsed->header("expect")) == "100-continue";
  // Set only after every check, since `add` takes its presence to mean that bodyStart_ and want_
  // are valid.
  request_ = std::move(parsed);
  return state_;
}

bool RequestReader::takeContinue() {
  // True at most once, and not if the body was completed meanwhile.
  return std::exchange(continue_, false) && state_ == State::More;
}

RequestReader::State RequestReader::refuse(int status) {
  status_ = status;
  state_ = State::Refused;
  return state_;
}

}  // namespace trovane::httpd
