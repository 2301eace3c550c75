/*
 * Reads low memory through pointers equal to physical addresses, so it must be identity-mapped;
 * the BIOS area is scanned only when the EBDA gives nothing.
 */
#include "acpi_rsdp.h"

namespace tb {
namespace {

UINT64 FindRsdpIn(UINT64 start, UINT64 end) {
  for (UINT64 a = start; a + 20 <= end; a += 16) {
    const UINT8 *p = reinterpret_cast<const UINT8 *>(a);
    if (memcmp(p, "RSD PTR ", 8) != 0) continue;
    UINT8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<UINT8>(sum + p[i]);
    if (sum == 0) return a;
  }
  return 0;
}

}  // namespace

UINT64 FindRsdp() {
  UINT64 ebda = static_cast<UINT64>(*reinterpret_cast<const volatile UINT16 *>(0x40E)) << 4;
  // Segment 0x9FC0 gives 0x9FC00; outside this range the word is ignored.
  UINT64 found = ebda >= 0x80000 && ebda < 0xA0000 ? FindRsdpIn(ebda, ebda + 1024) : 0;
  return found != 0 ? found : FindRsdpIn(0xE0000, 0x100000);
}

}  // namespace tb
