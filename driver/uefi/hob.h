// PI hand-off block (HOB) headers (PI 1.8 volume 3, chapter 5) and the self-test records that
// the security phase hands over (PI 1.8 volume 1, EFI_SEC_PLATFORM_INFORMATION2_PPI).
#pragma once

#include "uefi/base.h"

#define EFI_HOB_LIST_GUID {0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows; HobLength covers the header, the name and the data.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

#define EFI_SEC_PLATFORM_INFORMATION_GUID \
  {0x6f8c2b35, 0xfef4, 0x448d, {0x82, 0x56, 0xe1, 0x1b, 0x19, 0xd6, 0x10, 0x77}}
#define EFI_SEC_PLATFORM_INFORMATION2_GUID \
  {0x9e9f374b, 0x8f16, 0x4230, {0x98, 0x24, 0x58, 0x46, 0xee, 0x76, 0x6a, 0x97}}

// The x64 self-test word (EFI_HEALTH_FLAGS): zero means the processor passed.
typedef UINT32 EFI_HEALTH_FLAGS;

struct EFI_SEC_PLATFORM_INFORMATION_CPU {
  UINT32 CpuLocation; // APIC ID
  EFI_HEALTH_FLAGS InfoRecord;
};
static_assert(sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU) == 8);

struct EFI_SEC_PLATFORM_INFORMATION_RECORD2 {
  UINT32 NumberOfCpus;
  EFI_SEC_PLATFORM_INFORMATION_CPU CpuInstance[1];
};
static_assert(offsetof(EFI_SEC_PLATFORM_INFORMATION_RECORD2, CpuInstance) == 4);
