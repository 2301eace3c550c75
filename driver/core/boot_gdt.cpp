#include "core/boot_gdt.h"

#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/memory.h"

// All non-null descriptors: base 0, limit 0xFFFFF, 4 KiB granularity, DPL 0, present.
const UINT64 BootGdtTemplate[BootGdtEntries] = {
    0x0000000000000000, // 0x00 null
    0x00CF92000000FFFF, // 0x08 data, read/write, 32-bit
    0x00CF9F000000FFFF, // 0x10 code, execute/read, conforming, accessed, 32-bit
    0x00CF93000000FFFF, // 0x18 data, read/write, accessed, 32-bit
    0x00CF9A000000FFFF, // 0x20 code, execute/read, 32-bit
    0x008F9A000000FFFF, // 0x28 code, execute/read, 16-bit
    0x00CF92000000FFFF, // 0x30 data, read/write: SS, DS, ES, FS, GS
    0x00AF9A000000FFFF, // 0x38 code, 64-bit (L set): CS
    0x0000000000000000, // 0x40 null
};

void LoadBootGdt() {
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  EFI_STATUS status =
      Firmware.BootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &page);
  // Without a page below 4 GiB the processor keeps the firmware's GDT and selectors, which
  // are valid 64-bit ones; loading a table from anywhere else would be worse.
  if (EFI_ERROR(status)) return;
  CopyBytes(reinterpret_cast<void *>(page), BootGdtTemplate, sizeof(BootGdtTemplate));
  DESCRIPTOR_TABLE_REGISTER gdtr = {BootGdtLimit, static_cast<UINT32>(page)};
  LoadGdtr(&gdtr);
  ReloadCs(BootCodeSelector);
  LoadDataSegments(BootDataSelector);
}
