// PI DXE services table and the global coherency domain (GCD) memory-space types
// (PI 1.8 volume 2, sections 7.2 and 9.2).
#pragma once

#include "uefi/system_table.h"

// Declares the table through which a DXE driver inspects and changes the firmware's map of memory
// and I/O space and controls the driver dispatcher. The table is looked up by its GUID among the
// configuration tables, and this signature in its header identifies it. Descriptors report a
// range's type, capabilities and current attributes; the set functions then take a base and length
// to change them. Capabilities say what a range can support and attributes what is in force, so a
// new attribute has to be covered by the capabilities first. The functions take no This pointer,
// unlike protocol members.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL // "DXE_SERV"
#define EFI_DXE_SERVICES_TABLE_GUID \
  {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}}

// A numbering separate from EFI_MEMORY_TYPE: 2 is system memory here but EfiLoaderData there, so
// values must not be carried from one to the other. This one classifies address space, not what an
// allocation is used for.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
  // A bound for range checks, not a type a descriptor should carry.
  EfiGcdMemoryTypeMaximum = 7,
};
static_assert(sizeof(EFI_GCD_MEMORY_TYPE) == 4);

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent = 0,
  EfiGcdIoTypeReserved = 1,
  EfiGcdIoTypeIo = 2,
  EfiGcdIoTypeMaximum = 3,
};

// Selects both the limit and the direction of the search. The MaxAddress forms read the caller's
// BaseAddress as an upper limit, and EfiGcdAllocateAddress reads it as the exact place.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp = 0,
  EfiGcdAllocateMaxAddressSearchBottomUp = 1,
  EfiGcdAllocateMaxAddressSearchTopDown = 2,
  EfiGcdAllocateAnySearchTopDown = 3,
  EfiGcdAllocateAddress = 4,
  EfiGcdMaxAllocateType = 5,
};
static_assert(sizeof(EFI_GCD_ALLOCATE_TYPE) == 4);

// One range of the memory map. The array returned by EFI_GET_MEMORY_SPACE_MAP is walked in steps
// of its 56 bytes, so a wrong size would corrupt every entry after the first.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  // Four bytes at offset 32; the compiler adds four of padding so that the ImageHandle pointer
  // lands on 40.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 48);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

// The I/O counterpart has no capabilities or attributes, so the type follows Length directly at
// offset 16. With the padding after it, the structure takes 40 bytes.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
// Alignment is an exponent, not a byte count: 12 asks for a 4 KiB boundary. BaseAddress is read as
// well as written, since the limit or fixed address goes in through it and the address chosen
// comes back.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                                                      UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Fills a descriptor the caller owns, describing the range that contains BaseAddress; that range
// may begin below the address asked for.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
// The value replaces the attributes of the range instead of adding to them, so to change one bit,
// read the descriptor first and pass the others back.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);
// The double pointer means that the firmware allocates the array and hands it over; the caller
// releases it with FreePool. It is a snapshot, and later changes to the map do not appear in it.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                     EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType, EFI_PHYSICAL_ADDRESS BaseAddress,
                                             UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_IO_TYPE GcdIoType,
                                                  UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
// Ownership works as for the memory map: the caller frees the returned array.
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// FileName is the GUID that names a file in the firmware volume, not a text string.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// Size counts the bytes at FirmwareVolumeHeader, and the handle made for the volume is returned
// through the last argument.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

// The order is the binary interface. The common header takes 0x18 bytes and eighteen pointers of 8
// bytes follow, so the table ends at 0x18 + 0x90 = 0xA8.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Stands last, at 0xA0, apart from the related memory functions. Moving it beside them would
  // shift the entries in between and make callers jump to the wrong function.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, AddMemorySpace) == 0x18);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceMap) == 0x48);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 0xA0);
static_assert(sizeof(EFI_DXE_SERVICES) == 0xA8);
