#include "platform/firmware.h"

#include "platform/memory.h"

FIRMWARE_TABLES Firmware;

void CacheFirmwareTables(EFI_SYSTEM_TABLE *SystemTable) {
  Firmware.SystemTable = SystemTable;
  Firmware.BootServices = SystemTable->BootServices;
  static constexpr EFI_GUID HobListGuid = EFI_HOB_LIST_GUID;
  static constexpr EFI_GUID DxeServicesGuid = EFI_DXE_SERVICES_TABLE_GUID;
  VOID *table = nullptr;
  // A missing HOB list leaves the head null; every HOB search then finds nothing.
  FindConfigurationTable(HobListGuid, &table);
  Firmware.HobListHead = table;
  // A DXE core always publishes its services table; without one the GCD steps are skipped.
  FindConfigurationTable(DxeServicesGuid, &table);
  Firmware.DxeServices = static_cast<EFI_DXE_SERVICES *>(table);
}

EFI_STATUS FindConfigurationTable(const EFI_GUID &Guid, VOID **Table) {
  *Table = nullptr;
  const EFI_SYSTEM_TABLE *st = Firmware.SystemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEquals(st->ConfigurationTable[i].VendorGuid, Guid)) {
      *Table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID &Guid) {
  UINT8 *hob = static_cast<UINT8 *>(Firmware.HobListHead);
  if (hob == nullptr) return nullptr;
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length shorter than the header is a corrupt list: stepping by it would never reach
    // the end, so the search gives up here. So does a length that is not a multiple of 8,
    // which every HOB has: the next header would not be where the producer put it.
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || (header->HobLength & 7) != 0) return nullptr;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      EFI_HOB_GUID_TYPE *guidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(hob);
      if (GuidEquals(guidHob->Name, Guid)) return guidHob;
    }
    hob += header->HobLength;
  }
}

VOID *PagesAlloc(EFI_MEMORY_TYPE Type, UINTN Pages) {
  if (Pages == 0) return nullptr;
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = Firmware.BootServices->AllocatePages(AllocateAnyPages, Type, Pages, &address);
  if (EFI_ERROR(status)) return nullptr;
  return reinterpret_cast<VOID *>(address);
}

VOID *PagesAlloc2M(UINTN Pages) {
  if (Pages == 0) return nullptr;
  constexpr UINTN PagesPer2M = 512;
  constexpr UINT64 Size2M = 0x200000;
  UINTN total = Pages + PagesPer2M;
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = Firmware.BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, total, &address);
  if (EFI_ERROR(status)) return nullptr;
  EFI_PHYSICAL_ADDRESS aligned = (address + Size2M - 1) & ~(Size2M - 1);
  UINTN before = static_cast<UINTN>((aligned - address) >> EFI_PAGE_SHIFT);
  UINTN after = total - before - Pages;
  // Returning the unused head and tail cannot fail for pages just allocated; a firmware that
  // refuses only keeps them reserved.
  if (before != 0) Firmware.BootServices->FreePages(address, before);
  if (after != 0) Firmware.BootServices->FreePages(aligned + EFI_PAGES_TO_SIZE(Pages), after);
  return reinterpret_cast<VOID *>(aligned);
}

VOID *PoolAlloc(UINTN Size) {
  if (Size == 0) return nullptr;
  VOID *buffer = nullptr;
  EFI_STATUS status = Firmware.BootServices->AllocatePool(EfiBootServicesData, Size, &buffer);
  return EFI_ERROR(status) ? nullptr : buffer;
}

VOID *PoolAllocZeroed(EFI_MEMORY_TYPE Type, UINTN Size) {
  if (Size == 0) return nullptr;
  VOID *buffer = nullptr;
  EFI_STATUS status = Firmware.BootServices->AllocatePool(Type, Size, &buffer);
  if (EFI_ERROR(status)) return nullptr;
  ZeroBytes(buffer, Size);
  return buffer;
}

void PoolFree(VOID *Buffer) {
  if (Buffer != nullptr) Firmware.BootServices->FreePool(Buffer);
}
