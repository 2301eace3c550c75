/*
 * Walks the page tables in CR3, relying on identity mapping to use physical addresses as pointers.
 * MarkTestbedPage splits large pages on its way down and edits one 4 KiB entry, WalkLiveTables
 * only reads, and MarkSamplePages uses the first to prepare the pages kept in MarkedPages.
 */
#include "page_marks.h"

#include "machine.h"
#include "memory_map.h"

namespace tb {
namespace {

UINT32 Levels() { return (ReadCr4() & (1ULL << 12)) ? 5 : 4; }
// For 0x40201000 the index is 1 at levels 1, 2 and 3, and 0 at level 4.
UINT64 IndexAt(UINT64 Address, UINT32 Level) { return (Address >> (12 + 9 * (Level - 1))) & 0x1FF; }

UINT64 *NewTable() {
  UINT64 p = AllocatePagesOrDie(EfiBootServicesData, 1, 0xFFFFFFFFULL);
  memset(reinterpret_cast<void *>(p), 0, 4096);
  return reinterpret_cast<UINT64 *>(p);
}

}  // namespace

void MarkTestbedPage(UINT64 Address, UINT64 SetBits, UINT64 ClearBits) {
  UINT64 *table = reinterpret_cast<UINT64 *>(ReadCr3() & PteFrame);
  for (UINT32 level = Levels(); level > 1; --level) {
    UINT64 &e = table[IndexAt(Address, level)];
    if ((e & PtePresent) == 0) Fatal("MarkTestbedPage: 0x%lx is not mapped", Address);
    if ((level == 2 || level == 3) && (e & PtePageSize)) {
      // A large page becomes a table of the next size down, with the same bits.
      const UINT64 size = 1ULL << (12 + 9 * (level - 2));
      UINT64 *split = NewTable();
      const UINT64 base = e & PteFrame & ~((size << 9) - 1);
      UINT64 bits = e & ~PteFrame;
      if (level == 2) bits &= ~PtePageSize;  // 4 KiB entries have no PS (PAT is not used here)
      for (UINT64 i = 0; i < 512; ++i) split[i] = (base + i * size) | bits;
      // The new table is full before the entry points to it, so the range stays mapped throughout.
      // A split 1 GiB page yields 2 MiB entries, which the next round splits again.
      e = reinterpret_cast<UINT64>(split) | PteWritable | PtePresent;
    }
    table = reinterpret_cast<UINT64 *>(e & PteFrame);
  }
  UINT64 &leaf = table[IndexAt(Address, 1)];
  leaf = (leaf | SetBits) & ~ClearBits;
  WriteCr3(ReadCr3());
}

LIVE_LEAF WalkLiveTables(UINT64 Address) {
  LIVE_LEAF r{};
  UINT64 *table = reinterpret_cast<UINT64 *>(ReadCr3() & PteFrame);
  bool present = true, writable = true, xd = false;
  for (UINT32 level = Levels(); level >= 1; --level) {
    UINT64 *e = &table[IndexAt(Address, level)];
    // Tested before the present bit, so a not-present 4 KiB entry is still returned with its Entry
    // set.
    const bool leaf = level == 1 || ((level == 2 || level == 3) && (*e & PtePageSize));
    present = present && (*e & PtePresent);
    writable = writable && (*e & PteWritable);
    xd = xd || (*e & PteExecuteDisable);
    if (leaf) {
      r = LIVE_LEAF{e, level, table, present, writable, xd};
      return r;
    }
    if ((*e & PtePresent) == 0) return r;
    table = reinterpret_cast<UINT64 *>(*e & PteFrame);
  }
  return r;
}

}  // namespace tb

namespace tb {

MARKED_PAGES MarkedPages;

void MarkSamplePages() {
  const UINT64 base = AllocatePagesOrDie(EfiBootServicesData, 4, 0xFFFFFFFFULL);
  MarkedPages = MARKED_PAGES{base, base + 0x1000, base + 0x2000, base + 0x3000};
  MarkTestbedPage(MarkedPages.ReadOnly, 0, PteWritable);
  // Without NX support bit 63 is reserved, and setting it would make accesses fault.
  if (Machine.HasNx) MarkTestbedPage(MarkedPages.NoExecute, PteExecuteDisable, 0);
  MarkTestbedPage(MarkedPages.NotPresent, 0, PtePresent);
}

}  // namespace tb
