#include "support/topology.h"

#include "platform/cpuid_bits.h"
#include "support/processor_vendor.h"

namespace {

// Topology sub-leaves are numbered by an 8-bit level number, so a processor reports at most
// 256; the bound keeps a CPUID that never reports the terminating level from hanging the walk.
constexpr UINT32 TopologySubleafLimit = 256;

constexpr UINT32 LevelTypeInvalid = 0;
constexpr UINT32 LevelTypeCore = 2;
constexpr UINT32 LevelTypePackage = 6; // the last entry of LEVEL_SHIFTS

UINT32 LevelType(const CPUID_REGISTERS &r) { return (r.Ecx >> 8) & 0xFF; }
UINT32 LevelShift(const CPUID_REGISTERS &r) { return r.Eax & 0x1F; }

// Number of bits needed to hold x: 0 for 0, else the index of the highest set bit plus 1.
UINT32 BitWidth(UINT32 x) { return x == 0 ? 0 : 32 - static_cast<UINT32>(__builtin_clz(x)); }

// The processor's shift instructions take the count modulo 32; the APIC ID fields are formed
// the same way, so a width of 32 gives an empty mask rather than undefined behaviour.
UINT32 ShiftRight(UINT32 x, UINT32 count) { return x >> (count & 31); }
UINT32 FieldMask(UINT32 width) { return (1U << (width & 31)) - 1; }

void Store(UINT32 *Output, UINT32 Value) {
  if (Output != nullptr) *Output = Value;
}

} // namespace

LOCATION_WIDTHS LocationWidths(const CPUID_SOURCE &Cpuid) {
  const UINT32 maxBasic = Cpuid(CPUID_VENDOR_AND_MAX_LEAF).Eax;
  const UINT32 maxExtended = Cpuid(CPUID_EXTENDED_FUNCTION).Eax;
  LOCATION_WIDTHS widths = {};

  if (maxBasic >= CPUID_TOPOLOGY) {
    const CPUID_REGISTERS smt = Cpuid(CPUID_TOPOLOGY, 0);
    if (smt.Ebx != 0) {
      widths.ThreadBits = LevelShift(smt);
      for (UINT32 subleaf = 1; subleaf < TopologySubleafLimit; ++subleaf) {
        const CPUID_REGISTERS level = Cpuid(CPUID_TOPOLOGY, subleaf);
        const UINT32 type = LevelType(level);
        if (type == LevelTypeInvalid) break;
        if (type == LevelTypeCore) {
          widths.CoreBits = LevelShift(level) - widths.ThreadBits;
          break;
        }
      }
      return widths;
    }
  }

  // Legacy counts: L logical processors per package, K cores per package.
  UINT32 logical = (Cpuid(CPUID_VERSION_INFO).Ebx >> 16) & 0xFF;
  UINT32 cores = 1;
  if (VendorIsAuthenticAmd(Cpuid)) {
    if (maxExtended >= CPUID_AMD_TOPOLOGY && (Cpuid(CPUID_EXTENDED_CPU_SIG).Ecx & CPUID_80000001_ECX_TOPOEXT) != 0) {
      const UINT32 coreIdSize = (Cpuid(CPUID_CAPACITY_PARAMETERS).Ecx >> 12) & 0xF;
      const UINT32 threadsPerCore = ((Cpuid(CPUID_AMD_TOPOLOGY).Ebx >> 8) & 0xFF) + 1;
      logical = 1U << coreIdSize;
      cores = logical / threadsPerCore;
      // More threads per core than the core-ID field can number leaves no whole core: the
      // whole field is then taken as the thread number of a single core.
      if (cores == 0) cores = 1;
    }
  } else if (maxBasic >= CPUID_CACHE_PARAMETERS) {
    const UINT32 eax = Cpuid(CPUID_CACHE_PARAMETERS, 0).Eax;
    if (eax != 0) cores = ((eax >> 14) & 0xFFF) + 1;
  }
  widths.ThreadBits = BitWidth(logical / cores - 1);
  widths.CoreBits = BitWidth(cores - 1);
  return widths;
}

LEVEL_SHIFTS ExtendedLevelShifts(const CPUID_SOURCE &Cpuid) {
  LEVEL_SHIFTS s = {};
  for (UINT32 subleaf = 0; subleaf < TopologySubleafLimit; ++subleaf) {
    const CPUID_REGISTERS level = Cpuid(CPUID_TOPOLOGY_V2, subleaf);
    const UINT32 type = LevelType(level);
    if (type == LevelTypeInvalid) break;
    if (type <= LevelTypePackage) s.Shift[type] = LevelShift(level);
  }
  for (UINT32 type = LevelTypeCore; type <= LevelTypePackage; ++type) {
    if (s.Shift[type] == 0) s.Shift[type] = s.Shift[type - 1];
  }
  s.Shift[LevelTypePackage] = 32;
  return s;
}

void ApicIdToLocation(const CPUID_SOURCE &Cpuid, UINT32 ApicId, UINT32 *Package, UINT32 *Core, UINT32 *Thread) {
  if ((Cpuid(CPUID_VERSION_INFO).Edx & CPUID_1_EDX_HTT) == 0) {
    Store(Package, 0);
    Store(Core, 0);
    Store(Thread, 0);
    return;
  }
  const LOCATION_WIDTHS w = LocationWidths(Cpuid);
  Store(Thread, ApicId & FieldMask(w.ThreadBits));
  Store(Core, ShiftRight(ApicId, w.ThreadBits) & FieldMask(w.CoreBits));
  Store(Package, ShiftRight(ApicId, w.ThreadBits + w.CoreBits));
}

void ApicIdToExtendedLocation(const CPUID_SOURCE &Cpuid, UINT32 ApicId, UINT32 *Package, UINT32 *Die, UINT32 *Tile,
                              UINT32 *Module, UINT32 *Core, UINT32 *Thread) {
  if (Cpuid(CPUID_VENDOR_AND_MAX_LEAF).Eax < CPUID_TOPOLOGY_V2) {
    Store(Die, 0);
    Store(Tile, 0);
    Store(Module, 0);
    ApicIdToLocation(Cpuid, ApicId, Package, Core, Thread);
    return;
  }
  const LEVEL_SHIFTS s = ExtendedLevelShifts(Cpuid);
  // Field of level type y: the bits from Shift[y - 1] up to Shift[y].
  auto field = [&](UINT32 y) {
    return ShiftRight(ApicId, s.Shift[y - 1]) & FieldMask(s.Shift[y] - s.Shift[y - 1]);
  };
  Store(Thread, field(1));
  Store(Core, field(2));
  Store(Module, field(3));
  Store(Tile, field(4));
  Store(Die, field(5));
  Store(Package, field(6));
}

void ApicIdToLocation(UINT32 ApicId, UINT32 *Package, UINT32 *Core, UINT32 *Thread) {
  ApicIdToLocation(ProcessorCpuid(), ApicId, Package, Core, Thread);
}

void ApicIdToExtendedLocation(UINT32 ApicId, UINT32 *Package, UINT32 *Die, UINT32 *Tile, UINT32 *Module,
                              UINT32 *Core, UINT32 *Thread) {
  ApicIdToExtendedLocation(ProcessorCpuid(), ApicId, Package, Die, Tile, Module, Core, Thread);
}
