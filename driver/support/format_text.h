// The text formatter behind the serial diagnostics: a printf-like walk of a format string over
// successive 64-bit argument slots, into a caller buffer, without allocating.
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

// FormatText flags.
constexpr UINT32 FormatWideOutput = 0x40;  // output characters are CHAR16
constexpr UINT32 FormatWideFormat = 0x100; // the format string is CHAR16
constexpr UINT32 FormatCountOnly = 0x2000; // count the output, write nothing

// Neither the buffer nor the format string may exceed this many characters.
constexpr UINTN FormatTextLimit = 1000000;

// Where the arguments come from. Each argument occupies one 64-bit slot: integers of any
// width, characters and pointers alike, so callers of the variadic form pass every argument
// as a 64-bit value (UINT64, UINTN or a pointer). With Variadic set the slots are taken from
// it (and it is advanced); otherwise from Slots, where slots past SlotCount read as 0.
struct FORMAT_ARGUMENTS {
  const UINT64 *Slots;
  UINTN SlotCount;
  va_list *Variadic;
};

// Formats Format into Buffer, which holds BufferSize characters including the terminating NUL,
// and returns the number of characters produced without the NUL. Returns 0 and writes nothing
// when BufferSize is 0 or Buffer is null (unless counting only), when Format is null, or when
// BufferSize or the length of Format exceeds FormatTextLimit. Output stops when the buffer is
// full; the NUL is always written unless counting only. Line feeds come out as CR LF.
// Conversions: d u x X p c a s S g t r, with the flags - + space , 0 width .precision * l L.
UINTN FormatText(VOID *Buffer, UINTN BufferSize, UINT32 Flags, const VOID *Format, FORMAT_ARGUMENTS *Arguments);
