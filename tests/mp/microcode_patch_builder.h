// Builds microcode patches in the update format (48-byte header, data, optional extended
// signature table) with correct checksums, for the microcode tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace fixture {

struct ExtendedEntry {
  uint32_t signature, flags;
  bool badChecksum = false;
};

struct PatchFields {
  uint32_t revision = 0x10;
  uint32_t signature = 0x000506E3;
  uint32_t flags = 0x2; // platform id 1
  uint32_t headerVersion = 1, loaderRevision = 1;
  uint32_t dataSize = 976;  // 48 + 976 = 1024 without an extended table
  uint32_t totalSize = 0;   // 0: computed (header + data + table, rounded up to 1 KiB)
  bool keepTotalSize = false; // store totalSize as given, even 0
  std::vector<ExtendedEntry> extended;
  bool badChecksum = false;
};

inline void Put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}
inline uint32_t Get32(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}
inline uint32_t Sum32(const std::vector<uint8_t> &bytes, size_t offset, size_t dwords) {
  uint32_t sum = 0;
  for (size_t i = 0; i < dwords; ++i) sum += Get32(bytes, offset + 4 * i);
  return sum;
}

inline std::vector<uint8_t> BuildPatch(const PatchFields &s) {
  const uint32_t data = s.dataSize == 0 ? 2000 : s.dataSize;
  const uint32_t tableBytes = s.extended.empty() ? 0 : 20 + 12 * static_cast<uint32_t>(s.extended.size());
  uint32_t total = s.totalSize;
  if (!s.keepTotalSize && total == 0) total = (48 + data + tableBytes + 1023) / 1024 * 1024;
  if (s.dataSize == 0) total = 2048;
  const size_t bytesNeeded = std::max<size_t>(48 + data + tableBytes, total);
  std::vector<uint8_t> p(bytesNeeded, 0);
  for (size_t i = 48; i < 48 + data; ++i) p[i] = static_cast<uint8_t>(i * 7);
  Put32(p, 0, s.headerVersion);
  Put32(p, 4, s.revision);
  Put32(p, 8, 0x20240101);
  Put32(p, 12, s.signature);
  Put32(p, 20, s.loaderRevision);
  Put32(p, 24, s.flags);
  Put32(p, 28, s.dataSize);
  Put32(p, 32, s.dataSize == 0 ? 0 : total);
  if (!s.extended.empty()) {
    const size_t table = 48 + data;
    Put32(p, table, static_cast<uint32_t>(s.extended.size()));
    for (size_t i = 0; i < s.extended.size(); ++i) {
      Put32(p, table + 20 + 12 * i, s.extended[i].signature);
      Put32(p, table + 24 + 12 * i, s.extended[i].flags);
    }
  }
  // Header checksum: the whole patch sums to 0.
  const size_t sumBytes = std::min<size_t>(total, p.size());
  Put32(p, 16, 0);
  Put32(p, 16, 0u - Sum32(p, 0, sumBytes / 4) + (s.badChecksum ? 1 : 0));
  if (!s.extended.empty()) {
    const size_t table = 48 + data;
    const uint32_t headerSum = s.signature + s.flags + Get32(p, 16);
    for (size_t i = 0; i < s.extended.size(); ++i) {
      const ExtendedEntry &e = s.extended[i];
      Put32(p, table + 28 + 12 * i, headerSum - e.signature - e.flags + (e.badChecksum ? 1 : 0));
    }
    // Extended checksum: the table (to the end of the patch) sums to 0.
    const size_t tableDwords = (total - table) / 4;
    Put32(p, table + 4, 0);
    Put32(p, table + 4, 0u - Sum32(p, table, tableDwords));
    // Keep the whole patch summing to 0 after the table was filled in: adjust the last
    // reserved table dword (bytes 8..19 of the table header are reserved) in step with the
    // header checksum. The table sum includes the reserved dword too, so adjust the pair.
    const uint32_t whole = Sum32(p, 0, sumBytes / 4);
    if (whole != (s.badChecksum ? 1u : 0u)) {
      // Put the correction in a data dword, outside the table, so the table sum stays 0.
      Put32(p, 48, Get32(p, 48) - whole + (s.badChecksum ? 1u : 0u));
    }
  }
  return p;
}

} // namespace fixture
