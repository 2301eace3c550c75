// The GCD memory map's access attributes (EFI_MEMORY_RP, EFI_MEMORY_RO, EFI_MEMORY_XP) taken
// from what the page tables really hold.
#include "paging/page_attributes.h"
#include "paging/page_table_pool.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/msr_index.h"

void SyncGcdFromPageTables() {
  EFI_DXE_SERVICES *dxe = Firmware.DxeServices;
  if (dxe == nullptr || Firmware.BootServices == nullptr) return;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  // Without the map there is nothing to bring up to date.
  if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &map)) || map == nullptr) return;

  PAGING_SNAPSHOT snapshot;
  CapturePagingSnapshot(&snapshot);
  UINT64 capabilities = EFI_MEMORY_RP | EFI_MEMORY_RO;
  if (ReadMsr(IA32_EFER) & IA32_EFER_NXE) capabilities |= EFI_MEMORY_XP;

  // The page found last may reach into the next descriptor: its remaining bytes and attributes
  // carry over.
  UINT64 address = 0, remaining = 0, pageAttributes = 0;
  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    if (EFI_ERROR(dxe->SetMemorySpaceCapabilities(d.BaseAddress, d.Length, d.Capabilities | capabilities))) continue;
    if (d.BaseAddress < address + remaining) {
      remaining = address + remaining - d.BaseAddress;
    } else {
      remaining = 0;
    }
    address = d.BaseAddress;
    UINT64 left = d.Length;
    while (left != 0) {
      if (remaining == 0) {
        PAGE_LEVEL level;
        const UINT64 *entry = FindPageEntry(&snapshot, address, &level);
        if (entry == nullptr) break; // the rest of this descriptor is not mapped
        const UINT64 size = PageSizeOfLevel(level);
        remaining = size - (address & (size - 1));
        pageAttributes = EntryToAttributes(*entry);
      }
      const UINT64 piece = remaining < left ? remaining : left;
      if (pageAttributes != (d.Attributes & AccessAttributeMask)) {
        // A refused change leaves that piece as the map had it; nothing else depends on it.
        dxe->SetMemorySpaceAttributes(address, piece, (d.Attributes & ~AccessAttributeMask) | pageAttributes);
      }
      remaining -= piece;
      address += piece;
      left -= piece;
    }
  }
  Firmware.BootServices->FreePool(map);
}
