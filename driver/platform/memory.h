// Memory copy and fill primitives. The image also uses them as memcpy, memmove and memset,
// which the compiler emits for structure copies and large initializers.
#pragma once

#include "uefi/base.h"

// Safe for overlap: forward in 8-byte units then bytes, or backward (8-byte units, then bytes)
// when the destination lies above an overlapping source. The fills store whole 8-byte words
// between an unaligned head and tail.
void CopyBytes(void *Destination, const void *Source, UINTN Length);
void ZeroBytes(void *Buffer, UINTN Length);
void FillBytes(void *Buffer, UINTN Length, UINT8 Value);
void FillWords32(void *Buffer, UINTN Count, UINT32 Value);
void FillWords64(void *Buffer, UINTN Count, UINT64 Value);
