#include "platform/memory.h"

namespace {

// 8-byte loads and stores at any alignment; the compiler makes them single moves.
inline UINT64 Load64(const UINT8 *P) {
  UINT64 v;
  __builtin_memcpy(&v, P, 8);
  return v;
}

inline void Store64(UINT8 *P, UINT64 V) { __builtin_memcpy(P, &V, 8); }

// Whole 8-byte words from P on, four to a step: a page of page-table entries or a cleared
// record costs an eighth of the stores a byte loop makes and a quarter of its loop tests.
inline UINT8 *StoreWords(UINT8 *P, UINTN Words, UINT64 Pattern) {
  for (; Words >= 4; Words -= 4, P += 32) {
    Store64(P, Pattern);
    Store64(P + 8, Pattern);
    Store64(P + 16, Pattern);
    Store64(P + 24, Pattern);
  }
  for (; Words != 0; --Words, P += 8) Store64(P, Pattern);
  return P;
}

} // namespace

void CopyBytes(void *Destination, const void *Source, UINTN Length) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  const UINT8 *s = static_cast<const UINT8 *>(Source);
  if (d == s || Length == 0) return;
  if (d > s && d < s + Length) {
    // Destination above an overlapping source: copy backwards so no byte is read after it
    // has been overwritten. Each word is loaded whole before it is stored, so a word may span
    // the overlap.
    while (Length >= 8) {
      Length -= 8;
      Store64(d + Length, Load64(s + Length));
    }
    while (Length-- != 0) d[Length] = s[Length];
    return;
  }
  for (; Length >= 32; Length -= 32, d += 32, s += 32) {
    // Forward: a word is read before the store that follows it, so a destination below an
    // overlapping source still sees every byte before it is overwritten.
    Store64(d, Load64(s));
    Store64(d + 8, Load64(s + 8));
    Store64(d + 16, Load64(s + 16));
    Store64(d + 24, Load64(s + 24));
  }
  for (; Length >= 8; Length -= 8, d += 8, s += 8) Store64(d, Load64(s));
  while (Length-- != 0) *d++ = *s++;
}

void ZeroBytes(void *Buffer, UINTN Length) { FillBytes(Buffer, Length, 0); }

void FillBytes(void *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *p = static_cast<UINT8 *>(Buffer);
  if (Length >= 16) {
    // Bytes up to an 8-byte boundary, then words, then the rest.
    const UINT64 pattern = 0x0101010101010101ULL * Value;
    while ((reinterpret_cast<UINTN>(p) & 7) != 0) {
      *p++ = Value;
      --Length;
    }
    p = StoreWords(p, Length / 8, pattern);
    Length &= 7;
  }
  while (Length-- != 0) *p++ = Value;
}

void FillWords32(void *Buffer, UINTN Count, UINT32 Value) {
  UINT32 *p = static_cast<UINT32 *>(Buffer);
  if (Count >= 4 && (reinterpret_cast<UINTN>(p) & 7) == 4) {
    *p++ = Value;
    --Count;
  }
  if (Count >= 2 && (reinterpret_cast<UINTN>(p) & 7) == 0) {
    UINT8 *end = StoreWords(reinterpret_cast<UINT8 *>(p), Count / 2, static_cast<UINT64>(Value) << 32 | Value);
    p = reinterpret_cast<UINT32 *>(end);
    Count &= 1;
  }
  for (UINTN i = 0; i < Count; ++i) p[i] = Value;
}

void FillWords64(void *Buffer, UINTN Count, UINT64 Value) { StoreWords(static_cast<UINT8 *>(Buffer), Count, Value); }
