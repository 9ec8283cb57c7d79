#include <gcrypt.h>

#include "base/crypto.h"

namespace trovane {

void randomBytes(std::span<uint8_t> out) {
  initGcrypt();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

}  // namespace trovane
