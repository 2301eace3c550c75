// The variable-MTRR planner: from a range map that covers the whole physical space, a small
// list of variable MTRRs (each a naturally aligned power-of-two block) that gives every address
// its type under the processor's overlap rules (UC over everything, WT over WB) and the default
// type where no MTRR covers. Pure code over caller memory: no allocation, no register access.
//
// The top level covers the easy leading parts of ranges with aligned blocks directly and cuts
// the rest into naturally aligned blocks of mutually compatible types; per block, a least-cost
// path over the boundaries of its power-of-two pieces, with byte weights counting MTRRs, gives
// the MTRRs. The order in which MTRRs are appended is fixed by the algorithm.
#pragma once

#include "mtrr/mtrr_registers.h"

// A set of memory types: bit t for type t.
typedef UINT8 TYPE_SET;
constexpr TYPE_SET TypeSetUc = 0x01;
constexpr TYPE_SET TypeSetUcWc = 0x03;
constexpr TYPE_SET TypeSetUcWp = 0x21;
constexpr TYPE_SET TypeSetUcWtWb = 0x51;

// One boundary of a block's power-of-two pieces and the piece that starts there.
struct PLAN_VERTEX {
  UINT64 Address;   // start of the piece; for the last vertex, the end of the block
  UINT64 Alignment; // lowest set bit of Address (Alignment0 for address 0)
  UINT64 Length;    // length of the piece
  UINT8 Type : 7;   // the piece's memory type
  UINT8 Visited : 1;
  UINT8 Weight;     // best path weight so far; 0xFF: not reached yet
  UINT16 Previous;  // vertex before this one on the best path
};
static_assert(sizeof(PLAN_VERTEX) == 32);
static_assert(offsetof(PLAN_VERTEX, Weight) == 25);
static_assert(offsetof(PLAN_VERTEX, Previous) == 26);

constexpr UINT8 UnreachedWeight = 0xFF;

// Index of the highest set bit, -1 for 0.
INT32 HighestSetBit(UINT64 Value);

// The types that may share one block with the first of Count ranges: the first range that is
// not UC decides ({UC, WC}, {UC, WP} or {UC, WT, WB}); all UC gives {UC}.
TYPE_SET CompatibleTypeSet(const CACHE_RANGE *Ranges, UINT64 Count);

// The number of distinct types over [Base, Base + Length); their set in *TypeSet if given.
UINT8 CountTypesInSpan(const CACHE_RANGE *Ranges, UINT64 Count, UINT64 Base, UINT64 Length, TYPE_SET *TypeSet);

// Appends one MTRR; EFI_OUT_OF_RESOURCES when the list is full.
EFI_STATUS AppendMtrrRecord(CACHE_RANGE *List, UINT32 Capacity, UINT32 *Count, UINT64 Base, UINT64 Length,
                            UINT32 Type);

// Least-weight paths from Start to every vertex up to Stop over the n x n weight matrix W,
// with or without the optional counts of the lower triangle. Fills Weight, Visited, Previous.
void ShortestPath(UINT64 VertexCount, PLAN_VERTEX *Vertices, UINT8 *W, UINT16 Start, UINT16 Stop,
                  bool WithOptional);

// The MTRRs over a background MTRR spanning vertices Start..Stop. Without a list (weight mode)
// it writes the step's weights W[Start][Stop] and W[Stop][Start]; with one (emit mode) it
// appends the MTRRs that lie over the background.
EFI_STATUS PlanBackgroundBlock(UINT8 DefaultType, const CACHE_RANGE *Ranges, UINT64 RangeCount, UINT64 VertexCount,
                               PLAN_VERTEX *Vertices, UINT8 *W, UINT16 Start, UINT16 Stop, TYPE_SET Types,
                               UINT8 TypeCount, CACHE_RANGE *List, UINT32 Capacity, UINT32 *Count);

// One naturally aligned power-of-two block that Ranges tile exactly. EFI_BUFFER_TOO_SMALL
// sets *ScratchSize to what the block needs (32 bytes per vertex plus one byte per matrix
// cell) and appends nothing.
EFI_STATUS PlanAlignedBlock(UINT8 DefaultType, UINT64 Alignment0, const CACHE_RANGE *Ranges, UINT64 RangeCount,
                            VOID *Scratch, UINT64 *ScratchSize, CACHE_RANGE *List, UINT32 Capacity,
                            UINT32 *Count);

// Plans the whole map into List (*Count set). The map is consumed: its entries are shortened
// as blocks are taken. EFI_BUFFER_TOO_SMALL sets *ScratchSize to the largest need of any block
// (the list is then incomplete); EFI_OUT_OF_RESOURCES when List cannot hold the plan.
EFI_STATUS PlanVariableMtrrs(UINT8 DefaultType, UINT64 Alignment0, CACHE_RANGE *Ranges, UINT64 RangeCount,
                             VOID *Scratch, UINT64 *ScratchSize, CACHE_RANGE *List, UINT32 Capacity,
                             UINT32 *Count);
