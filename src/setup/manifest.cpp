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
  auto str = [&](std::string_view key, std::string& out) -> Status {
    const json::Value* v = doc.find(key);
    if (!v || v->isNull()) return {};
    if (!v->isString())
      return Fail(Error(fmt::format("описание обновления: поле {} не строка", key)));
    out = *v->string();
    return {};
  };
  TRY(str("version", m.Version));
  TRY(str("sha256", m.SHA256));
  TRY(str("notes", m.Notes));
  TRY(str("sig", m.Sig));
  if (const json::Value* v = doc.find("size"); v && !v->isNull()) {
    auto n = v->asInt();
    if (!n) return Fail(Error("описание обновления: поле size не целое число"));
    m.Size = *n;
  }
  return m;
}

json::Value manifestJSON(const UpdateManifest& m) {
  json::Object o{{"version", m.Version}, {"sha256", m.SHA256}, {"size", m.Size}, {"sig", m.Sig}};
  if (!m.Notes.empty()) o.emplace("notes", m.Notes);
  return o;
}

}  // namespace trovane
