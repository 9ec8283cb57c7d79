// Random bytes come straight from the system's generator. libgcrypt's own Windows gatherer
// seeds its pool by sweeping NtQuerySystemInformation over every class, the handles of all
// processes included: slow on Windows, and under Wine 8 it crashes the wineserver whenever some
// process of the prefix has not opened its first handle yet.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"

namespace trovane {

void randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), 1 << 20));
    // Bytes that only look random would be worse than stopping here.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::abort();
    out = out.subspan(n);
  }
}

}  // namespace trovane
