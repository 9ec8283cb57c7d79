// Cryptographic building blocks: strong random bytes and SHA-256 (libgcrypt underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct gcry_md_handle;

namespace trovane {

// Initialises libgcrypt once; every direct user of libgcrypt calls it first.
void initGcrypt();

// Fills `out` from the system's cryptographic random source.
void randomBytes(std::span<uint8_t> out);
uint64_t randomUint64();

// Incremental SHA-256: feed the data in pieces, then take the digest once.
class SHA256 {
 public:
  static ErrorOr<SHA256> create();
  SHA256(SHA256&& other) noexcept;
  SHA256& operator=(SHA256&& other) noexcept;
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  ~SHA256();

  void update(std::string_view data);
  void update(std::span<const uint8_t> data);
  // The 64 lower-case hex digits of the digest; the hash takes no more data afterwards.
  std::string hexDigest();

 private:
  explicit SHA256(gcry_md_handle* h) : h_(h) {}
  gcry_md_handle* h_ = nullptr;
};

// The hex digest of one piece of data.
ErrorOr<std::string> sha256Hex(std::string_view data);

}  // namespace trovane
