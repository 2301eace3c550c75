// The few C library routines the compiler may call. Built with -fno-builtin so the loops stay
// loops.
#include "testbed.h"

// Copies upward, so if d overlaps s from above, it would reread bytes already overwritten; memmove
// handles that case.
extern "C" void *memcpy(void *d, const void *s, UINTN n) {
  UINT8 *dd = static_cast<UINT8 *>(d);
  const UINT8 *ss = static_cast<const UINT8 *>(s);
  for (UINTN i = 0; i < n; ++i) dd[i] = ss[i];
  return d;
}

extern "C" void *memmove(void *d, const void *s, UINTN n) {
  UINT8 *dd = static_cast<UINT8 *>(d);
  const UINT8 *ss = static_cast<const UINT8 *>(s);
  // Direction keeps unread source bytes intact: moving three bytes up by one copies index 2, then
  // 1, then 0.
  if (dd < ss) {
    for (UINTN i = 0; i < n; ++i) dd[i] = ss[i];
  } else {
    while (n-- != 0) dd[n] = ss[n];
  }
  return d;
}

extern "C" void *memset(void *d, int c, UINTN n) {
  UINT8 *dd = static_cast<UINT8 *>(d);
  // Only the low byte of c is stored, so 0x1CC fills with 0xCC.
  for (UINTN i = 0; i < n; ++i) dd[i] = static_cast<UINT8>(c);
  return d;
}

extern "C" int memcmp(const void *a, const void *b, UINTN n) {
  const UINT8 *x = static_cast<const UINT8 *>(a);
  const UINT8 *y = static_cast<const UINT8 *>(b);
  for (UINTN i = 0; i < n; ++i) {
    // Bytes compare unsigned, so 0x80 orders above 0x7F.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

namespace tb {

bool StringEquals(const char *a, const char *b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  // True only if both strings ended together: "ab" against "abc" compares 0 with 'c'.
  return *a == *b;
}

UINTN StringLength(const char *s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace tb
