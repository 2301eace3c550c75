// Vector hand-off information (PI 1.8 volume 1 section 9.2.x, EFI_VECTOR_HANDOFF_INFO), which
// the earlier phase publishes as a configuration table so that DXE keeps some of its vectors.
#pragma once

#include "uefi/base.h"

// The standard spells the macro with one F.
#define EFI_VECTOR_HANDOF_TABLE_GUID \
  {0x996ec11c, 0x5397, 0x4e73, {0xb5, 0x8f, 0x82, 0x7e, 0x52, 0x90, 0x6d, 0xef}}

#define EFI_VECTOR_HANDOFF_DO_NOT_HOOK 0x00000000U
#define EFI_VECTOR_HANDOFF_HOOK_BEFORE 0x00000001U
#define EFI_VECTOR_HANDOFF_HOOK_AFTER 0x00000002U
#define EFI_VECTOR_HANDOFF_LAST_ENTRY 0x80000000U

struct EFI_VECTOR_HANDOFF_INFO {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
};
static_assert(offsetof(EFI_VECTOR_HANDOFF_INFO, Attribute) == 4);
static_assert(offsetof(EFI_VECTOR_HANDOFF_INFO, Owner) == 8);
static_assert(sizeof(EFI_VECTOR_HANDOFF_INFO) == 24);
