// The GCD cache attributes from the BSP's MTRRs: the default type everywhere, then the
// variable MTRRs in the order that gives the processor's precedence, then the fixed ranges.
// Every SetMemorySpaceAttributes call comes back to SetMemoryAttributes, which the caller has
// made a no-op for the refresh.
#include "mtrr/gcd_cache_sync.h"

#include "mtrr/mtrr_registers.h"
#include "mtrr/mtrr_support.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/msr_index.h"

UINT64 CacheTypeToEfiAttribute(UINT32 Type) {
  switch (Type & 0xFF) {
  case UC:
    return EFI_MEMORY_UC;
  case WC:
    return EFI_MEMORY_WC;
  case WT:
    return EFI_MEMORY_WT;
  case WP:
    return EFI_MEMORY_WP;
  case WB:
    return EFI_MEMORY_WB;
  default:
    return 0;
  }
}

static bool Contains(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &Descriptor, UINT64 Address) {
  return Address >= Descriptor.BaseAddress && Address - Descriptor.BaseAddress < Descriptor.Length;
}

// The descriptor keeps its other attribute bits; a cache attribute it is not capable of is
// dropped, leaving no cache attribute at all.
static void WriteCacheAttribute(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &Descriptor, UINT64 Base, UINT64 Length,
                                UINT64 Attribute) {
  // Ignored on purpose: a descriptor the GCD refuses keeps what it had, and the refresh goes on.
  Firmware.DxeServices->SetMemorySpaceAttributes(
      Base, Length, (Descriptor.Capabilities & Attribute) | (Descriptor.Attributes & ~GcdCacheAttributeMask));
}

EFI_STATUS SetGcdCacheAttribute(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map, UINTN Count, UINT64 Base, UINT64 Length,
                                UINT64 Attribute) {
  const UINT64 last = Base + Length - 1;
  UINTN startIndex = 0, endIndex = Count;
  for (UINTN i = 0; i < Count; ++i) {
    if (Contains(Map[i], Base)) startIndex = i;
    if (Contains(Map[i], last)) {
      endIndex = i;
      break;
    }
  }
  if (endIndex == Count) return EFI_NOT_FOUND;
  for (UINTN i = startIndex; i <= endIndex; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = Map[i];
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    const UINT64 from = Base > d.BaseAddress ? Base : d.BaseAddress;
    const UINT64 to = last < d.BaseAddress + d.Length - 1 ? last : d.BaseAddress + d.Length - 1;
    WriteCacheAttribute(d, from, to - from + 1, Attribute);
  }
  return EFI_SUCCESS;
}

namespace {
struct VARIABLE_MTRR_RECORD {
  UINT64 Base;
  UINT64 Length;
  UINT64 Type;
  bool Valid;
};
} // namespace

void SyncGcdFromMtrrs() {
  // The last two variable MTRRs belong to the operating system and say nothing about the
  // firmware's map.
  const UINT32 count = VariableMtrrCount();
  const UINT32 share = count >= 2 ? count - 2 : 0;
  const ADDRESS_MASKS masks = ComputeAddressMasks();

  VARIABLE_MTRR_PAIR pairs[VariableMtrrLimit];
  ReadVariableMtrrPairs(count, pairs);
  VARIABLE_MTRR_RECORD records[VariableMtrrLimit];
  for (UINT32 n = 0; n < share; ++n) {
    records[n].Valid = (pairs[n].PhysMask & IA32_MTRR_PHYSMASK_VALID) != 0;
    records[n].Base = pairs[n].PhysBase & masks.PhysicalPageMask;
    records[n].Length = (~(pairs[n].PhysMask & masks.PhysicalPageMask) & masks.PhysicalLimitMask) + 1;
    records[n].Type = pairs[n].PhysBase & 0xFF;
  }

  UINTN mapCount = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  // Without a map there is nothing to refresh.
  if (EFI_ERROR(Firmware.DxeServices->GetMemorySpaceMap(&mapCount, &map)) || map == nullptr) return;

  // With the MTRRs disabled every address is UC, whatever the registers hold; with the fixed
  // ranges disabled the variable MTRRs decide below 1 MiB too.
  const UINT64 defType = ReadMsr(IA32_MTRR_DEF_TYPE);
  const bool enabled = (defType & IA32_MTRR_DEF_TYPE_E) != 0;
  const bool fixedEnabled = enabled && (defType & IA32_MTRR_DEF_TYPE_FE) != 0;
  const UINT64 defaultAttribute =
      enabled ? CacheTypeToEfiAttribute(static_cast<UINT32>(defType & IA32_MTRR_DEF_TYPE_TYPE_MASK)) : EFI_MEMORY_UC;
  for (UINTN i = 0; i < mapCount; ++i) {
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    WriteCacheAttribute(map[i], map[i].BaseAddress, map[i].Length, defaultAttribute);
  }
  if (!enabled) {
    PoolFree(map);
    return;
  }

  // WB first, then WC, WT and WP (the higher slot last), UC last: UC wins over everything and
  // the other types over WB. The statuses of SetGcdCacheAttribute are not needed.
  for (int pass = 0; pass < 3; ++pass) {
    for (UINT32 n = 0; n < share; ++n) {
      const VARIABLE_MTRR_RECORD &r = records[n];
      if (!r.Valid) continue;
      const bool inPass = pass == 0 ? r.Type == WB : pass == 1 ? r.Type != WB && r.Type != UC : r.Type == UC;
      if (inPass) SetGcdCacheAttribute(map, mapCount, r.Base, r.Length, CacheTypeToEfiAttribute(static_cast<UINT32>(r.Type)));
    }
  }

  if (!fixedEnabled) {
    PoolFree(map);
    return;
  }
  // The 88 fixed sub-ranges in address order, applied as runs of one attribute.
  UINT64 runStart = 0, runLength = 0, runAttribute = 0;
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) {
    const UINT64 value = ReadMsr(row.Msr);
    for (UINT32 k = 0; k < 8; ++k) {
      const UINT64 attribute = CacheTypeToEfiAttribute(static_cast<UINT32>((value >> (8 * k)) & 0xFF));
      const UINT64 base = row.Base + static_cast<UINT64>(k) * row.UnitSize;
      if (runLength != 0 && attribute != runAttribute) {
        SetGcdCacheAttribute(map, mapCount, runStart, runLength, runAttribute);
        runStart = base;
        runLength = 0;
      }
      runAttribute = attribute;
      runLength += row.UnitSize;
    }
  }
  SetGcdCacheAttribute(map, mapCount, runStart, runLength, runAttribute);

  PoolFree(map);
}
