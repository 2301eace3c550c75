#include "mp/switch_page_table.h"

#include "platform/firmware.h"
#include "platform/memory.h"

namespace {

constexpr UINT64 EntryPresentWritable = 0x3;
constexpr UINT64 EntryLargePage = 0x80;
constexpr UINT64 TwoMiB = 0x200000;
constexpr UINT64 OneGiB = 0x40000000;
constexpr UINT32 DirectoryCount = 4; // 4 GiB
constexpr UINT32 EntriesPerTable = EFI_PAGE_SIZE / sizeof(UINT64);

UINT64 *Table(UINT64 Base, UINT32 Index) { return reinterpret_cast<UINT64 *>(Base + Index * EFI_PAGE_SIZE); }

// Pages in order: the directories, the page table of the first 2 MiB, the pointer table, the
// PML4, the PML5 when five levels. The root is the last page.
constexpr UINT32 Pml4Index = DirectoryCount + 2;
UINT32 TablePages(bool FiveLevel) { return Pml4Index + 1 + (FiveLevel ? 1 : 0); }

} // namespace

void FreeSwitchPageTable(UINT64 Root, bool FiveLevel) {
  if (Root == 0) return;
  const UINT32 pages = TablePages(FiveLevel);
  Firmware.BootServices->FreePages(Root - (pages - 1) * EFI_PAGE_SIZE, pages);
}

UINT64 BuildSwitchPageTable(bool FiveLevel) {
  const UINT32 tableIndex = DirectoryCount, pointerIndex = DirectoryCount + 1, pml4Index = Pml4Index;
  const UINT32 pages = TablePages(FiveLevel);
  EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFF;
  if (EFI_ERROR(Firmware.BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &base))) return 0;
  // The directories and the page table are written whole below; only the upper tables, of
  // which one entry is used, need clearing.
  ZeroBytes(Table(base, pointerIndex), (pages - pointerIndex) * EFI_PAGE_SIZE);
  for (UINT32 d = 0; d < DirectoryCount; ++d) {
    UINT64 *directory = Table(base, d);
    for (UINT32 i = 0; i < EntriesPerTable; ++i)
      directory[i] = (d * OneGiB + i * TwoMiB) | EntryLargePage | EntryPresentWritable;
  }
  // The first 2 MiB (the low page among it) in 4 KiB pages: the fixed-range MTRRs give that
  // range several memory types, which one large page must not span.
  UINT64 *table = Table(base, tableIndex);
  for (UINT32 i = 0; i < EntriesPerTable; ++i) table[i] = (static_cast<UINT64>(i) * EFI_PAGE_SIZE) | EntryPresentWritable;
  Table(base, 0)[0] = reinterpret_cast<UINT64>(table) | EntryPresentWritable;
  UINT64 *pointers = Table(base, pointerIndex);
  for (UINT32 d = 0; d < DirectoryCount; ++d)
    pointers[d] = reinterpret_cast<UINT64>(Table(base, d)) | EntryPresentWritable;
  UINT64 *pml4 = Table(base, pml4Index);
  pml4[0] = reinterpret_cast<UINT64>(pointers) | EntryPresentWritable;
  if (!FiveLevel) return reinterpret_cast<UINT64>(pml4);
  UINT64 *pml5 = Table(base, pml4Index + 1);
  pml5[0] = reinterpret_cast<UINT64>(pml4) | EntryPresentWritable;
  return reinterpret_cast<UINT64>(pml5);
}
