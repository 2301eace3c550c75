// Helpers for the mapping engine: the two-call protocol (ask the size, then map into a buffer
// of exactly that size), and an independent count of the fewest tables a mapping needs.
#pragma once

#include <gtest/gtest.h>

#include "paging/page_mapping.h"
#include "paging/page_table_oracle.h"

namespace paging_test {

struct MAP_RESULT {
  EFI_STATUS status;     // of the second call (or of the first when it did not ask for memory)
  uint64_t bytesAsked;   // what the first call said it needs (0 when it succeeded at once)
  uint64_t bytesLeft;    // buffer size after the second call
  uint64_t buffer;       // the buffer given, 0 for none
};

inline MAP_RESULT MapTwice(oracle::TablePages &pages, UINT64 &root, UINT32 mode, uint64_t linear, uint64_t length,
                           uint64_t attribute, uint64_t mask) {
  MAP_RESULT r{};
  const MAPPING_BITS a{attribute}, m{mask};
  UINTN size = 0;
  r.status = MapLinearRange(&root, mode, nullptr, &size, linear, length, &a, &m);
  if (r.status != EFI_BUFFER_TOO_SMALL) return r;
  r.bytesAsked = size;
  void *buffer = pages.NewBuffer(size);
  r.buffer = reinterpret_cast<uint64_t>(buffer);
  r.status = MapLinearRange(&root, mode, buffer, &size, linear, length, &a, &m);
  r.bytesLeft = size;
  return r;
}

// The fewest tables that map [a, a + n) to t onwards into an empty hierarchy with `levels`
// levels and leaves up to level `largest`: the root, plus, at every lower level, one table for
// each aligned span of the level above that the range touches and that cannot be one leaf.
inline uint64_t FewestTables(uint64_t a, uint64_t n, uint64_t t, unsigned levels, unsigned largest) {
  if (n == 0) return 0;
  uint64_t tables = 1;
  for (unsigned level = 1; level < levels; ++level) {
    const uint64_t span = 1ull << (12 + 9 * level); // what one entry of the level above covers
    for (uint64_t s = a & ~(span - 1); s < a + n; s += span) {
      const bool inside = s >= a && s + span <= a + n;
      const bool leafAbove = level + 1 <= largest && inside && ((t + (s - a)) & (span - 1)) == 0;
      if (!leafAbove) ++tables;
    }
  }
  return tables;
}

} // namespace paging_test
