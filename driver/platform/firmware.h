// Firmware services: the tables the entry point keeps, and thin wrappers around the boot
// services, the configuration table and the HOB list.
#pragma once

#include "uefi/uefi.h"

// The firmware pointers kept for the driver's lifetime.
struct FIRMWARE_TABLES {
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_DXE_SERVICES *DxeServices;
  VOID *HobListHead;
};

extern FIRMWARE_TABLES Firmware;

// Keeps SystemTable and its boot services, then looks up the HOB list and the DXE services
// table in the configuration table. A missing table leaves its pointer null.
void CacheFirmwareTables(EFI_SYSTEM_TABLE *SystemTable);

// Sets *Table to null, then to the first configuration-table entry named Guid.
// EFI_NOT_FOUND when there is none.
EFI_STATUS FindConfigurationTable(const EFI_GUID &Guid, VOID **Table);

// First GUID-extension HOB named Guid, or null. The walk stops at the end of the list, and also
// at a HOB too short to hold its own header (which would never advance) or whose length is not
// a multiple of 8 (a corrupt list). A GUID HOB too short to hold its name is skipped unread.
EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID &Guid);

// Null on failure or for 0 pages / 0 bytes.
VOID *PagesAlloc(EFI_MEMORY_TYPE Type, UINTN Pages);
// Pages of boot-services data starting on a 2 MiB boundary.
VOID *PagesAlloc2M(UINTN Pages);
// Boot-services data pool.
VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZeroed(EFI_MEMORY_TYPE Type, UINTN Size);
void PoolFree(VOID *Buffer);
