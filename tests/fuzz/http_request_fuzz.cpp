// Fuzzes the loopback server's request reading. The first byte says how the rest is cut into
// pieces: whole and cut, the bytes must give the same outcome, and a complete request must be
// what its head announced.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.h"
#include "net/httprequest.h"

namespace trovane {
namespace {

using httpd::RequestReader;

struct Outcome {
  RequestReader::State state;
  int status = 0;
  httpd::Request request;
};

Outcome read(std::string_view bytes, size_t piece) {
  RequestReader reader;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    RequestReader::State s = reader.add(bytes.substr(at, piece));
    fuzz::expect(s == reader.state(), "add() and state() disagree");
    (void)reader.takeContinue();  // the server asks after every piece
  }
  Outcome out{reader.state(), reader.status()};
  if (out.state == RequestReader::State::Complete) out.request = reader.request();
  return out;
}

std::string describe(const Outcome& o) {
  std::string out = std::to_string(static_cast<int>(o.state)) + " " + std::to_string(o.status) +
                    " " + o.request.method + " " + o.request.target + "\n";
  for (const auto& [name, value] : o.request.headers) out += name + ": " + value + "\n";
  return out + o.request.body;
}

void check(std::string_view bytes, size_t piece) {
  Outcome whole = read(bytes, bytes.size() ? bytes.size() : 1);
  Outcome cut = read(bytes, piece);
  fuzz::expect(describe(whole) == describe(cut), "cutting the bytes changed the outcome",
               describe(whole) + "\n----\n" + describe(cut));
  if (whole.state == RequestReader::State::Refused)
    fuzz::expect(whole.status >= 400 && whole.status < 600, "refused without an error status");
  if (whole.state != RequestReader::State::Complete) return;

  const httpd::Request& r = whole.request;
  fuzz::expect(r.path == r.target.substr(0, r.target.find('?')), "the path is not the target's");
  fuzz::expect(r.target.find('?') == std::string::npos
                   ? r.query.empty()
                   : r.query == r.target.substr(r.target.find('?') + 1),
               "the query is not the target's");
  for (const auto& [name, value] : r.headers) {
    fuzz::expect(!name.empty(), "a field without a name");
    for (char c : name) fuzz::expect(!(c >= 'A' && c <= 'Z'), "a field name not in lower case");
    fuzz::expect(r.hasHeader(name), "hasHeader misses a field");
  }
  std::string length = r.header("content-length");
  fuzz::expect(r.body.size() == (length.empty() ? 0 : std::stoull(length)),
               "the body is not as long as announced");
  fuzz::expect(r.body.size() <= httpd::kMaxBody, "a body over the limit");
  fuzz::expect(!r.hasHeader("transfer-encoding"), "a chunked request taken");
  // A cookie found is a piece of a Cookie field, whatever name is asked for.
  for (const auto& [name, value] : r.headers) {
    std::optional<std::string> found = r.cookie(value.substr(0, value.find('=')));
    if (!found) continue;
    bool inField = false;
    for (const auto& [other, text] : r.headers)
      inField |= other == "cookie" && text.find(*found) != std::string::npos;
    fuzz::expect(inField, "a cookie from nowhere", *found);
  }
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  trovane::check(trovane::fuzz::text(data + 1, size - 1), data[0] % 16 + 1);
  return 0;
}
