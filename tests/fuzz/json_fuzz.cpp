// Fuzzes the JSON reader and the writers: whatever reads as a value must, in every written form,
// read back as the same value, and the forms keep their promises (the settings form ends with a
// line break, the record form holds no raw "<", ">" or "&").
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz.h"

namespace trovane {
namespace {

bool validUTF8(const json::Value& v) {
  if (const std::string* s = v.string()) return fuzz::validText(*s);
  if (const json::Array* a = v.array())
    for (const json::Value& item : *a)
      if (!validUTF8(item)) return false;
  if (const json::Object* o = v.object())
    for (const auto& [key, item] : *o)
      if (!fuzz::validText(key) || !validUTF8(item)) return false;
  return true;
}

// `write`'s output reads back as the value written, and writing that gives the same bytes. Bytes
// that are not UTF-8 are written as they are: the output is UTF-8 exactly when the value is.
template <typename Write>
std::string roundTrip(const json::Value& v, Write write, bool utf8) {
  std::string written = write(v);
  fuzz::expect(fuzz::validText(written) == utf8, "written JSON changed the text's encoding",
               written);
  size_t used = 0;
  ErrorOr<json::Value> again = json::parse(written, &used);
  if (!again) fuzz::broken("written JSON does not read back", written);
  fuzz::expect(written.find_first_not_of("\n", used) == std::string::npos,
               "written JSON has text after its value", written);
  fuzz::expect(*again == v, "written JSON reads back as another value", written);
  fuzz::expect(write(*again) == written, "writing again gives other bytes", written);
  return written;
}

void check(std::string_view in) {
  size_t used = 0;
  ErrorOr<json::Value> v = json::parse(in, &used);
  if (!v) return;
  fuzz::expect(used <= in.size(), "the value took more text than there was");
  bool utf8 = validUTF8(*v);

  std::string settings = roundTrip(*v, json::writeSettings, utf8);
  fuzz::expect(settings.ends_with("\n") && !settings.ends_with("\n\n"),
               "the settings form does not end with one line break", settings);
  std::string record = roundTrip(*v, json::writeRecord, utf8);
  fuzz::expect(record.find_first_of("<>&") == std::string::npos,
               "the record form holds a raw <, > or &", record);
  std::string compact = roundTrip(*v, json::writeCompact, utf8);
  fuzz::expect(compact.find_first_of("\n\r\t") == std::string::npos,
               "the compact form holds a raw line break or tab", compact);
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovane::check(trovane::fuzz::text(data, size));
  return 0;
}
