#include "mtrr/mtrr_set_range.h"

#include "mtrr/mtrr_planner.h"
#include "mtrr/mtrr_registers.h"
#include "mtrr/mtrr_support.h"
#include "mtrr/mtrr_update.h"
#include "mtrr/range_map.h"
#include "platform/cpu.h"
#include "platform/msr_index.h"

static bool IsMemoryType(UINT8 Type) { return Type == UC || Type == WC || Type == WT || Type == WP || Type == WB; }

// What one call will write: new contents of the variable slots and byte masks of the fixed
// MTRRs. Everything is on the stack of the call; nothing is allocated.
struct MTRR_CHANGE {
  UINT32 VariableCount;
  bool VariablePlanned;
  CACHE_RANGE Slots[VariableMtrrLimit];
  bool SlotChanged[VariableMtrrLimit];
  UINT64 FixedClear[FixedRangeCount];
  UINT64 FixedSet[FixedRangeCount];
};

// Keeps every slot whose MTRR is planned again, empties the others, and puts the rest of the
// plan into the lowest empty slots.
static void AssignSlots(MTRR_CHANGE *Change, CACHE_RANGE *Planned, UINT32 PlannedCount) {
  for (UINT32 j = 0; j < Change->VariableCount; ++j) {
    CACHE_RANGE &slot = Change->Slots[j];
    if (slot.Length == 0) continue;
    bool kept = false;
    for (UINT32 k = 0; k < PlannedCount && !kept; ++k) {
      if (Planned[k].Length != 0 && Planned[k].Base == slot.Base && Planned[k].Length == slot.Length &&
          Planned[k].Type == slot.Type) {
        Planned[k].Length = 0; // placed: it may match one slot only
        kept = true;
      }
    }
    if (!kept) {
      slot = CACHE_RANGE{};
      Change->SlotChanged[j] = true;
    }
  }
  for (UINT32 k = 0; k < PlannedCount; ++k) {
    if (Planned[k].Length == 0) continue;
    for (UINT32 j = 0; j < Change->VariableCount; ++j) {
      if (Change->Slots[j].Length == 0) {
        Change->Slots[j] = Planned[k];
        Change->SlotChanged[j] = true;
        break;
      }
    }
  }
}

// The variable MTRRs for the map the registers give, with [Base, End) of Type written into it.
static EFI_STATUS PlanVariablePart(UINT64 Base, UINT64 End, UINT8 Type, const ADDRESS_MASKS &Masks,
                                   MTRR_CHANGE *Change) {
  VARIABLE_MTRR_PAIR pairs[VariableMtrrLimit];
  ReadVariableMtrrPairs(Change->VariableCount, pairs);
  DecodeVariableMtrrs(pairs, Change->VariableCount, Masks.PhysicalLimitMask, Masks.PhysicalPageMask, Change->Slots);

  const UINT8 defaultType = static_cast<UINT8>(ReadMsr(IA32_MTRR_DEF_TYPE) & IA32_MTRR_DEF_TYPE_TYPE_MASK);
  CACHE_RANGE map[MtrrRangeMapCapacity];
  UINT64 count = 1;
  map[0] = {0, Masks.PhysicalLimitMask + 1, defaultType};
  // At most 32 MTRRs always fit 66 entries; the statuses are not needed.
  OverlayVariableMtrrs(Change->Slots, Change->VariableCount, map, MtrrRangeMapCapacity, &count);
  // The fixed MTRRs decide below 1 MiB; UC there lets the planner cover it with the rest.
  SetTypeInRangeMap(map, MtrrRangeMapCapacity, &count, 0, FixedRangeLimit, UC);

  const UINT64 base = Base < FixedRangeLimit ? FixedRangeLimit : Base;
  EFI_STATUS status = SetTypeInRangeMap(map, MtrrRangeMapCapacity, &count, base, End - base, Type);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS; // the variable MTRRs give the type already
  if (EFI_ERROR(status)) return status;

  alignas(8) UINT8 scratch[MtrrPlanScratchSize];
  UINT64 scratchSize = sizeof scratch;
  CACHE_RANGE planned[VariableMtrrLimit];
  UINT32 plannedCount = 0;
  status = PlanVariableMtrrs(defaultType, 1ULL << HighestSetBit(Masks.PhysicalLimitMask), map, count, scratch,
                             &scratchSize, planned, Change->VariableCount - 1, &plannedCount);
  if (EFI_ERROR(status)) return status;

  // The fixed MTRRs already give [0, 1 MiB) its types, so its MTRR is not needed.
  for (UINT32 k = 0; k < plannedCount; ++k) {
    if (planned[k].Base == 0 && planned[k].Length == FixedRangeLimit) {
      for (UINT32 m = k; m + 1 < plannedCount; ++m) planned[m] = planned[m + 1];
      --plannedCount;
      break;
    }
  }
  // The last two variable MTRRs are left to the operating system. With VCNT 1 the planner's
  // capacity of 0 has refused any MTRR already.
  if (plannedCount > Change->VariableCount - 2) return EFI_OUT_OF_RESOURCES;

  AssignSlots(Change, planned, plannedCount);
  Change->VariablePlanned = true;
  return EFI_SUCCESS;
}

// The fixed-range bytes [Base, Base + Length) covers below 1 MiB.
static EFI_STATUS PlanFixedPart(UINT64 Base, UINT64 Length, UINT8 Type, MTRR_CHANGE *Change) {
  UINT32 row = 0;
  while (Base < FixedRangeLimit && Length > 0) {
    while (row < FixedRangeCount &&
           !(FixedRangeTable[row].Base <= Base && Base < FixedRangeTable[row].Base + 8ULL * FixedRangeTable[row].UnitSize)) {
      ++row;
    }
    if (row == FixedRangeCount) return EFI_UNSUPPORTED;
    const UINT64 unit = FixedRangeTable[row].UnitSize;
    const UINT64 offset = Base - FixedRangeTable[row].Base;
    if (offset % unit != 0) return EFI_UNSUPPORTED;
    const UINT64 first = offset / unit;
    UINT64 bytes, consumed;
    if (Length >= (8 - first) * unit) {
      bytes = 8 - first;
      consumed = bytes * unit;
    } else {
      if (Length % unit != 0) return EFI_UNSUPPORTED;
      bytes = Length / unit;
      consumed = Length;
    }
    const UINT64 mask = (bytes == 8 ? ~0ULL : ((1ULL << (8 * bytes)) - 1)) << (8 * first);
    Change->FixedClear[row] |= mask;
    Change->FixedSet[row] = (Change->FixedSet[row] & ~mask) | (0x0101010101010101ULL * Type & mask);
    Base += consumed;
    Length -= consumed;
    ++row;
  }
  return EFI_SUCCESS;
}

// Writes what changes; the bracket opens before the first write and only if there is one.
static bool WriteChanges(const MTRR_CHANGE &Change, UINT64 PhysicalPageMask) {
  MTRR_UPDATE_STATE state;
  bool opened = false;
  for (UINT32 row = 0; row < FixedRangeCount; ++row) {
    if (Change.FixedClear[row] == 0) continue;
    const UINT64 old = ReadMsr(FixedRangeTable[row].Msr);
    const UINT64 value = (old & ~Change.FixedClear[row]) | Change.FixedSet[row];
    if (value == old) continue;
    if (!opened) BeginMtrrUpdate(&state);
    opened = true;
    WriteMsr(FixedRangeTable[row].Msr, value);
  }
  if (Change.VariablePlanned) {
    for (UINT32 j = 0; j < Change.VariableCount; ++j) {
      if (!Change.SlotChanged[j]) continue;
      if (!opened) BeginMtrrUpdate(&state);
      opened = true;
      const VARIABLE_MTRR_PAIR pair = EncodeVariableMtrr(Change.Slots[j], PhysicalPageMask);
      WriteMsr(IA32_MTRR_PHYSBASE0 + 2 * j, pair.PhysBase);
      WriteMsr(IA32_MTRR_PHYSMASK0 + 2 * j, pair.PhysMask);
    }
  }
  if (opened) {
    WriteMsr(IA32_MTRR_DEF_TYPE, ReadMsr(IA32_MTRR_DEF_TYPE) | IA32_MTRR_DEF_TYPE_FE | IA32_MTRR_DEF_TYPE_E);
    EndMtrrUpdate(&state);
  }
  return opened;
}

EFI_STATUS MtrrSetRangeType(UINT64 Base, UINT64 Length, UINT8 Type, bool *Changed) {
  if (Changed != nullptr) *Changed = false;
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  const ADDRESS_MASKS masks = ComputeAddressMasks();
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if ((Base & ~masks.PhysicalPageMask) != 0) return EFI_UNSUPPORTED;
  // An end past 2^64 would wrap to a small address that passes the test below.
  if (Length > ~Base) return EFI_UNSUPPORTED;
  const UINT64 end = Base + Length;
  if ((end & ~masks.PhysicalPageMask) != 0 && end != masks.PhysicalLimitMask + 1) return EFI_UNSUPPORTED;
  if (!IsMemoryType(Type)) return EFI_INVALID_PARAMETER;

  MTRR_CHANGE change;
  change.VariableCount = VariableMtrrCount();
  change.VariablePlanned = false;
  for (UINT32 j = 0; j < VariableMtrrLimit; ++j) change.SlotChanged[j] = false;
  for (UINT32 row = 0; row < FixedRangeCount; ++row) change.FixedClear[row] = change.FixedSet[row] = 0;

  if (end > FixedRangeLimit) {
    const EFI_STATUS status = PlanVariablePart(Base, end, Type, masks, &change);
    if (EFI_ERROR(status)) return status;
  }
  if (Base < FixedRangeLimit) {
    const EFI_STATUS status = PlanFixedPart(Base, Length, Type, &change);
    if (EFI_ERROR(status)) return status;
  }
  const bool wrote = WriteChanges(change, masks.PhysicalPageMask);
  if (Changed != nullptr) *Changed = wrote;
  return EFI_SUCCESS;
}
