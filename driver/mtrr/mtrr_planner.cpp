/*
 * Turns a typed map of address ranges into a list of variable MTRRs, from low addresses to high.
 * PlanVariableMtrrs hands out aligned blocks; PlanAlignedBlock cuts each into pieces, weighs the
 * steps between piece boundaries, finds the cheapest path and appends its MTRRs.
 * PlanBackgroundBlock serves both halves of that work, filling in weights when List is null and
 * appending when it is not, so both modes must make the same choices. Vertices and weight matrix
 * share the caller's scratch, and ShortestPath overwrites the path fields of the vertices it
 * searches, so a path must be used before those vertices are searched again.
 */
#include "mtrr/mtrr_planner.h"

// Address 0 has no lowest set bit; it is credited with Alignment0.
static UINT64 AlignmentOf(UINT64 Address, UINT64 Alignment0) {
  // The AND with the two's complement keeps just the lowest set bit: 0x6000 gives 0x2000.
  return Address == 0 ? Alignment0 : Address & (0 - Address);
}

// Rounds down: 0x5000 gives 0x4000. Zero is caught first because HighestSetBit then returns -1,
// which is no valid shift count.
static UINT64 PowerOfTwoAtMost(UINT64 Value) { return Value == 0 ? 0 : 1ULL << HighestSetBit(Value); }

static bool IsPowerOfTwo(UINT64 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

static TYPE_SET TypeBit(UINT32 Type) { return Type < 8 ? static_cast<TYPE_SET>(1U << Type) : 0; }

// The largest code in the set; 7 for the empty set.
static UINT8 HighestType(TYPE_SET Types) {
  for (INT32 t = 7; t >= 0; --t) {
    if (Types & (1U << t)) return static_cast<UINT8>(t);
  }
  return 7;
}

// __builtin_clzll is undefined for 0, hence the separate case.
INT32 HighestSetBit(UINT64 Value) { return Value == 0 ? -1 : 63 - __builtin_clzll(Value); }

TYPE_SET CompatibleTypeSet(const CACHE_RANGE *Ranges, UINT64 Count) {
  for (UINT64 i = 0; i < Count; ++i) {
    switch (Ranges[i].Type) {
    case UC:
      continue; // the first type that is not UC decides
    case WC:
      return TypeSetUcWc;
    case WP:
      return TypeSetUcWp;
    case WT:
    case WB:
      return TypeSetUcWtWb;
    default:
      // With the empty set no following range can join, so PlanVariableMtrrs plans this range
      // alone.
      return 0;
    }
  }
  return TypeSetUc;
}

// Needs Ranges in ascending order without gaps: Base moves to the end of each range it meets, and
// the next range must contain that address to be counted.
UINT8 CountTypesInSpan(const CACHE_RANGE *Ranges, UINT64 Count, UINT64 Base, UINT64 Length, TYPE_SET *TypeSet) {
  TYPE_SET types = 0;
  UINT8 count = 0;
  for (UINT64 i = 0; i < Count; ++i) {
    const UINT64 end = Ranges[i].Base + Ranges[i].Length;
    if (Ranges[i].Base > Base || Base >= end) continue;
    const TYPE_SET bit = TypeBit(Ranges[i].Type);
    if ((types & bit) == 0) {
      types |= bit;
      ++count;
    }
    // Leaving before the subtraction keeps Length from wrapping when the span ends inside this
    // range.
    if (Base + Length <= end) break;
    Length -= end - Base;
    Base = end;
  }
  if (TypeSet != nullptr) *TypeSet = types;
  return count;
}

EFI_STATUS AppendMtrrRecord(CACHE_RANGE *List, UINT32 Capacity, UINT32 *Count, UINT64 Base, UINT64 Length,
                            UINT32 Type) {
  if (*Count == Capacity) return EFI_OUT_OF_RESOURCES;
  List[*Count] = {Base, Length, Type};
  ++*Count;
  return EFI_SUCCESS;
}

// W[r][c] of the n x n matrix stored by rows.
static UINT8 &Cell(UINT8 *W, UINT64 N, UINT64 Row, UINT64 Column) { return W[Row * N + Column]; }

// Dijkstra's algorithm: each round relaxes the steps out of the vertex settled last, then settles
// the cheapest one left. It stops once Stop is settled.
void ShortestPath(UINT64 VertexCount, PLAN_VERTEX *Vertices, UINT8 *W, UINT16 Start, UINT16 Stop,
                  bool WithOptional) {
  const UINT64 n = VertexCount;
  for (UINT64 v = Start; v <= Stop; ++v) {
    Vertices[v].Visited = 0;
    UINT8 weight = Cell(W, n, Start, v);
    if (weight != UnreachedWeight && WithOptional) weight = static_cast<UINT8>(weight + Cell(W, n, v, Start));
    Vertices[v].Weight = weight;
  }
  UINT64 current = Start;
  UINT32 currentWeight = 0;
  while (!Vertices[Stop].Visited) {
    for (UINT64 v = Start + 1U; v <= Stop; ++v) {
      if (Vertices[v].Visited) continue;
      const UINT8 step = Cell(W, n, current, v);
      if (step == UnreachedWeight) continue;
      const UINT32 optional = WithOptional ? Cell(W, n, v, current) : 0;
      // Less or equal: among equally cheap ways the one relaxed last wins.
      if (currentWeight + optional + step <= Vertices[v].Weight) {
        // Previous is set nowhere else in the search. The starting weights already equal the
        // direct steps from Start, so the first round must accept equality, or those vertices
        // would keep a Previous from an earlier search.
        Vertices[v].Previous = static_cast<UINT16>(current);
        Vertices[v].Weight = static_cast<UINT8>(currentWeight + optional + step);
      }
    }
    UINT64 selected = 0;
    UINT8 best = UnreachedWeight;
    for (UINT64 v = Start + 1U; v <= Stop; ++v) {
      if (!Vertices[v].Visited && Vertices[v].Weight < best) {
        best = Vertices[v].Weight;
        selected = v;
      }
    }
    // Every vertex is reachable through the adjacent steps, so one is always selected.
    if (best == UnreachedWeight) return;
    Vertices[selected].Visited = 1;
    current = selected;
    currentWeight = best;
  }
}

// One run of pieces that must lie over the background: a single MTRR per piece when only two
// types meet (or the run is one piece), else the cheapest mix of pieces and sub-backgrounds.
static EFI_STATUS PlanRunOverBackground(UINT8 DefaultType, const CACHE_RANGE *Ranges, UINT64 RangeCount,
                                        UINT64 VertexCount, PLAN_VERTEX *Vertices, UINT8 *W, UINT16 Start,
                                        UINT16 Stop, TYPE_SET Others, UINT8 TypeCount, UINT64 RunStart,
                                        UINT64 RunEnd, CACHE_RANGE *List, UINT32 Capacity, UINT32 *Count) {
  // Run bounds are range edges or the ends of the span, and each of these is a vertex, so both
  // searches below find their address.
  const UINT64 n = VertexCount;
  UINT16 a = Start;
  while (a < Stop && Vertices[a].Address != RunStart) ++a;
  UINT16 b = a;
  while (b < Stop && Vertices[b].Address != RunEnd) ++b;

  if (TypeCount == 2 || b == a + 1) {
    if (List == nullptr) {
      // Adds to the background's own cost, which PlanBackgroundBlock stored in this cell before
      // its walk. A run from vertex 3 to vertex 5 adds 2.
      Cell(W, n, Start, Stop) = static_cast<UINT8>(Cell(W, n, Start, Stop) + (b - a));
      return EFI_SUCCESS;
    }
    for (UINT16 v = a; v < b; ++v) {
      const EFI_STATUS status =
          AppendMtrrRecord(List, Capacity, Count, Vertices[v].Address, Vertices[v].Length, Vertices[v].Type);
      if (EFI_ERROR(status)) return status;
    }
    return EFI_SUCCESS;
  }

  // Emit mode repeats the search because later searches may have overwritten the path found in
  // weight mode. The optional counts are included since a background of another type lies below.
  ShortestPath(n, Vertices, W, a, b, true);
  if (List == nullptr) {
    Cell(W, n, Start, Stop) = static_cast<UINT8>(Cell(W, n, Start, Stop) + Vertices[b].Weight);
    return EFI_SUCCESS;
  }
  const UINT8 othersTop = HighestType(Others);
  for (UINT16 v = b; v != a;) {
    const UINT16 p = Vertices[v].Previous;
    // Both cells count here. With UC as the default type, a UC piece has 0 in one and 1 in the
    // other: free by itself, one MTRR over a WB background.
    if (Cell(W, n, v, p) + Cell(W, n, p, v) != 0) {
      // A step over several pieces has a weight only if its span mixes types, here both of Others,
      // so the higher one is its background.
      const UINT32 type = p == v - 1 ? Vertices[p].Type : othersTop;
      const EFI_STATUS status =
          AppendMtrrRecord(List, Capacity, Count, Vertices[p].Address, Vertices[v].Address - Vertices[p].Address, type);
      if (EFI_ERROR(status)) return status;
    }
    if (p != v - 1) {
      // The count of 2 sends the nested runs to the branch with one MTRR per piece, which ends the
      // recursion and leaves this walk's Previous links alone.
      const EFI_STATUS status = PlanBackgroundBlock(DefaultType, Ranges, RangeCount, n, Vertices, W, p, v, Others, 2,
                                                    List, Capacity, Count);
      if (EFI_ERROR(status)) return status;
    }
    v = p;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PlanBackgroundBlock(UINT8 DefaultType, const CACHE_RANGE *Ranges, UINT64 RangeCount, UINT64 VertexCount,
                               PLAN_VERTEX *Vertices, UINT8 *W, UINT16 Start, UINT16 Stop, TYPE_SET Types,
                               UINT8 TypeCount, CACHE_RANGE *List, UINT32 Capacity, UINT32 *Count) {
  const UINT64 n = VertexCount;
  // In each compatible set the highest code is the type that yields to the others where MTRRs
  // overlap: WB to WT and UC, WC or WP to UC.
  const UINT8 background = HighestType(Types);
  const TYPE_SET others = static_cast<TYPE_SET>(Types & ~TypeBit(background));
  if (List == nullptr) {
    // The background MTRR itself costs one unless it is the default type; a default-typed
    // background is free on its own but needs an MTRR where it lies over another type.
    Cell(W, n, Start, Stop) = background != DefaultType ? 1 : 0;
    Cell(W, n, Stop, Start) = background == DefaultType ? 1 : 0;
  }

  // Walk the span range by range, collecting maximal runs of types other than the background.
  UINT64 base = Vertices[Start].Address;
  UINT64 length = Vertices[Stop].Address - base;
  bool inRun = false;
  UINT64 runStart = 0, runEnd = 0;
  for (UINT64 i = 0; i < RangeCount && length > 0; ++i) {
    const UINT64 end = Ranges[i].Base + Ranges[i].Length;
    if (Ranges[i].Base > base || base >= end) continue;
    const UINT64 pieceEnd = base + length <= end ? base + length : end;
    if (TypeBit(Ranges[i].Type) & others) {
      if (!inRun) runStart = base;
      inRun = true;
      runEnd = pieceEnd;
    } else if (inRun) {
      inRun = false;
      const EFI_STATUS status = PlanRunOverBackground(DefaultType, Ranges, RangeCount, n, Vertices, W, Start, Stop,
                                                      others, TypeCount, runStart, runEnd, List, Capacity, Count);
      if (EFI_ERROR(status)) return status;
    }
    length -= pieceEnd - base;
    base = pieceEnd;
  }
  // A run that reaches the end of the span has no background range after it to close it.
  if (inRun) {
    return PlanRunOverBackground(DefaultType, Ranges, RangeCount, n, Vertices, W, Start, Stop, others, TypeCount,
                                 runStart, runEnd, List, Capacity, Count);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PlanAlignedBlock(UINT8 DefaultType, UINT64 Alignment0, const CACHE_RANGE *Ranges, UINT64 RangeCount,
                            VOID *Scratch, UINT64 *ScratchSize, CACHE_RANGE *List, UINT32 Capacity,
                            UINT32 *Count) {
  PLAN_VERTEX *vertices = static_cast<PLAN_VERTEX *>(Scratch);
  const UINT64 capacity = *ScratchSize / sizeof(PLAN_VERTEX);

  // Cut every range into naturally aligned power-of-two pieces, one vertex each.
  UINT64 pieces = 0;
  UINT64 end = 0;
  for (UINT64 i = 0; i < RangeCount; ++i) {
    UINT64 base = Ranges[i].Base;
    UINT64 remaining = Ranges[i].Length;
    while (remaining > 0) {
      const UINT64 alignment = AlignmentOf(base, Alignment0);
      // For base 0x3000 and length 0x6000 the pieces are 0x1000 at 0x3000, 0x4000 at 0x4000 and
      // 0x1000 at 0x8000.
      const UINT64 length = alignment <= remaining ? alignment : PowerOfTwoAtMost(remaining);
      if (pieces < capacity) {
        vertices[pieces] = PLAN_VERTEX{base, alignment, length, static_cast<UINT8>(Ranges[i].Type & 0x7F), 0, 0, 0};
      }
      // Counting goes on when the scratch is full, so that the size reported below is the real
      // need.
      ++pieces;
      base += length;
      remaining -= length;
    }
    if (Ranges[i].Length > 0) end = base;
  }
  const UINT64 n = pieces + 1;
  // Three pieces make four vertices: 4 * 32 + 4 * 4 = 144 bytes.
  const UINT64 required = sizeof(PLAN_VERTEX) * n + n * n;
  if (*ScratchSize < required) {
    *ScratchSize = required;
    return EFI_BUFFER_TOO_SMALL;
  }
  vertices[n - 1] = PLAN_VERTEX{end, 0, 0, 0, 0, 0, 0};
  UINT8 *w = static_cast<UINT8 *>(Scratch) + sizeof(PLAN_VERTEX) * n;

  // A cell above the diagonal is the weight of the step from its row to its column; the mirrored
  // cell is the extra count that applies over a background.
  for (UINT64 r = 0; r < n; ++r) {
    for (UINT64 c = 0; c < n; ++c) Cell(w, n, r, c) = c <= r ? 0 : UnreachedWeight;
  }
  // A piece of the default type costs nothing on its own, but one MTRR under a background of
  // another type.
  for (UINT64 k = 0; k + 1 < n; ++k) {
    const bool isDefault = vertices[k].Type == DefaultType;
    Cell(w, n, k, k + 1) = isDefault ? 0 : 1;
    Cell(w, n, k + 1, k) = isDefault ? 1 : 0;
  }
  // Steps over several pieces under one background MTRR: spans of two types first, then of
  // three.
  for (UINT8 typeCount = 2; typeCount <= 3; ++typeCount) {
    // The order of the passes matters: weighing a span of three types searches a path through its
    // runs, which reads the cells the two-type pass has filled.
    for (UINT64 m = 0; m < n; ++m) {
      for (UINT64 f = m + 2; f < n; ++f) {
        const UINT64 span = vertices[f].Address - vertices[m].Address;
        // One MTRR cannot be larger than the alignment of its base, and spans only grow with f.
        // From 0x4000 the limit is 0x4000, so 0x8000 is the farthest end.
        if (span > vertices[m].Alignment) break;
        if (Cell(w, n, m, f) != UnreachedWeight || !IsPowerOfTwo(span)) continue;
        TYPE_SET types = 0;
        const UINT8 count = CountTypesInSpan(Ranges, RangeCount, vertices[m].Address, span, &types);
        if (count == typeCount) {
          // The status can be dropped: weight mode appends nothing and returns EFI_SUCCESS.
          PlanBackgroundBlock(DefaultType, Ranges, RangeCount, n, vertices, w, static_cast<UINT16>(m),
                              static_cast<UINT16>(f), types, count, nullptr, 0, nullptr);
        } else if (typeCount == 2) {
          // Once a span holds three types, the longer ones from m do too; they are left to the
          // next pass.
          break;
        }
      }
    }
  }

  // No background lies under the whole block, so the optional counts stay out and default-typed
  // pieces are free.
  ShortestPath(n, vertices, w, 0, static_cast<UINT16>(n - 1), false);

  EFI_STATUS status = EFI_SUCCESS;
  // Walks from the end, so MTRRs are appended from high steps to low. The nested planning between
  // p and v may rewrite Previous only above p, so the link still to be followed from p survives.
  for (UINT64 v = n - 1; v != 0;) {
    const UINT16 p = vertices[v].Previous;
    const UINT64 spanBase = vertices[p].Address;
    const UINT64 spanLength = vertices[v].Address - spanBase;
    TYPE_SET types = 0;
    UINT8 count = 0;
    bool counted = false;
    if (Cell(w, n, p, v) != 0) {
      count = CountTypesInSpan(Ranges, RangeCount, spanBase, spanLength, &types);
      counted = true;
      status = AppendMtrrRecord(List, Capacity, Count, spanBase, spanLength, HighestType(types));
      if (EFI_ERROR(status)) return status;
    }
    if (p != v - 1) {
      if (!counted) count = CountTypesInSpan(Ranges, RangeCount, spanBase, spanLength, &types);
      status = PlanBackgroundBlock(DefaultType, Ranges, RangeCount, n, vertices, w, p, static_cast<UINT16>(v), types,
                                   count, List, Capacity, Count);
      if (EFI_ERROR(status)) return status;
    }
    v = p;
  }
  return status;
}

EFI_STATUS PlanVariableMtrrs(UINT8 DefaultType, UINT64 Alignment0, CACHE_RANGE *Ranges, UINT64 RangeCount,
                             VOID *Scratch, UINT64 *ScratchSize, CACHE_RANGE *List, UINT32 Capacity,
                             UINT32 *Count) {
  *Count = 0;
  UINT64 required = 0;
  if (RangeCount == 0) return EFI_SUCCESS;

  UINT64 i = 0;
  for (;;) {
    // Leading blocks: while a naturally aligned block fits the start of the range, take it.
    CACHE_RANGE &range = Ranges[i];
    const UINT64 rangeEnd = range.Base + range.Length;
    UINT64 base = range.Base;
    while (base + AlignmentOf(base, Alignment0) <= rangeEnd) {
      const UINT64 alignment = AlignmentOf(base, Alignment0);
      // Default-typed blocks need no MTRR, but base still moves past them. After a scratch
      // shortage these blocks are no longer listed, as the list is incomplete anyway.
      if (required <= *ScratchSize && range.Type != DefaultType) {
        const EFI_STATUS status = AppendMtrrRecord(List, Capacity, Count, base, alignment, range.Type);
        if (EFI_ERROR(status)) return status;
      }
      base += alignment;
    }
    range.Length = rangeEnd - base;
    range.Base = base;
    if (range.Length == 0) {
      if (i + 1 == RangeCount) break;
      ++i;
      continue;
    }

    // A block: the largest naturally aligned span from base over ranges of compatible types.
    const TYPE_SET compatible = CompatibleTypeSet(&Ranges[i], RangeCount - i);
    UINT64 j = i;
    while (j + 1 < RangeCount && (TypeBit(Ranges[j + 1].Type) & compatible) != 0) ++j;
    // If the compatible ranges run from 0x8000 to 0x13000, the 0xB000 bytes round down to 0x8000;
    // the alignment of 0x8000 allows that, and the block ends at 0x10000.
    const UINT64 size = PowerOfTwoAtMost(Ranges[j].Base + Ranges[j].Length - base);
    const UINT64 alignment = AlignmentOf(base, Alignment0);
    const UINT64 blockEnd = base + (alignment < size ? alignment : size);

    UINT64 k = i;
    while (k + 1 < RangeCount && Ranges[k + 1].Base < blockEnd) ++k;
    // The last range may reach past the block. It is cut at blockEnd for the call, since
    // PlanAlignedBlock needs ranges that tile the block exactly, and its rest is put back
    // afterwards.
    const UINT64 keptLength = Ranges[k].Length;
    const UINT64 cutLength = blockEnd - Ranges[k].Base;
    Ranges[k].Length = cutLength;

    // A copy, because PlanAlignedBlock overwrites the size on a shortage while later blocks still
    // need the real one.
    UINT64 scratchSize = *ScratchSize;
    const EFI_STATUS status = PlanAlignedBlock(DefaultType, Alignment0, &Ranges[i], k - i + 1, Scratch, &scratchSize,
                                               List, Capacity, Count);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // The loop continues after a shortage to find the largest need of all blocks, so one larger
      // scratch is enough for the next attempt.
      if (scratchSize > required) required = scratchSize;
    } else if (EFI_ERROR(status)) {
      return status;
    }

    if (keptLength > cutLength) {
      Ranges[k].Base = blockEnd;
      Ranges[k].Length = keptLength - cutLength;
      i = k;
    } else {
      i = k + 1;
    }
    if (i >= RangeCount) break;
  }

  if (required <= *ScratchSize) return EFI_SUCCESS;
  *ScratchSize = required;
  // Ranges has been consumed by now, so a new attempt needs a fresh copy of the map as well as the
  // larger scratch.
  return EFI_BUFFER_TOO_SMALL;
}
