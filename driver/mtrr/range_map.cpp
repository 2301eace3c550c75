#include "mtrr/range_map.h"

#include "platform/memory.h"

static UINT64 EndOf(const CACHE_RANGE &Range) { return Range.Base + Range.Length; }

// Writing [B, E) as type T:
//
//   before   |---- X ----|------ Y ------|--- Z ---|
//                  B|=========T=========|E
//   after    |- X -|=========T=========|- Y -|--- Z ---|
//
// LeftPart is B - X.Base and RightPart is Y's end - E; entries wholly inside the span go.
// An entry the span lands in that already has type T is absorbed whole, and a neighbour of
// type T that the span touches is joined, so no two neighbours ever share a type.
EFI_STATUS SetTypeInRangeMap(CACHE_RANGE *Ranges, UINT64 Capacity, UINT64 *Count, UINT64 Base, UINT64 Length,
                             UINT32 Type) {
  const UINT64 count = *Count;
  const UINT64 end = Base + Length;
  if (Length == 0 || end < Base) return EFI_INVALID_PARAMETER;

  UINT64 start = count, stop = count;
  UINT64 leftPart = 0, rightPart = 0;
  for (UINT64 i = 0; i < count; ++i) {
    const CACHE_RANGE &entry = Ranges[i];
    if (start == count && entry.Base <= Base && Base < EndOf(entry)) {
      start = i;
      leftPart = Base - entry.Base;
    }
    if (entry.Base < end && end <= EndOf(entry)) {
      stop = i;
      rightPart = EndOf(entry) - end;
      break;
    }
  }
  if (start == count || stop == count) return EFI_INVALID_PARAMETER;

  if (start == stop && Ranges[start].Type == Type) return EFI_ALREADY_STARTED;

  // The entries the span begins and ends in keep no part of their own if they have its type.
  if (leftPart > 0 && Ranges[start].Type == Type) {
    Base = Ranges[start].Base;
    Length += leftPart;
    leftPart = 0;
  }
  if (rightPart > 0 && Ranges[stop].Type == Type) {
    Length += rightPart;
    rightPart = 0;
  }
  // Join the neighbours of the same type that the span now touches.
  if (start > 0 && leftPart == 0 && Ranges[start - 1].Type == Type) {
    --start;
    Base = Ranges[start].Base;
    Length += Ranges[start].Length;
  }
  if (stop + 1 < count && rightPart == 0 && Ranges[stop + 1].Type == Type) {
    ++stop;
    Length += Ranges[stop].Length;
  }

  // How many entries the map shrinks by: -1 or -2 when the span is cut out of entries.
  const INT64 delta = static_cast<INT64>(stop - start) - (leftPart > 0 ? 1 : 0) - (rightPart > 0 ? 1 : 0);
  if (static_cast<INT64>(count) - delta > static_cast<INT64>(Capacity)) return EFI_OUT_OF_RESOURCES;

  const UINT32 stopType = Ranges[stop].Type;
  const UINT64 moved = count - stop - 1;
  if (moved > 0) {
    CopyBytes(&Ranges[static_cast<INT64>(stop + 1) - delta], &Ranges[stop + 1], moved * sizeof(CACHE_RANGE));
  }
  *Count = static_cast<UINT64>(static_cast<INT64>(count) - delta);

  if (leftPart > 0) {
    Ranges[start].Length = leftPart;
    ++start;
  }
  if (rightPart > 0) Ranges[static_cast<INT64>(stop) - delta] = {end, rightPart, stopType};
  Ranges[start] = {Base, Length, Type};
  return EFI_SUCCESS;
}

EFI_STATUS OverlayVariableMtrrs(const CACHE_RANGE *Mtrrs, UINT32 MtrrCount, CACHE_RANGE *Ranges, UINT64 Capacity,
                                UINT64 *Count) {
  if (*Count == 0) return EFI_SUCCESS;
  const UINT64 mapEnd = EndOf(Ranges[*Count - 1]);
  for (int pass = 0; pass < 3; ++pass) {
    for (UINT32 n = 0; n < MtrrCount; ++n) {
      const CACHE_RANGE &mtrr = Mtrrs[n];
      if (mtrr.Length == 0) continue;
      const bool inPass = pass == 0   ? mtrr.Type == WB
                          : pass == 1 ? mtrr.Type != WB && mtrr.Type != UC
                                      : mtrr.Type == UC;
      if (!inPass || mtrr.Base >= mapEnd) continue;
      // A base not aligned to its length (never programmed by this driver) may reach past the
      // map; the processor matches only addresses inside the physical space.
      const UINT64 length = mtrr.Length > mapEnd - mtrr.Base ? mapEnd - mtrr.Base : mtrr.Length;
      const EFI_STATUS status = SetTypeInRangeMap(Ranges, Capacity, Count, mtrr.Base, length, mtrr.Type);
      if (status == EFI_OUT_OF_RESOURCES) return status;
    }
  }
  return EFI_SUCCESS;
}
