// Built with -fno-builtin in the image so that the compiler does not turn these loops back
// into calls to memcpy or memset.
#include "platform/memory.h"

void CopyBytes(void *Destination, const void *Source, UINTN Length) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  const UINT8 *s = static_cast<const UINT8 *>(Source);
  if (d == s || Length == 0) return;
  if (d > s && d < s + Length) {
    // Destination above an overlapping source: copy backwards so no byte is read after it
    // has been overwritten.
    while (Length-- != 0) d[Length] = s[Length];
    return;
  }
  while (Length >= 8) {
    UINT64 v;
    __builtin_memcpy(&v, s, 8);
    __builtin_memcpy(d, &v, 8);
    d += 8;
    s += 8;
    Length -= 8;
  }
  while (Length-- != 0) *d++ = *s++;
}

void ZeroBytes(void *Buffer, UINTN Length) { FillBytes(Buffer, Length, 0); }

void FillBytes(void *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *p = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) p[i] = Value;
}

void FillWords32(void *Buffer, UINTN Count, UINT32 Value) {
  UINT32 *p = static_cast<UINT32 *>(Buffer);
  for (UINTN i = 0; i < Count; ++i) p[i] = Value;
}

void FillWords64(void *Buffer, UINTN Count, UINT64 Value) {
  UINT64 *p = static_cast<UINT64 *>(Buffer);
  for (UINTN i = 0; i < Count; ++i) p[i] = Value;
}
