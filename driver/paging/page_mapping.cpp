// The mapping engine works in two passes over the same walk: a counting pass that changes
// nothing and only counts the tables it would make, and a writing pass that makes them. The
// counting pass sees every entry exactly as the writing pass will have left it when it gets
// there (new tables by their template, lifted permissions by their push), so both passes take
// the same decisions and the writing pass never needs more than was counted.
#include "paging/page_mapping.h"

namespace {

constexpr UINT64 EntryPageSize = 1ULL << 7;
constexpr UINT64 EntryLargePat = 1ULL << 12;
constexpr UINT64 LargeAddressMask = MappingAddressMask & ~EntryLargePat; // bits 51:13
constexpr UINT64 AccessBits = MappingPresent | MappingReadWrite | MappingUser;
constexpr UINT64 PlainFields = MappingPresent | MappingReadWrite | MappingUser | MappingWriteThrough |
                               MappingCacheDisable | MappingAccessed | MappingDirty | MappingPat | MappingGlobal |
                               MappingExecuteDisable;
constexpr UINT64 TableSize = 0x1000;

// A mask as the fields it selects: any address bit selects the address, any key bit the key.
UINT64 NormalizeMask(UINT64 Mask) {
  UINT64 m = Mask & PlainFields;
  if (Mask & MappingAddressMask) m |= MappingAddressMask;
  if (Mask & MappingProtectionKey) m |= MappingProtectionKey;
  return m;
}

UINT64 FieldsSelected(UINT64 Mask) { return Mask & (PlainFields | MappingProtectionKey); }

UINT64 WriteSmallLeaf(UINT64 Entry, UINT64 Offset, UINT64 Attribute, UINT64 Mask) {
  if (Mask & MappingAddressMask) {
    Entry = (Entry & ~MappingAddressMask) | (((Attribute & MappingAddressMask) + Offset) & MappingAddressMask);
  }
  const UINT64 selected = FieldsSelected(Mask);
  return (Entry & ~selected) | (Attribute & selected);
}

UINT64 WriteLargeLeaf(UINT64 Entry, UINT64 Offset, UINT64 Attribute, UINT64 Mask) {
  if (Mask & MappingAddressMask) {
    Entry = (Entry & ~LargeAddressMask) | (((Attribute & MappingAddressMask) + Offset) & LargeAddressMask);
  }
  const UINT64 selected = FieldsSelected(Mask) & ~MappingPat;
  Entry = (Entry & ~selected) | (Attribute & selected) | EntryPageSize;
  if (Mask & MappingPat) Entry = (Entry & ~EntryLargePat) | ((Attribute & MappingPat) ? EntryLargePat : 0);
  return Entry;
}

UINT64 WriteTableEntry(UINT64 Entry, UINT64 Attribute, UINT64 Mask) {
  const UINT64 selected = Mask & (AccessBits | MappingExecuteDisable);
  Entry = (Entry & ~selected) | (Attribute & selected);
  return Entry & ~(MappingWriteThrough | MappingCacheDisable | MappingAccessed | EntryPageSize);
}

EFI_STATUS CheckNewMappingMask(UINT64 Attribute, UINT64 Mask) {
  if (Mask & MappingPresent) {
    if ((Attribute & MappingPresent) == 0) return EFI_SUCCESS;
    constexpr UINT64 Every = 0x1FE | MappingAddressMask | MappingProtectionKey | MappingExecuteDisable;
    return (Mask & Every) == Every ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  return Mask == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

bool IsPresent(UINT64 Entry) { return (Entry & MappingPresent) != 0; }

// Entry at level Level (1 to 5) is a leaf: level 1, or PS at level 2 or 3.
bool IsLeafAt(UINT64 Entry, UINT32 Level) {
  return Level == 1 || ((Level == 2 || Level == 3) && (Entry & EntryPageSize));
}

// What a present entry of level Level becomes when the permissions in PushMask are pushed
// down into it with the values of PushValue.
UINT64 PushInto(UINT64 Entry, UINT32 Level, UINT64 PushValue, UINT64 PushMask) {
  if (Level == 1) return WriteSmallLeaf(Entry, 0, PushValue, PushMask);
  if (IsLeafAt(Entry, Level)) return WriteLargeLeaf(Entry, 0, PushValue, PushMask);
  return WriteTableEntry(Entry, PushValue, PushMask);
}

struct MAP_WALK {
  UINT64 Start, Length, Attribute, Mask;
  UINT32 LargestLeaf;
  bool Writing;
  UINT8 *Buffer;
  UINT64 *Cursor; // the caller's buffer size when writing, a counter from 0 downwards when counting
};

EFI_STATUS MapTableLevel(UINT64 *Parent, UINT64 Above, UINT32 Level, UINT64 Offset, MAP_WALK &w) {
  const UINT32 shift = 9 * Level + 3;
  const UINT64 span = 1ULL << shift;
  const UINT64 here = w.Start + Offset;
  const UINT32 first = static_cast<UINT32>((here >> shift) & 0x1FF);
  const UINT64 e = *Parent;

  // The table under Parent: real memory, or (counting) a table that would be made.
  UINT64 *table = nullptr;
  bool virtualTable = false;
  UINT64 templateEntry = 0;
  // Permissions pushed into the present entries of an existing table (counting shows them).
  UINT64 pushValue = 0, pushMask = 0;

  const bool largeLeaf = IsPresent(e) && (Level + 1 == 2 || Level + 1 == 3) && (e & EntryPageSize);
  UINT64 now = e;
  if (!IsPresent(e) || largeLeaf) {
    // What Parent maps now, with the permissions imposed from above.
    UINT64 inherited = (e & Above & AccessBits) | ((e | Above) & MappingExecuteDisable);
    inherited |= e & (MappingWriteThrough | MappingCacheDisable | MappingAccessed | MappingDirty | MappingGlobal |
                      MappingProtectionKey);
    if (e & EntryLargePat) inherited |= MappingPat;
    inherited |= e & LargeAddressMask;
    if (!IsPresent(e)) {
      const EFI_STATUS status = CheckNewMappingMask(w.Attribute, w.Mask);
      if (EFI_ERROR(status)) return status;
    } else {
      templateEntry = Level == 1 ? WriteSmallLeaf(0, 0, inherited, ~0ULL) : WriteLargeLeaf(0, 0, inherited, ~0ULL);
    }
    // Nothing to do when the page already maps this piece as asked: the fields selected agree
    // and, where the address is applied, this very address maps to the wanted one.
    bool same = ((w.Attribute ^ inherited) & w.Mask & ~MappingAddressMask) == 0;
    if (same && (w.Mask & MappingAddressMask)) {
      const UINT64 mapsTo = (inherited & MappingAddressMask) + (here & (span * 512 - 1));
      same = IsPresent(e) && mapsTo == (w.Attribute & MappingAddressMask) + Offset;
    }
    if (same) return EFI_SUCCESS;
    if (*w.Cursor < TableSize && w.Writing) return EFI_BUFFER_TOO_SMALL; // the count was wrong
    *w.Cursor -= TableSize;
    if (w.Writing) {
      table = reinterpret_cast<UINT64 *>(w.Buffer + *w.Cursor);
      for (UINT64 j = 0; j < 512; ++j) table[j] = IsPresent(e) ? templateEntry + j * span : 0;
    } else {
      virtualTable = true;
    }
    now = WriteTableEntry(e, AccessBits, AccessBits | MappingExecuteDisable);
    now = (now & ~MappingAddressMask) | (reinterpret_cast<UINT64>(table) & MappingAddressMask);
    *Parent = now;
  } else {
    table = reinterpret_cast<UINT64 *>(e & MappingAddressMask);
    // A new mapping among the entries the range reaches needs a complete mask.
    const UINT64 tableEnd = (here & ~(span * 512 - 1)) + span * 512;
    const UINT64 end = (w.Start + w.Length < tableEnd || tableEnd == 0) ? w.Start + w.Length : tableEnd;
    const UINT32 last = static_cast<UINT32>(((end - 1) >> shift) & 0x1FF);
    for (UINT32 j = first; j <= last; ++j) {
      if (!IsPresent(table[j])) {
        const EFI_STATUS status = CheckNewMappingMask(w.Attribute, w.Mask);
        if (EFI_ERROR(status)) return status;
        break;
      }
    }
    // A permission withheld here would block the range: lift it here and push it down into
    // every present entry below, so that entries outside the range keep what they had.
    if (!(now & MappingReadWrite) && (w.Mask & MappingReadWrite) && (w.Attribute & MappingReadWrite)) {
      now |= MappingReadWrite;
      pushMask |= MappingReadWrite;
    }
    if (!(now & MappingUser) && (w.Mask & MappingUser) && (w.Attribute & MappingUser)) {
      now |= MappingUser;
      pushMask |= MappingUser;
    }
    if ((now & MappingExecuteDisable) && (w.Mask & MappingExecuteDisable) &&
        !(w.Attribute & MappingExecuteDisable)) {
      now &= ~MappingExecuteDisable;
      pushMask |= MappingExecuteDisable;
      pushValue |= MappingExecuteDisable;
    }
    if (pushMask != 0) {
      *Parent = now;
      if (w.Writing) {
        for (UINT32 j = 0; j < 512; ++j) {
          if (IsPresent(table[j])) table[j] = PushInto(table[j], Level, pushValue, pushMask);
        }
        pushMask = 0; // already in memory
      }
    }
  }

  const UINT64 below = (now & Above & AccessBits) | ((now | Above) & MappingExecuteDisable);
  for (UINT32 j = first; j < 512 && Offset < w.Length; ++j) {
    UINT64 value;
    if (virtualTable) {
      value = IsPresent(e) ? templateEntry + j * span : 0;
    } else {
      value = table[j];
      if (pushMask != 0 && IsPresent(value)) value = PushInto(value, Level, pushValue, pushMask);
    }
    const UINT64 at = w.Start + Offset;
    UINT64 piece = span - (at & (span - 1));
    if (piece > w.Length - Offset) piece = w.Length - Offset;
    const bool leaf = Level <= w.LargestLeaf && (at & (span - 1)) == 0 &&
                      (((w.Attribute & MappingAddressMask) + Offset) & (span - 1)) == 0 && piece == span &&
                      (!IsPresent(value) || IsLeafAt(value, Level));
    if (leaf) {
      if (w.Writing) {
        UINT64 mask = w.Mask;
        mask &= ~(AccessBits & ~below);
        if (below & MappingExecuteDisable) mask &= ~MappingExecuteDisable;
        table[j] = Level == 1 ? WriteSmallLeaf(value, Offset, w.Attribute, mask)
                              : WriteLargeLeaf(value, Offset, w.Attribute, mask);
      }
    } else {
      UINT64 local = value;
      UINT64 *child = w.Writing ? &table[j] : &local;
      const EFI_STATUS status = MapTableLevel(child, below, Level - 1, Offset, w);
      if (EFI_ERROR(status)) return status;
    }
    Offset += piece;
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS MapLinearRange(UINT64 *PageTableRoot, UINT32 PagingMode, VOID *Buffer, UINTN *BufferSize,
                          UINT64 LinearAddress, UINT64 Length, const MAPPING_BITS *Attribute,
                          const MAPPING_BITS *Mask) {
  if (PagingMode == 0 || PagingMode >= 0x504) return EFI_UNSUPPORTED;
  if (PagingMode != PagingMode4Level2M && PagingMode != PagingMode4Level1G && PagingMode != PagingMode5Level2M &&
      PagingMode != PagingMode5Level1G) {
    return EFI_UNSUPPORTED;
  }
  if (PageTableRoot == nullptr || BufferSize == nullptr || Attribute == nullptr || Mask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*BufferSize & 0xFFF) return EFI_INVALID_PARAMETER;
  if ((LinearAddress & 0xFFF) || (Length & 0xFFF)) return EFI_INVALID_PARAMETER;
  // Tables are carved from the buffer on 4 KiB boundaries, so it must start on one.
  if (*BufferSize != 0 && (Buffer == nullptr || (reinterpret_cast<UINT64>(Buffer) & 0xFFF))) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 attribute = Attribute->Uint64;
  const UINT64 mask = NormalizeMask(Mask->Uint64);
  if (!(attribute & MappingPresent) && (mask & MappingPresent) && (mask & ~MappingPresent)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 levels = PagingMode >> 8;
  const UINT64 limit = 1ULL << (9 * levels + 12);
  if (LinearAddress > limit || Length > limit - LinearAddress) return EFI_INVALID_PARAMETER;
  if (Length == 0) return EFI_SUCCESS; // nothing to map, not even a root table

  const UINT64 top = AccessBits; // effective attributes above the root: P, RW, US, no XD
  const UINT64 rootEntry = *PageTableRoot == 0 ? 0 : ((*PageTableRoot & MappingAddressMask) | AccessBits);
  MAP_WALK walk{LinearAddress, Length, attribute, mask, PagingMode & 0xFF, false, nullptr, nullptr};

  UINT64 counter = 0;
  UINT64 entry = rootEntry;
  walk.Cursor = &counter;
  EFI_STATUS status = MapTableLevel(&entry, top, levels, 0, walk);
  if (EFI_ERROR(status)) return status;
  const UINT64 needed = 0 - counter;
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  entry = rootEntry;
  UINT64 cursor = *BufferSize;
  walk.Writing = true;
  walk.Buffer = static_cast<UINT8 *>(Buffer);
  walk.Cursor = &cursor;
  status = MapTableLevel(&entry, top, levels, 0, walk);
  *BufferSize = cursor;
  if (EFI_ERROR(status)) return status;
  if (*PageTableRoot == 0) *PageTableRoot = entry & MappingAddressMask;
  return EFI_SUCCESS;
}
