// The 10-byte operand of LGDT/SGDT/LIDT/SIDT in 64-bit mode, kept apart from the primitives so
// that records holding one need not see them.
#pragma once

#include "uefi/base.h"

// The 10-byte operand of LGDT/SGDT/LIDT/SIDT in 64-bit mode.
struct __attribute__((packed)) DESCRIPTOR_TABLE_REGISTER {
  UINT16 Limit;
  UINT64 Base;
};
static_assert(sizeof(DESCRIPTOR_TABLE_REGISTER) == 10);
static_assert(offsetof(DESCRIPTOR_TABLE_REGISTER, Base) == 2);
