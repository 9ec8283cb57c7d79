// Cryptographic building blocks: strong random bytes, SHA-256 and Ed25519 signatures (libgcrypt
// underneath; on Windows the random bytes come from the system's generator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Plain Ed25519 (no pre-hashing, no context). Keys and signatures are raw bytes: a 32-byte
// public key, a 32-byte private seed, a 64-byte signature.
//
// Whether `signature` is a valid signature of `message` by `publicKey`; keys or signatures of
// the wrong length are simply not valid.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

struct Ed25519KeyPair {
  std::string seed;       // the private key, 32 bytes
  std::string publicKey;  // 32 bytes
};
// A fresh key pair from the strong random source.
ErrorOr<Ed25519KeyPair> ed25519Generate();
// The public key that belongs to a private seed.
ErrorOr<std::string> ed25519PublicKey(std::string_view seed);
// The 64-byte signature of `message`.
ErrorOr<std::string> ed25519Sign(std::string_view seed, std::string_view message);

// A private key file's text: the seed in base64 on one line.
std::string ed25519SeedText(std::string_view seed);
// The seed in a private key file's text; nothing when the text is not one.
std::optional<std::string> ed25519SeedFromText(std::string_view text);

}  // namespace trovane
