// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <string>

#include "setup/netwatch.h"

// The MinGW headers in use lack this declaration; iphlpapi exports it since Windows 10 1703.
extern "C" {
typedef enum _MIB_IF_ENTRY_LEVEL {
  MibIfEntryNormal = 0,
  MibIfEntryNormalWithoutStatistics = 2,
} MIB_IF_ENTRY_LEVEL;
NETIO_STATUS WINAPI GetIfEntry2Ex(MIB_IF_ENTRY_LEVEL Level, PMIB_IF_ROW2 Row);
}

namespace trovane {

namespace {

constexpr ULONG kSkipFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;  // 14
constexpr ULONG kFirstBufferSize = 15000;
constexpr int kMaxCalls = 3;

}  // namespace

uint64_t receivedBytes() {
  ULONG size = kFirstBufferSize;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < kMaxCalls && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    buf.assign(size, '\0');
    rc = GetAdaptersAddresses(AF_UNSPEC, kSkipFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return 0;

  uint64_t sum = 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;  // IPv6-only adapters
    if (GetIfEntry2Ex(MibIfEntryNormal, &row) == NO_ERROR) sum += row.InOctets;
  }
  return sum;
}

}  // namespace trovane
