#include "setup/manifest.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"

namespace trovane {

namespace {

Error badSignature() {
  return Error("подпись обновления не сходится");
}

}  // namespace

std::string UpdateMessage(const UpdateManifest& m) {
  return fmt::format("trovane-setup-update\n{}\n{}\n{}\n", m.Version, asciiLower(m.SHA256), m.Size);
}

Status Verify(const UpdateManifest& m, std::string_view publicKey) {
  auto sig = base64Decode(m.Sig);
  if (!sig || publicKey.size() != 32) return Fail(badSignature());
  if (!ed25519Verify(publicKey, UpdateMessage(m), *sig)) return Fail(badSignature());
  if (m.SHA256.size() != 64 || m.Size <= 0 || m.Version.empty())
    return Fail(Error("неполное описание обновления"));
  return {};
}

ErrorOr<UpdateManifest> SignManifest(std::string_view seed, std::string version, std::string notes,
                                     std::string_view exe) {
  UpdateManifest m{.Version = std::move(version),
                   .SHA256 = TRY(sha256Hex(exe)),
                   .Size = static_cast<int64_t>(exe.size()),
                   .Notes = std::move(notes)};
  m.Sig = base64Encode(TRY(ed25519Sign(seed, UpdateMessage(m))));
  return m;
}

ErrorOr<UpdateManifest> decodeManifest(std::string_view text) {
  json::Value doc = TRY(json::parse(text));
  if (!doc.isObject()) return Fail(Error("описание обновления не объект"));
  UpdateManifest m;
  // The manifest's own messages name it before the member.
  auto named = [](const Error& err) { return Error("описание обновления: " + err.text()); };
  for (auto [key, out] : {std::pair{"version", &m.Version},
                          {"sha256", &m.SHA256},
                          {"notes", &m.Notes},
                          {"sig", &m.Sig}}) {
    auto value = doc.stringMember(key);
    if (!value) return Fail(named(value.error()));
    *out = std::move(*value);
  }
  auto size = doc.intMember("size");
  if (!size) return Fail(named(size.error()));
  m.Size = *size;
  return m;
}

json::Value manifestJSON(const UpdateManifest& m) {
  json::Object o{{"version", m.Version}, {"sha256", m.SHA256}, {"size", m.Size}, {"sig", m.Sig}};
  if (!m.Notes.empty()) o.emplace("notes", m.Notes);
  return o;
}

}  // namespace trovane
