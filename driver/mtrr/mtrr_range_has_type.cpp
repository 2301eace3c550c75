// Whether a whole range already has one memory type: the fixed-range bytes it covers below
// 1 MiB, and the effective map of the variable MTRRs above (or everywhere when the fixed
// ranges are disabled).
#include "mtrr/mtrr_registers.h"
#include "mtrr/mtrr_set_range.h"
#include "mtrr/range_map.h"
#include "platform/cpu.h"
#include "platform/msr_index.h"

bool MtrrRangeHasType(UINT64 Base, UINT64 Length, UINT8 Type) {
  if (Length == 0 || Length > ~Base) return false;
  UINT64 end = Base + Length;
  const UINT64 defType = ReadMsr(IA32_MTRR_DEF_TYPE);
  if ((defType & IA32_MTRR_DEF_TYPE_E) == 0) return Type == UC;
  const ADDRESS_MASKS masks = ComputeAddressMasks();
  if (end > masks.PhysicalLimitMask + 1) return false;

  if (Base < FixedRangeLimit && (defType & IA32_MTRR_DEF_TYPE_FE) != 0) {
    for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) {
      const UINT64 value = ReadMsr(row.Msr);
      for (UINT32 k = 0; k < 8; ++k) {
        const UINT64 from = row.Base + static_cast<UINT64>(k) * row.UnitSize;
        if (from + row.UnitSize <= Base || from >= end) continue;
        if (static_cast<UINT8>(value >> (8 * k)) != Type) return false;
      }
    }
    if (end <= FixedRangeLimit) return true;
    Base = FixedRangeLimit;
  }

  const UINT32 count = VariableMtrrCount();
  VARIABLE_MTRR_PAIR pairs[VariableMtrrLimit];
  ReadVariableMtrrPairs(count, pairs);
  CACHE_RANGE mtrrs[VariableMtrrLimit];
  DecodeVariableMtrrs(pairs, count, masks.PhysicalLimitMask, masks.PhysicalPageMask, mtrrs);
  CACHE_RANGE map[MtrrRangeMapCapacity];
  UINT64 entries = 1;
  map[0] = {0, masks.PhysicalLimitMask + 1, static_cast<UINT32>(defType & IA32_MTRR_DEF_TYPE_TYPE_MASK)};
  // At most 32 MTRRs always fit the map.
  OverlayVariableMtrrs(mtrrs, count, map, MtrrRangeMapCapacity, &entries);
  for (UINT64 i = 0; i < entries; ++i) {
    if (map[i].Base + map[i].Length <= Base || map[i].Base >= end) continue;
    if (map[i].Type != Type) return false;
  }
  return true;
}
