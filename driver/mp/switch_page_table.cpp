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

} // namespace

UINT64 BuildSwitchPageTable(bool FiveLevel) {
  // Pages in order: the directories, the pointer table, the PML4, the PML5 when five levels.
  const UINT32 pages = DirectoryCount + 2 + (FiveLevel ? 1 : 0);
  EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFF;
  if (EFI_ERROR(Firmware.BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &base))) return 0;
  ZeroBytes(reinterpret_cast<void *>(base), pages * EFI_PAGE_SIZE);
  for (UINT32 d = 0; d < DirectoryCount; ++d) {
    UINT64 *directory = Table(base, d);
    for (UINT32 i = 0; i < EntriesPerTable; ++i)
      directory[i] = (d * OneGiB + i * TwoMiB) | EntryLargePage | EntryPresentWritable;
  }
  UINT64 *pointers = Table(base, DirectoryCount);
  for (UINT32 d = 0; d < DirectoryCount; ++d)
    pointers[d] = reinterpret_cast<UINT64>(Table(base, d)) | EntryPresentWritable;
  UINT64 *pml4 = Table(base, DirectoryCount + 1);
  pml4[0] = reinterpret_cast<UINT64>(pointers) | EntryPresentWritable;
  if (!FiveLevel) return reinterpret_cast<UINT64>(pml4);
  UINT64 *pml5 = Table(base, DirectoryCount + 2);
  pml5[0] = reinterpret_cast<UINT64>(pml4) | EntryPresentWritable;
  return reinterpret_cast<UINT64>(pml5);
}
