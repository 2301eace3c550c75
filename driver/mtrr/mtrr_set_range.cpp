#include "mtrr/mtrr_set_range.h"

#include "mtrr/mtrr_planner.h"
#include "mtrr/mtrr_registers.h"
#include "mtrr/mtrr_support.h"
#include "mtrr/mtrr_update.h"
#include "mtrr/range_map.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/msr_index.h"

static bool IsMemoryType(UINT8 Type) { return Type == UC || Type == WC || Type == WT || Type == WP || Type == WB; }

// What one call will write: new contents of the variable slots and byte masks of the fixed
// MTRRs. Everything is on the stack of the call; nothing is allocated.
struct MTRR_CHANGE {
  UINT32 VariableCount;
  bool VariablePlanned;
  // What the hand-off left in force. With IA32_MTRR_DEF_TYPE.E clear every address is UC and
  // the pairs are stale: the plan starts from an all-UC map, every slot and fixed row is
  // written, and the default type becomes UC. With FE clear the first MiB follows the variable
  // MTRRs: its fixed bytes are filled from them before FE is set (FixedRewrite), or, when a
  // fixed sub-range holds more than one type, the first MiB stays in the variable plan and FE
  // stays clear (VariableOnly).
  bool MtrrsWereOff;
  bool SlotsRead;
  bool FixedRewrite;
  bool VariableOnly;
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

// The map of the types the variable MTRRs and the default type give, over the whole space.
static void BuildVariableMap(const MTRR_CHANGE &Change, UINT8 DefaultType, const ADDRESS_MASKS &Masks,
                             CACHE_RANGE *Map, UINT64 *Count) {
  *Count = 1;
  Map[0] = {0, Masks.PhysicalLimitMask + 1, DefaultType};
  // At most 32 MTRRs always fit 66 entries; the statuses are not needed.
  OverlayVariableMtrrs(Change.Slots, Change.VariableCount, Map, MtrrRangeMapCapacity, Count);
}

static UINT8 DefaultTypeInForce(const MTRR_CHANGE &Change) {
  return Change.MtrrsWereOff ? static_cast<UINT8>(UC)
                             : static_cast<UINT8>(ReadMsr(IA32_MTRR_DEF_TYPE) & IA32_MTRR_DEF_TYPE_TYPE_MASK);
}

// The registers' variable MTRRs into the slots (none in force while the MTRRs are off).
static void ReadSlots(const ADDRESS_MASKS &Masks, MTRR_CHANGE *Change) {
  if (Change->MtrrsWereOff || Change->SlotsRead) return;
  Change->SlotsRead = true;
  VARIABLE_MTRR_PAIR pairs[VariableMtrrLimit];
  ReadVariableMtrrPairs(Change->VariableCount, pairs);
  DecodeVariableMtrrs(pairs, Change->VariableCount, Masks.PhysicalLimitMask, Masks.PhysicalPageMask, Change->Slots);
}

// The type the slots and the default type give Address, by the processor's precedence.
static UINT32 VariableTypeAt(const MTRR_CHANGE &Change, UINT32 DefaultType, UINT64 Address) {
  UINT32 result = CacheTypeNone;
  for (UINT32 n = 0; n < Change.VariableCount; ++n) {
    const CACHE_RANGE &r = Change.Slots[n];
    if (r.Length == 0 || Address < r.Base || Address - r.Base >= r.Length) continue;
    if (result == UC || (result == WT && r.Type == WB)) continue; // UC over all, WT over WB
    // Otherwise the new type: the first one, UC, WT over WB, or (an undefined overlap) the
    // later slot, as the range map takes it.
    result = r.Type;
  }
  return result == CacheTypeNone ? DefaultType : result;
}

// With FE clear: the fixed bytes that give [0, 1 MiB) the types the variable MTRRs give it now,
// as a full rewrite of every row; false when a variable MTRR starts or ends inside a fixed
// sub-range, whose two parts may then differ.
static bool FixedBytesFromVariableMtrrs(UINT32 DefaultType, MTRR_CHANGE *Change) {
  for (UINT32 n = 0; n < Change->VariableCount; ++n) {
    const CACHE_RANGE &r = Change->Slots[n];
    if (r.Length == 0) continue;
    const UINT64 edges[2] = {r.Base, r.Base + r.Length};
    for (const UINT64 edge : edges) {
      if (edge >= FixedRangeLimit) continue;
      for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) {
        if (edge > row.Base && edge < row.Base + 8ULL * row.UnitSize && (edge - row.Base) % row.UnitSize != 0) {
          return false;
        }
      }
    }
  }
  for (UINT32 row = 0; row < FixedRangeCount; ++row) {
    UINT64 value = 0;
    for (UINT32 k = 0; k < 8; ++k) {
      const UINT64 from = FixedRangeTable[row].Base + static_cast<UINT64>(k) * FixedRangeTable[row].UnitSize;
      value |= static_cast<UINT64>(VariableTypeAt(*Change, DefaultType, from) & 0xFF) << (8 * k);
    }
    Change->FixedClear[row] = ~0ULL;
    Change->FixedSet[row] = value;
  }
  return true;
}

// Runs the planner, with a scratch from the boot-services pool when the block needs more than
// the one on the stack. The map is consumed by each attempt, so it is rebuilt for the second.
static EFI_STATUS RunPlanner(const MTRR_CHANGE &Change, UINT8 DefaultType, UINT64 Base, UINT64 End, UINT8 Type,
                             const ADDRESS_MASKS &Masks, CACHE_RANGE *Planned, UINT32 *PlannedCount) {
  CACHE_RANGE map[MtrrRangeMapCapacity];
  UINT64 count = 0;
  auto build = [&]() -> EFI_STATUS {
    BuildVariableMap(Change, DefaultType, Masks, map, &count);
    // With FE set the fixed MTRRs decide below 1 MiB; UC there lets the planner cover it with
    // the rest.
    if (!Change.VariableOnly) SetTypeInRangeMap(map, MtrrRangeMapCapacity, &count, 0, FixedRangeLimit, UC);
    return SetTypeInRangeMap(map, MtrrRangeMapCapacity, &count, Base, End - Base, Type);
  };
  EFI_STATUS status = build();
  if (EFI_ERROR(status) || status == EFI_ALREADY_STARTED) return status;

  alignas(8) UINT8 scratch[MtrrPlanScratchSize];
  UINT64 scratchSize = sizeof scratch;
  const UINT64 alignment0 = 1ULL << HighestSetBit(Masks.PhysicalLimitMask);
  status = PlanVariableMtrrs(DefaultType, alignment0, map, count, scratch, &scratchSize, Planned,
                             Change.VariableCount - 1, PlannedCount);
  if (status != EFI_BUFFER_TOO_SMALL || Firmware.BootServices == nullptr) return status;
  VOID *larger = PoolAlloc(scratchSize);
  if (larger == nullptr) return EFI_OUT_OF_RESOURCES;
  build();
  *PlannedCount = 0;
  status = PlanVariableMtrrs(DefaultType, alignment0, map, count, larger, &scratchSize, Planned,
                             Change.VariableCount - 1, PlannedCount);
  PoolFree(larger);
  return status;
}

// The variable MTRRs for the map in force, with [Base, End) of Type written into it.
static EFI_STATUS PlanVariablePart(UINT64 Base, UINT64 End, UINT8 Type, const ADDRESS_MASKS &Masks,
                                   MTRR_CHANGE *Change) {
  ReadSlots(Masks, Change);
  const UINT8 defaultType = DefaultTypeInForce(*Change);
  const UINT64 base = Base < FixedRangeLimit && !Change->VariableOnly ? FixedRangeLimit : Base;
  CACHE_RANGE planned[VariableMtrrLimit];
  UINT32 plannedCount = 0;
  const EFI_STATUS status = RunPlanner(*Change, defaultType, base, End, Type, Masks, planned, &plannedCount);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS; // the variable MTRRs give the type already
  if (EFI_ERROR(status)) return status;

  // The fixed MTRRs already give [0, 1 MiB) its types, so its MTRR is not needed.
  for (UINT32 k = 0; k < plannedCount && !Change->VariableOnly; ++k) {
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
    // An unchanged row may be skipped only when the fixed MTRRs are in force already.
    if (value == old && !Change.FixedRewrite) continue;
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
    UINT64 defType = ReadMsr(IA32_MTRR_DEF_TYPE) | IA32_MTRR_DEF_TYPE_E;
    if (!Change.VariableOnly) defType |= IA32_MTRR_DEF_TYPE_FE;
    if (Change.MtrrsWereOff) defType &= ~static_cast<UINT64>(0xFF); // planned over a UC default
    WriteMsr(IA32_MTRR_DEF_TYPE, defType);
    EndMtrrUpdate(&state);
  }
  return opened;
}

// The whole request, the writes made only when Write is set.
static EFI_STATUS PlanOrSetRangeType(UINT64 Base, UINT64 Length, UINT8 Type, bool *Changed, bool Write) {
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
  for (UINT32 j = 0; j < VariableMtrrLimit; ++j) {
    change.SlotChanged[j] = false;
    change.Slots[j] = CACHE_RANGE{};
  }
  for (UINT32 row = 0; row < FixedRangeCount; ++row) change.FixedClear[row] = change.FixedSet[row] = 0;
  const UINT64 defType = ReadMsr(IA32_MTRR_DEF_TYPE);
  change.MtrrsWereOff = (defType & IA32_MTRR_DEF_TYPE_E) == 0;
  change.FixedRewrite = change.MtrrsWereOff || (defType & IA32_MTRR_DEF_TYPE_FE) == 0;
  change.VariableOnly = false;
  change.SlotsRead = false;
  // With the MTRRs off everything is UC already; below 1 MiB the sub-range rules still hold.
  if (change.MtrrsWereOff && Type == UC) {
    return Base < FixedRangeLimit ? PlanFixedPart(Base, Length, Type, &change) : EFI_SUCCESS;
  }
  if (change.MtrrsWereOff) {
    // Every stale pair is cleared unless the plan keeps a slot; the fixed bytes start UC.
    for (UINT32 j = 0; j < change.VariableCount; ++j) change.SlotChanged[j] = true;
    change.VariablePlanned = true;
    for (UINT32 row = 0; row < FixedRangeCount; ++row) change.FixedClear[row] = ~0ULL;
  } else if (change.FixedRewrite) {
    ReadSlots(masks, &change);
    if (!FixedBytesFromVariableMtrrs(DefaultTypeInForce(change), &change)) {
      change.FixedRewrite = false;
      change.VariableOnly = true;
      for (UINT32 row = 0; row < FixedRangeCount; ++row) change.FixedClear[row] = change.FixedSet[row] = 0;
    }
  }

  if (change.VariableOnly) {
    // Below 1 MiB the same sub-range boundaries hold as with FE set: the bytes are planned for
    // the check only.
    EFI_STATUS status = Base < FixedRangeLimit ? PlanFixedPart(Base, Length, Type, &change) : EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    for (UINT32 row = 0; row < FixedRangeCount; ++row) change.FixedClear[row] = change.FixedSet[row] = 0;
    status = PlanVariablePart(Base, end, Type, masks, &change);
    if (EFI_ERROR(status)) return status;
    const bool wrote = Write && WriteChanges(change, masks.PhysicalPageMask);
    if (Changed != nullptr) *Changed = wrote;
    return EFI_SUCCESS;
  }
  if (end > FixedRangeLimit) {
    const EFI_STATUS status = PlanVariablePart(Base, end, Type, masks, &change);
    if (EFI_ERROR(status)) return status;
  }
  if (Base < FixedRangeLimit) {
    const EFI_STATUS status = PlanFixedPart(Base, Length, Type, &change);
    if (EFI_ERROR(status)) return status;
  }
  const bool wrote = Write && WriteChanges(change, masks.PhysicalPageMask);
  if (Changed != nullptr) *Changed = wrote;
  return EFI_SUCCESS;
}

EFI_STATUS MtrrSetRangeType(UINT64 Base, UINT64 Length, UINT8 Type, bool *Changed) {
  return PlanOrSetRangeType(Base, Length, Type, Changed, true);
}

EFI_STATUS MtrrPlanRangeType(UINT64 Base, UINT64 Length, UINT8 Type) {
  return PlanOrSetRangeType(Base, Length, Type, nullptr, false);
}
