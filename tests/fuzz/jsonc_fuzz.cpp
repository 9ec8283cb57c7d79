// Fuzzes the settings-file path: JSONC in, settings form out. Whatever reads as an object
// must, once written, read back as the same object and write the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "os/files.h"

namespace trovane {
namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeUTF8(s, i);
    if (d.cp < 0) return false;
    i += d.len;
  }
  return true;
}

bool validUTF8(const json::Value& v) {
  if (const std::string* s = v.string()) return validText(*s);
  if (const json::Array* a = v.array()) {
    for (const json::Value& item : *a)
      if (!validUTF8(item)) return false;
  }
  if (const json::Object* o = v.object()) {
    for (const auto& [key, item] : *o)
      if (!validText(key) || !validUTF8(item)) return false;
  }
  return true;
}

void check(std::string_view in) {
  std::string stripped = StripJSONC(in);
  if (stripped.size() > in.size()) broken("stripping made the text longer", in);

  ErrorOr<json::Object> object = readJSONObject(in);
  if (!object) return;
  std::string written = writeJSONObject(*object);
  if (StripJSONC(written) != written) broken("written JSON changes when stripped", written);

  // Bytes that are not UTF-8 are the user's and stay as they were.
  if (validText(written) != validUTF8(json::Value(*object)))
    broken("written JSON changed the text's encoding", written);
  ErrorOr<json::Object> again = readJSONObject(written);
  if (!again) broken("written JSON does not read back", written);
  if (*again != *object) broken("written JSON reads back as another object", written);
  if (writeJSONObject(*again) != written) broken("writing again gives other bytes", written);
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovane::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
