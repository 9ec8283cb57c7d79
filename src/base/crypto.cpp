#include "base/crypto.h"

#include <fmt/format.h>
#include <gcrypt.h>

#include <mutex>
#include <utility>

namespace trovane {

namespace {

Error gcryptError(std::string_view what, gcry_error_t err) {
  return Error(fmt::format("{}: {}", what, gcry_strerror(err)));
}

}  // namespace

// Secure memory is off: we hold no long-lived secrets in it and it would need privileges to
// lock pages.
void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void randomBytes(std::span<uint8_t> out) {
  initGcrypt();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

uint64_t randomUint64() {
  uint8_t buf[8];
  randomBytes(buf);
  uint64_t v = 0;
  for (uint8_t b : buf) v = v << 8 | b;
  return v;
}

ErrorOr<SHA256> SHA256::create() {
  initGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_error_t err = gcry_md_open(&h, GCRY_MD_SHA256, 0))
    return Fail(gcryptError("SHA-256", err));
  return SHA256(h);
}

SHA256::SHA256(SHA256&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

SHA256& SHA256::operator=(SHA256&& other) noexcept {
  if (this != &other) {
    if (h_) gcry_md_close(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

SHA256::~SHA256() {
  if (h_) gcry_md_close(h_);
}

void SHA256::update(std::string_view data) {
  gcry_md_write(h_, data.data(), data.size());
}

void SHA256::update(std::span<const uint8_t> data) {
  gcry_md_write(h_, data.data(), data.size());
}

std::string SHA256::hexDigest() {
  const unsigned char* digest = gcry_md_read(h_, GCRY_MD_SHA256);
  std::string hex;
  hex.reserve(64);
  for (unsigned i = 0; i < 32; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

ErrorOr<std::string> sha256Hex(std::string_view data) {
  SHA256 h = TRY(SHA256::create());
  h.update(data);
  return h.hexDigest();
}

}  // namespace trovane
