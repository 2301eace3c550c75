// After the entry, the cache attribute of every existing GCD descriptor is the one the MTRRs
// give its addresses (read back here with RDMSR), as far as the descriptor's capabilities
// allow: the fixed ranges below 1 MiB, above them the variable MTRRs of the firmware's share
// (VCNT - 2 pairs) over the default type; UC everywhere when the hand-off left the MTRRs
// disabled, the variable MTRRs below 1 MiB too when it left the fixed ranges disabled. The local APIC window, claimed by the driver after
// the refresh, is left out.
#include "gcd.h"
#include "mtrr_evaluator.h"
#include "scenario.h"

namespace {

using namespace tb;
using namespace tb::mtrr;

UINT64 AttributeOf(int Type) {
  switch (Type) {
    case 0: return EFI_MEMORY_UC;
    case 1: return EFI_MEMORY_WC;
    case 4: return EFI_MEMORY_WT;
    case 5: return EFI_MEMORY_WP;
    case 6: return EFI_MEMORY_WB;
    default: return 0;
  }
}

constexpr UINT64 CacheBits = 0x101F;

void Run() {
  if (((Cpuid(1).Edx >> 12) & 1) == 0) {
    Skip("mtrr-gcd-attributes", "the processor reports no MTRRs");
    return;
  }
  static RAW_MTRRS raw;
  ReadRaw(raw);
  const UINT32 share = raw.Vcnt >= 2 ? raw.Vcnt - 2 : 0;
  Note("IA32_MTRR_DEF_TYPE 0x%lx, VCNT %u, firmware share %u", raw.DefType, raw.Vcnt, share);

  UINT32 checked = 0, cached = 0, mismatches = 0;
  static UINT64 points[512];
  for (UINT32 i = 0; i < GcdEntryCount(); ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = GcdEntryByIndex(i);
    // The local APIC window is added and claimed by the driver after the refresh.
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent || d.ImageHandle == Driver.Handle) continue;
    const UINT64 end = d.BaseAddress + d.Length;
    const UINT64 start = d.BaseAddress;
    const UINT32 n = Boundaries(raw, end, &start, 1, points, 512);
    for (UINT32 k = 0; k < n; ++k) {
      const UINT64 at = points[k];
      if (at < d.BaseAddress || at >= end) continue;
      // MTRRs disabled: UC everywhere; fixed ranges disabled: the variable MTRRs below 1 MiB.
      const bool enabled = (raw.DefType & 0x800) != 0, fixedEnabled = enabled && (raw.DefType & 0x400) != 0;
      const int type = !enabled                      ? 0
                       : at < 0x100000 && fixedEnabled ? FixedByte(raw, at)
                                                       : VariableType(raw, at, share, true);
      const UINT64 expected = d.Capabilities & AttributeOf(type);
      ++checked;
      if ((d.Attributes & CacheBits) != expected) {
        if (mismatches++ < 8) {
          Fail("mtrr-gcd-attribute", "[0x%lx, 0x%lx) %s: at 0x%lx the MTRRs give type %d, the descriptor has 0x%lx "
               "(capabilities 0x%lx, expected 0x%lx)", d.BaseAddress, end, GcdTypeName(d.GcdMemoryType), at, type,
               d.Attributes & CacheBits, d.Capabilities, expected);
        }
      }
    }
    if (d.Attributes & CacheBits) ++cached;
  }
  Check(mismatches == 0, "mtrr-gcd-attributes", "%u of %u places disagree", mismatches, checked);
  Check(cached > 0, "mtrr-gcd-some-cached", "no descriptor carries a cache attribute after the refresh");
  Note("%u places in %u descriptors agree", checked, GcdEntryCount());
}

}  // namespace

TESTBED_SCENARIO("mtrr-gcd", "cpu-models", nullptr, Run);
