// The self-update's manifest: its JSON form and its Ed25519 signature. Pure code, apart from the
// check and download, so that it is tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace trovane {

// The site's description of the offered executable.
struct UpdateManifest {
  std::string Version;
  std::string SHA256;  // 64 hex digits, any letter case
  int64_t Size = 0;
  std::string Notes;  // not covered by the signature
  std::string Sig;    // 64-byte Ed25519 signature in standard base64
};

// The signed text: "trovane-setup-update\n", the version, the lower-cased digest and the size,
// each on a line of its own.
std::string UpdateMessage(const UpdateManifest& m);
// Checks the signature with a raw 32-byte public key, then that the manifest is complete.
Status Verify(const UpdateManifest& m, std::string_view publicKey);
// The manifest from its JSON form (other keys ignored), and back ("notes" only when set).
ErrorOr<UpdateManifest> decodeManifest(std::string_view text);
json::Value manifestJSON(const UpdateManifest& m);

// A manifest for the executable `exe`, signed with a 32-byte private seed (release tool, tests).
ErrorOr<UpdateManifest> SignManifest(std::string_view seed, std::string version, std::string notes,
                                     std::string_view exe);

}  // namespace trovane
