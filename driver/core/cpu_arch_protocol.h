// The EFI_CPU_ARCH_PROTOCOL instance of the driver.
#pragma once

#include "uefi/uefi.h"

extern EFI_CPU_ARCH_PROTOCOL CpuArchProtocol;

// The member that programs cache types and access attributes (memory_attributes.cpp).
EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes);
