// The stored key outside Windows. There is no per-user protection service, so the key file is
// encrypted under a key derived from the machine id and the user id: a copy taken to another
// machine or planted for another user does not open, and any change to it is detected. Keeping
// it from other users of this machine is the job of the 0600 file in the 0700 state folder.
#include <gcrypt.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/crypto.h"
#include "base/text.h"
#include "setup/protect.h"
#include "setup/protect_posix.h"

namespace trovane {

namespace {

constexpr std::string_view kFormat = "tvk1";          // the blob's format, version 1
constexpr std::string_view kPurpose = "trovane key";  // bound into every blob as associated data
constexpr size_t kNonceSize = 12, kTagSize = 16, kKeySize = 32;

Error gcryptError(std::string_view what, gcry_error_t err) {
  return Error(fmt::format("{}: {}", what, gcry_strerror(err)));
}

class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (h_) gcry_cipher_close(h_);
  }

  // AES-256-GCM keyed for `owner`, with the nonce and the associated data set.
  static ErrorOr<std::unique_ptr<Cipher>> open(const KeyOwner& owner, std::string_view nonce);
  gcry_cipher_hd_t get() const { return h_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

ErrorOr<std::array<unsigned char, kKeySize>> deriveKey(const KeyOwner& owner) {
  if (owner.machineID.empty()) return Fail(Error("у компьютера нет идентификатора"));
  std::string material = fmt::format("{}\n{}", owner.machineID, owner.uid);
  gcry_md_hd_t md = nullptr;
  if (gcry_error_t err = gcry_md_open(&md, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC))
    return Fail(gcryptError("HMAC-SHA256", err));
  std::array<unsigned char, kKeySize> key{};
  gcry_error_t err = gcry_md_setkey(md, kPurpose.data(), kPurpose.size());
  if (!err) {
    gcry_md_write(md, material.data(), material.size());
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SHA256);
    std::copy_n(digest, kKeySize, key.begin());
  }
  gcry_md_close(md);
  if (err) return Fail(gcryptError("HMAC-SHA256", err));
  return key;
}

ErrorOr<std::unique_ptr<Cipher>> Cipher::open(const KeyOwner& owner, std::string_view nonce) {
  initGcrypt();
  auto key = TRY(deriveKey(owner));
  auto c = std::make_unique<Cipher>();
  gcry_error_t err = gcry_cipher_open(&c->h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
  if (!err) err = gcry_cipher_setkey(c->h_, key.data(), key.size());
  if (!err) err = gcry_cipher_setiv(c->h_, nonce.data(), nonce.size());
  if (!err) err = gcry_cipher_authenticate(c->h_, kPurpose.data(), kPurpose.size());
  if (err) return Fail(gcryptError("AES-256-GCM", err));
  return c;
}

ErrorOr<std::string> readMachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string_view id = trimSpace(text.view());
    if (in && !id.empty()) return std::string(id);
  }
  return Fail(Error("у компьютера нет идентификатора (/etc/machine-id)"));
}

}  // namespace

ErrorOr<KeyOwner> currentKeyOwner() {
  return KeyOwner{.machineID = TRY(readMachineID()), .uid = static_cast<uint32_t>(getuid())};
}

ErrorOr<std::string> sealFor(const KeyOwner& owner, std::string_view data) {
  initGcrypt();
  std::string nonce(kNonceSize, '\0');
  gcry_create_nonce(nonce.data(), nonce.size());
  auto cipher = TRY(Cipher::open(owner, nonce));

  std::string blob = std::string(kFormat) + nonce;
  size_t start = blob.size();
  blob.resize(start + data.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  gcry_error_t err = gcry_cipher_final(cipher->get());
  if (!err)
    err = gcry_cipher_encrypt(cipher->get(), out + start, data.size(), data.data(), data.size());
  if (!err) err = gcry_cipher_gettag(cipher->get(), out + start + data.size(), kTagSize);
  if (err) return Fail(gcryptError("AES-256-GCM", err));
  return blob;
}

ErrorOr<std::string> openFor(const KeyOwner& owner, std::string_view blob) {
  if (blob.size() < kFormat.size() + kNonceSize + kTagSize || !blob.starts_with(kFormat))
    return Fail(Error("файл ключа повреждён"));
  std::string_view nonce = blob.substr(kFormat.size(), kNonceSize);
  std::string_view sealed = blob.substr(kFormat.size() + kNonceSize);
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string_view tag = sealed.substr(body.size());

  auto cipher = TRY(Cipher::open(owner, nonce));
  std::string data(body.size(), '\0');
  gcry_error_t err = gcry_cipher_final(cipher->get());
  if (!err)
    err = gcry_cipher_decrypt(cipher->get(), data.data(), data.size(), body.data(), body.size());
  if (err) return Fail(gcryptError("AES-256-GCM", err));
  if (gcry_cipher_checktag(cipher->get(), tag.data(), tag.size()))
    return Fail(Error("ключ сохранён другим пользователем или на другом компьютере"));
  return data;
}

ErrorOr<std::string> protect(std::string_view data) {
  if (data.empty()) return std::string();
  return sealFor(TRY(currentKeyOwner()), data);
}

ErrorOr<std::string> unprotect(std::string_view blob) {
  if (blob.empty()) return std::string();
  return openFor(TRY(currentKeyOwner()), blob);
}

}  // namespace trovane
