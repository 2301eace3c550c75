// A few hundred random cache-type changes through the GCD's SetMemorySpaceAttributes, which
// calls the driver's SetMemoryAttributes. After each one the raw MSRs are evaluated here by the
// processor's rules against the expected map: a success gives exactly the new map with no
// undefined overlap; a refusal leaves every MTRR as it was. The seed is printed; a run repeats
// with --append mtrr-seed=N.
//
// Requests stay in the PCI hole [512 MiB, the local APIC) and the legacy area
// [0xA0000, 1 MiB), made capable of every cache type first, so that the testbed's own memory
// keeps its types.
#include "console.h"
#include "gcd.h"
#include "machine_setup.h"
#include "mtrr_evaluator.h"
#include "scenario.h"

namespace {

using namespace tb;
using namespace tb::mtrr;

constexpr UINT64 AllCacheTypes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;
constexpr UINT64 HoleStart = 0x20000000;
constexpr UINT64 HoleEnd = 0xFEE00000;
constexpr UINT64 LegacyStart = 0xA0000;
constexpr UINT64 LegacyEnd = 0x100000;
constexpr UINT32 Steps = 300;

UINT64 State;
UINT64 Next() {
  State ^= State << 13;
  State ^= State >> 7;
  State ^= State << 17;
  return State;
}

UINT64 SeedFromCommandLine() { return CommandLineNumber("mtrr-seed=", 0); }

struct REQUEST {
  UINT64 Base, Length, Attributes;
  int Type;    // the memory type asked for (-1: not one type)
  bool Valid;  // what the driver must accept (it may still run out of MTRRs)
};

const UINT64 TypeAttributes[] = {EFI_MEMORY_UC, EFI_MEMORY_WC, EFI_MEMORY_WT, EFI_MEMORY_WB, EFI_MEMORY_WP};
const int TypeCodes[] = {0, 1, 4, 6, 5};

REQUEST RandomRequest(UINT32 Step) {
  REQUEST q{};
  // Every twentieth pair of steps puts the hole back as it started (WB below 2 GiB, UC above),
  // which frees variable MTRRs for the requests after it.
  if (Step % 20 == 18) return REQUEST{0x80000000, HoleEnd - 0x80000000, EFI_MEMORY_UC, 0, true};
  if (Step % 20 == 19) return REQUEST{HoleStart, 0x80000000 - HoleStart, EFI_MEMORY_WB, 6, true};
  const UINT32 t = static_cast<UINT32>(Next() % 5);
  q.Attributes = TypeAttributes[t];
  q.Type = TypeCodes[t];
  q.Valid = true;
  const UINT32 kind = static_cast<UINT32>(Next() % 16);
  if (kind < 10) {
    // In the hole: a naturally aligned block, or a 4 KiB-granular range.
    const UINT32 bits = 12 + static_cast<UINT32>(Next() % 18);
    const UINT64 size = 1ULL << bits;
    q.Base = HoleStart + ((Next() % (HoleEnd - HoleStart)) & ~(size - 1));
    q.Length = Next() % 2 ? size : ((Next() % (size * 4)) & ~0xFFFULL) + 0x1000;
    if (q.Base + q.Length > HoleEnd) q.Length = HoleEnd - q.Base;
  } else if (kind < 13) {
    // In the legacy area, on the sub-ranges of its fixed MTRRs.
    const UINT64 starts[] = {0xA0000, 0xA4000, 0xB0000, 0xBC000, 0xC0000, 0xC3000, 0xD8000, 0xEF000, 0xF0000};
    const UINT64 ends[] = {0xA4000, 0xB8000, 0xC0000, 0xC1000, 0xC8000, 0xE0000, 0xF0000, 0xF5000, 0x100000};
    q.Base = starts[Next() % 9];
    UINT64 end = ends[Next() % 9];
    if (end <= q.Base) end = LegacyEnd;
    q.Length = end - q.Base;
  } else if (kind < 15) {
    // Off the 16 KiB sub-ranges of [0xA0000, 0xC0000): refused.
    q.Base = 0xA1000 + 0x4000 * (Next() % 7);
    q.Length = 0x3000;
    q.Valid = false;
  } else {
    // Two cache types at once: refused.
    q.Base = HoleStart + 0x100000 * (Next() % 64);
    q.Length = 0x100000;
    q.Attributes = EFI_MEMORY_UC | EFI_MEMORY_WB;
    q.Type = -1;
    q.Valid = false;
  }
  return q;
}

// The descriptors of the two areas may take every cache type, as a PCI driver makes a BAR.
void WidenCapabilities() {
  struct RANGE {
    UINT64 Base, Length, Capabilities;
  };
  static RANGE ranges[64];
  UINT32 n = 0;
  for (UINT32 i = 0; i < GcdEntryCount() && n < 64; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = GcdEntryByIndex(i);
    const bool inHole = d.BaseAddress >= HoleStart && d.BaseAddress + d.Length <= HoleEnd;
    const bool inLegacy = d.BaseAddress >= LegacyStart && d.BaseAddress + d.Length <= LegacyEnd;
    if (d.GcdMemoryType != EfiGcdMemoryTypeNonExistent && (inHole || inLegacy))
      ranges[n++] = RANGE{d.BaseAddress, d.Length, d.Capabilities | AllCacheTypes};
  }
  for (UINT32 i = 0; i < n; ++i) {
    const EFI_STATUS s = DxeServices.SetMemorySpaceCapabilities(ranges[i].Base, ranges[i].Length, ranges[i].Capabilities);
    if (EFI_ERROR(s)) Fatal("SetMemorySpaceCapabilities(0x%lx, 0x%lx) failed: 0x%lx", ranges[i].Base, ranges[i].Length, s);
  }
}

TYPE_MAP Expected;
UINT64 Points[2048];

// Empty when the registers give exactly the expected map; else the first difference.
bool Agrees(const RAW_MTRRS &r, char *why, UINTN size) {
  const UINT32 n = Boundaries(r, Expected.Top, Expected.Start, Expected.Count, Points, 2048);
  for (UINT32 k = 0; k + 1 < n; ++k) {
    const UINT64 probes[2] = {Points[k], Points[k + 1] - 1};
    for (UINT64 probe : probes) {
      const int got = EffectiveType(r, probe);
      const int want = Expected.At(probe);
      if (got != want) {
        Format(why, size, "at 0x%lx the MTRRs give %d, expected %d", probe, got, want);
        return false;
      }
    }
  }
  return true;
}

void Run() {
  if (((Cpuid(1).Edx >> 12) & 1) == 0) {
    Skip("mtrr-random", "the processor reports no MTRRs");
    return;
  }
  UINT64 seed = SeedFromCommandLine();
  if (seed == 0) seed = Rdtsc() | 1;
  State = seed;
  Print("# mtrr-random: seed %lu (repeat with --append mtrr-seed=%lu)\n", seed, seed);
  WidenCapabilities();

  static RAW_MTRRS before, after;
  ReadRaw(before);
  Expected.Top = (before.AddressMask | 0xFFF) + 1;
  Expected.Count = 0;
  const UINT32 n = Boundaries(before, Expected.Top, nullptr, 0, Points, 2048);
  for (UINT32 k = 0; k + 1 < n; ++k) {
    const int type = EffectiveType(before, Points[k]);
    if (type == Undefined) {
      Fail("mtrr-random-start", "seed %lu: the MTRRs at the start overlap with an undefined type at 0x%lx", seed,
           Points[k]);
      return;
    }
    Expected.Assign(Points[k], Points[k + 1], type);
  }

  UINT32 changed = 0, outOfMtrrs = 0, refused = 0, badStatus = 0, refusalsWrote = 0, disagreements = 0;
  char why[160];
  UINT64 ticks = 0, slowest = 0;
  for (UINT32 step = 0; step < Steps; ++step) {
    const REQUEST q = RandomRequest(step);
    ReadRaw(before);
    const UINT64 t0 = Rdtsc();
    const EFI_STATUS status = DxeServices.SetMemorySpaceAttributes(q.Base, q.Length, q.Attributes);
    const UINT64 t1 = Rdtsc();
    ticks += t1 - t0;
    if (t1 - t0 > slowest) slowest = t1 - t0;
    ReadRaw(after);
    if (status == EFI_SUCCESS) {
      // A malformed request may succeed only where the whole range has the type already.
      if (!q.Valid && !SameRegisters(before, after) && badStatus++ == 0)
        Fail("mtrr-random-status", "seed %lu step %u: [0x%lx, +0x%lx) 0x%lx succeeded and changed the MTRRs", seed,
             step, q.Base, q.Length, q.Attributes);
      if (q.Type < 0) continue;
      if (!Expected.Assign(q.Base, q.Base + q.Length, q.Type)) Fatal("mtrr-random: expected map full");
      changed += SameRegisters(before, after) ? 0 : 1;
      if (!Agrees(after, why, sizeof why) && disagreements++ == 0)
        Fail("mtrr-random-effective-types", "seed %lu step %u: [0x%lx, +0x%lx) 0x%lx: %s", seed, step, q.Base,
             q.Length, q.Attributes, why);
      continue;
    }
    ++refused;
    if (status == EFI_OUT_OF_RESOURCES || status == EFI_BUFFER_TOO_SMALL) ++outOfMtrrs;
    const bool expectedRefusal = q.Valid ? (status == EFI_OUT_OF_RESOURCES || status == EFI_BUFFER_TOO_SMALL)
                                         : (status == EFI_UNSUPPORTED || status == EFI_INVALID_PARAMETER);
    if (!expectedRefusal && badStatus++ == 0)
      Fail("mtrr-random-status", "seed %lu step %u: [0x%lx, +0x%lx) 0x%lx gave %s", seed, step, q.Base, q.Length,
           q.Attributes, StatusName(status));
    if (!SameRegisters(before, after) && refusalsWrote++ == 0)
      Fail("mtrr-random-refusal-unchanged", "seed %lu step %u: [0x%lx, +0x%lx) 0x%lx was refused (%s) but changed "
           "the MTRRs", seed, step, q.Base, q.Length, q.Attributes, StatusName(status));
  }
  Note("seed %lu: %u requests, %u changed the MTRRs, %u refused (%u for want of MTRRs)", seed, Steps, changed, refused,
       outOfMtrrs);
  const UINT64 perMicrosecond = Machine.TscHz / 1000000 ? Machine.TscHz / 1000000 : 1;
  Note("SetMemorySpaceAttributes took %lu us on average, %lu us at most", ticks / Steps / perMicrosecond,
       slowest / perMicrosecond);
  Check(disagreements == 0, "mtrr-random-effective-types", "seed %lu: %u of %u successes disagree", seed,
        disagreements, Steps - refused);
  Check(refusalsWrote == 0, "mtrr-random-refusals-change-nothing", "seed %lu: %u refusals changed MTRRs", seed,
        refusalsWrote);
  Check(badStatus == 0, "mtrr-random-statuses", "seed %lu: %u unexpected statuses", seed, badStatus);
  Check(changed >= Steps / 10, "mtrr-random-enough-changes", "seed %lu: only %u of %u requests changed the MTRRs",
        seed, changed, Steps);
}

}  // namespace

TESTBED_SCENARIO("mtrr-random", "cpu-models", nullptr, Run);
