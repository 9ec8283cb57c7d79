#include "base/crypto.h"

#include <fmt/format.h>
#include <gcrypt.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"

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

namespace {

constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SigSize = 64;

struct SexpRelease {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpRelease>;
struct MpiRelease {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiRelease>;
struct CtxRelease {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using EcContext = std::unique_ptr<gcry_context, CtxRelease>;

int len(std::string_view bytes) {
  return static_cast<int>(bytes.size());
}

// Builds an S-expression; `format` takes "%b" pairs of length and bytes.
template <typename... Args>
ErrorOr<Sexp> build(const char* format, Args... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&s, nullptr, format, args...))
    return Fail(gcryptError("Ed25519", err));
  return Sexp(s);
}

ErrorOr<Sexp> messageSexp(std::string_view message) {
  return build("(data(flags eddsa)(hash-algo sha512)(value %b))", len(message), message.data());
}

// The bytes of the token `name` inside `s`, e.g. "d" of a private key or "r" of a signature.
std::optional<std::string> tokenBytes(gcry_sexp_t s, const char* name) {
  Sexp tok(gcry_sexp_find_token(s, name, 0));
  if (!tok) return std::nullopt;
  size_t n = 0;
  const char* data = gcry_sexp_nth_data(tok.get(), 1, &n);
  if (!data) return std::nullopt;
  return std::string(data, n);
}

Error badKey() {
  return Error("ключ Ed25519 должен быть длиной 32 байта");
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kEd25519KeySize || signature.size() != kEd25519SigSize) return false;
  initGcrypt();
  auto key = build("(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", len(publicKey),
                   publicKey.data());
  auto sig = build("(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32, signature.data() + 32);
  auto data = messageSexp(message);
  if (!key || !sig || !data) return false;
  return gcry_pk_verify(sig->get(), data->get(), key->get()) == 0;
}

ErrorOr<std::string> ed25519PublicKey(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) return Fail(badKey());
  initGcrypt();
  Sexp key =
      TRY(build("(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", len(seed), seed.data()));
  gcry_ctx_t raw = nullptr;
  if (gcry_error_t err = gcry_mpi_ec_new(&raw, key.get(), nullptr))
    return Fail(gcryptError("Ed25519", err));
  EcContext ctx(raw);
  // "q@eddsa" is the point in the 32-byte form that signatures are checked against.
  Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
  if (!q || !gcry_mpi_get_flag(q.get(), GCRYMPI_FLAG_OPAQUE))
    return Fail(Error("Ed25519: открытый ключ не вычислен"));
  unsigned bits = 0;
  const void* bytes = gcry_mpi_get_opaque(q.get(), &bits);
  std::string pub(static_cast<const char*>(bytes), (bits + 7) / 8);
  if (pub.size() == kEd25519KeySize + 1 && pub[0] == 0x40) pub.erase(0, 1);  // prefixed form
  if (pub.size() != kEd25519KeySize) return Fail(Error("Ed25519: открытый ключ не вычислен"));
  return pub;
}

ErrorOr<Ed25519KeyPair> ed25519Generate() {
  Ed25519KeyPair pair;
  pair.seed.resize(kEd25519KeySize);
  randomBytes(std::span(reinterpret_cast<uint8_t*>(pair.seed.data()), pair.seed.size()));
  pair.publicKey = TRY(ed25519PublicKey(pair.seed));
  return pair;
}

ErrorOr<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
  std::string pub = TRY(ed25519PublicKey(seed));
  Sexp key = TRY(build("(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", len(pub),
                       pub.data(), len(seed), seed.data()));
  Sexp data = TRY(messageSexp(message));
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = gcry_pk_sign(&raw, data.get(), key.get()))
    return Fail(gcryptError("Ed25519", err));
  Sexp sig(raw);
  auto r = tokenBytes(sig.get(), "r");
  auto s = tokenBytes(sig.get(), "s");
  if (!r || !s || r->size() != 32 || s->size() != 32)
    return Fail(Error("Ed25519: неожиданная форма подписи"));
  return *r + *s;
}

std::string ed25519SeedText(std::string_view seed) {
  return base64Encode(seed) + "\n";
}

std::optional<std::string> ed25519SeedFromText(std::string_view text) {
  auto seed = base64Decode(trimSpace(text));
  if (!seed || seed->size() != 32) return std::nullopt;
  return seed;
}

}  // namespace trovane
