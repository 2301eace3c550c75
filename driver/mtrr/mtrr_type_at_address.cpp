// The memory type the processor gives one address (Intel SDM vol. 3A, 12.11.4.1 for the
// precedence of overlapping variable MTRRs).
#include "mtrr/mtrr_registers.h"
#include "platform/cpu.h"
#include "platform/msr_index.h"

UINT8 MtrrTypeAtAddress(UINT64 Address) {
  const UINT64 defType = ReadMsr(IA32_MTRR_DEF_TYPE);
  if ((defType & IA32_MTRR_DEF_TYPE_E) == 0) return UC;

  if (Address < FixedRangeLimit && (defType & IA32_MTRR_DEF_TYPE_FE) != 0) {
    for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) {
      if (Address >= row.Base && Address < row.Base + 8ULL * row.UnitSize) {
        const UINT64 k = (Address - row.Base) / row.UnitSize;
        // The cast keeps only byte k. Address 0x84000 lies in the row at 0x80000 with 0x4000-byte
        // units, so k is 1 and bits 15:8 are returned; the variable MTRRs are not consulted.
        return static_cast<UINT8>(ReadMsr(row.Msr) >> (8 * k));
      }
    }
  }

  const UINT32 count = VariableMtrrCount();
  VARIABLE_MTRR_PAIR pairs[VariableMtrrLimit];
  ReadVariableMtrrPairs(count, pairs);
  const ADDRESS_MASKS masks = ComputeAddressMasks();
  CACHE_RANGE ranges[VariableMtrrLimit];
  DecodeVariableMtrrs(pairs, count, masks.PhysicalLimitMask, masks.PhysicalPageMask, ranges);

  // A separate marker is needed because UC is 0 and a valid result.
  UINT8 result = CacheTypeNone;
  for (UINT32 n = 0; n < count; ++n) {
    const CACHE_RANGE &r = ranges[n];
    // Subtracting the base first avoids computing Base + Length, which could overflow.
    if (r.Length == 0 || Address < r.Base || Address - r.Base >= r.Length) continue;
    const UINT8 type = static_cast<UINT8>(r.Type);
    if (result == CacheTypeNone || result == type) {
      result = type;
    } else if (result == UC) {
      // UC wins over every other type.
    } else if (result == WT && type == WB) {
      // WT wins over WB.
    } else {
      // Reached when UC meets another type, when WT follows WB, or for an overlap such as WB with
      // WC, where the higher-numbered pair decides.
      result = type;
    }
  }
  return result == CacheTypeNone ? static_cast<UINT8>(defType & IA32_MTRR_DEF_TYPE_TYPE_MASK) : result;
}
