// Fuzzes the update manifest: whatever decodes writes back and decodes the same, and a signature
// holds only for what was signed. The seeds include a manifest signed with the fixed test key
// below, so that the fuzzer also mutates a genuine one.
#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "fuzz.h"
#include "setup/manifest.h"

namespace trovane {
namespace {

// The test signing key: a seed of 32 bytes 0x01 (tests/fuzz/seeds/manifest/signed.json).
const std::string& testPublicKey() {
  static const std::string key = ed25519PublicKey(std::string(32, '\x01')).value();
  return key;
}

// What the genuine seed signs: version 0.1.11 of a 4-byte executable "MZ\0\0".
const UpdateManifest& genuine() {
  static const UpdateManifest m =
      SignManifest(std::string(32, '\x01'), "0.1.11", "", std::string("MZ\0\0", 4)).value();
  return m;
}

bool same(const UpdateManifest& a, const UpdateManifest& b) {
  return a.Version == b.Version && a.SHA256 == b.SHA256 && a.Size == b.Size && a.Notes == b.Notes &&
         a.Sig == b.Sig;
}

void check(std::string_view text) {
  ErrorOr<UpdateManifest> m = decodeManifest(text);
  if (!m) return;
  std::string again = json::writeRecord(manifestJSON(*m));
  ErrorOr<UpdateManifest> back = decodeManifest(again);
  fuzz::expect(back.has_value(), "a written manifest does not read", again);
  fuzz::expect(back && same(*back, *m), "a manifest reads back otherwise", again);
  if (Verify(*m, testPublicKey()))
    fuzz::expect(UpdateMessage(*m) == UpdateMessage(genuine()),
                 "a signature holds for what was not signed", UpdateMessage(*m));
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovane::check(trovane::fuzz::text(data, size));
  return 0;
}
