// The testbed's own identity tables, edited before the driver starts, as an earlier boot phase
// leaves some pages read-only, no-execute or not present; and a read-only walk of whatever
// tables the processor uses now, for the scenarios.
#pragma once

#include "testbed.h"

namespace tb {

constexpr UINT64 PtePresent = 1ULL << 0;
constexpr UINT64 PteWritable = 1ULL << 1;
constexpr UINT64 PtePageSize = 1ULL << 7;
constexpr UINT64 PteExecuteDisable = 1ULL << 63;
constexpr UINT64 PteFrame = 0x000FFFFFFFFFF000ULL;

// Splits the testbed's tables down to the 4 KiB entry of Address, sets SetBits and clears
// ClearBits in it, and flushes the TLB.
void MarkTestbedPage(UINT64 Address, UINT64 SetBits, UINT64 ClearBits);

// The leaf that maps Address in the tables in CR3 (four or five levels as CR4.LA57 says).
struct LIVE_LEAF {
  UINT64 *Entry;  // null when a table entry on the way is not present
  UINT32 Level;   // 1: 4 KiB, 2: 2 MiB, 3: 1 GiB
  UINT64 *Table;  // the table holding Entry
  bool Present, Writable, ExecuteDisable;  // effective: P and RW ANDed, XD ORed down the walk
};
LIVE_LEAF WalkLiveTables(UINT64 Address);

}  // namespace tb

namespace tb {

// Four consecutive pages of boot-services data the testbed marks before the driver starts:
// read-only, no-execute (where NX exists), not present, and one left as it is.
struct MARKED_PAGES {
  UINT64 ReadOnly, NoExecute, NotPresent, Untouched;
};
extern MARKED_PAGES MarkedPages;
void MarkSamplePages();

}  // namespace tb
