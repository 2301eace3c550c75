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

  // One walk of the tables in address order: each run of leaves with the same attributes is
  // found once, and the leaf that ends a descriptor may reach into the next one: the run
  // [.., runEnd) carries over. The map is still changed page by page (a piece of a descriptor
  // per leaf), and after each change the leaves beyond the current one are looked at afresh:
  // the change reaches the CPU protocol, which may have changed the tables.
  bool inRun = false, changed = false;
  UINT64 address = 0, runEnd = 0, runAttributes = 0, leafSize = 0;
  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    if (EFI_ERROR(dxe->SetMemorySpaceCapabilities(d.BaseAddress, d.Length, d.Capabilities | capabilities))) continue;
    if (d.BaseAddress < address || d.BaseAddress >= runEnd) inRun = false;
    address = d.BaseAddress;
    UINT64 left = d.Length;
    while (left != 0) {
      if (!inRun) {
        // Right after a change only the next leaf: where the map differs from the tables it is
        // changed leaf by leaf, each looked up after the change before it.
        const UINT64 last = changed ? address : address + (left - 1);
        changed = false;
        if (!FindAttributeRun(&snapshot, address, last, &runEnd, &runAttributes, &leafSize))
          break; // the rest of this descriptor is not mapped
        inRun = true;
      }
      // Where the map agrees, the run at once; where it does not, one leaf.
      const bool differs = runAttributes != (d.Attributes & AccessAttributeMask);
      const UINT64 leafEnd = (address & ~(leafSize - 1)) + leafSize;
      const UINT64 step = (differs ? leafEnd : runEnd) - address;
      const UINT64 piece = step < left ? step : left;
      if (differs) {
        // A refused change leaves that piece as the map had it; nothing else depends on it.
        dxe->SetMemorySpaceAttributes(address, piece, (d.Attributes & ~AccessAttributeMask) | runAttributes);
        runEnd = leafEnd;
        changed = true;
      }
      address += piece;
      left -= piece;
      if (address == runEnd) inRun = false;
    }
  }
  Firmware.BootServices->FreePool(map);
}
