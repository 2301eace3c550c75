// EFI_SMM_BASE2_PROTOCOL (PI 1.8 volume 4 section 1.5).
#pragma once

#include "uefi/base.h"

// Declares the two-call interface through which a driver asks whether it is running inside SMM and
// fetches the SMM system table; that table's type stays incomplete here, so code can only pass
// pointers to it.
#define EFI_SMM_BASE2_PROTOCOL_GUID \
  {0xf4ccbfb7, 0xf6e0, 0x47fd, {0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91}}

struct EFI_SMM_BASE2_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE2;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
