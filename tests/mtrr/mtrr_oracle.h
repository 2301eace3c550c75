// A second evaluator of the MTRR rules, written apart from the driver's decode on purpose: a
// variable MTRR matches an address when the address and PhysBase agree on every bit PhysMask
// selects (the processor's own test), instead of decoding pairs into ranges; the fixed-range
// bytes are found by arithmetic on the architectural layout rather than by table walk.
//
// The effective type follows the processor's precedence: MTRRs disabled give UC; below 1 MiB
// with fixed ranges enabled, the fixed byte; otherwise UC over everything, WT over WB,
// identical types agree, no match gives the default type, and any other overlap is undefined
// (Undefined), which a correct plan never produces.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace oracle {

constexpr int Undefined = -1;

struct Pair {
  uint64_t base, mask;
};

struct Registers {
  uint32_t width = 36;
  uint64_t defType = 0;   // raw IA32_MTRR_DEF_TYPE
  uint64_t fixed[11] = {}; // 0x250, 0x258, 0x259, 0x268..0x26F
  std::vector<Pair> variable;
};

inline uint64_t AddressMask(uint32_t width) { return ((width >= 64) ? ~0ull : (1ull << width) - 1) & ~0xFFFull; }

// Byte of the fixed MTRRs for an address below 1 MiB: 8 x 64 KiB, 16 x 16 KiB, 64 x 4 KiB.
inline uint8_t FixedByte(const Registers &r, uint64_t address) {
  unsigned index, byte;
  if (address < 0x80000) {
    index = 0;
    byte = static_cast<unsigned>(address >> 16);
  } else if (address < 0xC0000) {
    const unsigned unit = static_cast<unsigned>((address - 0x80000) >> 14);
    index = 1 + unit / 8;
    byte = unit % 8;
  } else {
    const unsigned unit = static_cast<unsigned>((address - 0xC0000) >> 12);
    index = 3 + unit / 8;
    byte = unit % 8;
  }
  return static_cast<uint8_t>(r.fixed[index] >> (8 * byte));
}

inline int VariableType(const Registers &r, uint64_t address) {
  const uint64_t addressMask = AddressMask(r.width);
  std::set<int> matched;
  for (const Pair &p : r.variable) {
    if ((p.mask & 0x800) == 0) continue;
    const uint64_t select = p.mask & addressMask;
    if ((address & select) == (p.base & select)) matched.insert(static_cast<int>(p.base & 0xFF));
  }
  if (matched.empty()) return static_cast<int>(r.defType & 0x7);
  if (matched.size() == 1) return *matched.begin();
  if (matched.count(0)) return 0;                                 // UC wins
  if (matched == std::set<int>{4, 6}) return 4;                   // WT over WB
  return Undefined;
}

inline int EffectiveType(const Registers &r, uint64_t address) {
  if ((r.defType & (1ull << 11)) == 0) return 0;
  if (address < 0x100000 && (r.defType & (1ull << 10)) != 0) return FixedByte(r, address);
  return VariableType(r, address);
}

// Pairs for a list of {base, length, type} MTRRs, encoded here from the architectural layout.
inline Pair Encode(uint64_t base, uint64_t length, uint32_t type, uint32_t width) {
  return {base | type, (~(length - 1) & AddressMask(width)) | 0x800};
}

// Every address where the effective type may change: the boundaries of each variable MTRR
// (bits below its mask's lowest set bit vary inside it), the fixed sub-ranges, and extra ones.
inline std::set<uint64_t> Boundaries(const Registers &r, const std::set<uint64_t> &extra) {
  std::set<uint64_t> points = extra;
  points.insert(0);
  for (uint64_t a = 0; a < 0x80000; a += 0x10000) points.insert(a);
  for (uint64_t a = 0x80000; a < 0xC0000; a += 0x4000) points.insert(a);
  for (uint64_t a = 0xC0000; a <= 0x100000; a += 0x1000) points.insert(a);
  const uint64_t addressMask = AddressMask(r.width);
  for (const Pair &p : r.variable) {
    if ((p.mask & 0x800) == 0) continue;
    const uint64_t select = p.mask & addressMask;
    const uint64_t length = (~select & addressMask) + 0x1000;
    // A contiguous MTRR when the mask is contiguous from the top; this driver writes no other.
    const uint64_t start = p.base & select;
    points.insert(start);
    points.insert(start + length);
  }
  return points;
}

// An expected map: the type from each key up to the next key.
using TypeMap = std::map<uint64_t, int>;

inline void Assign(TypeMap &map, uint64_t base, uint64_t end, int type) {
  // Keep the type at `end` as it was, then overwrite [base, end).
  auto typeAt = [&](uint64_t a) {
    auto it = map.upper_bound(a);
    --it;
    return it->second;
  };
  const int after = typeAt(end);
  map.erase(map.lower_bound(base), map.lower_bound(end));
  map[base] = type;
  if (map.find(end) == map.end()) map[end] = after;
}

inline int TypeAt(const TypeMap &map, uint64_t address) {
  auto it = map.upper_bound(address);
  --it;
  return it->second;
}

// Compares the effective type under r with the expected map over [0, limit): at every boundary
// of either, and at the last byte of every piece between boundaries. Empty on success, else a
// description of the first difference.
inline std::string Compare(const Registers &r, const TypeMap &expected, uint64_t limit) {
  std::set<uint64_t> extra;
  for (const auto &entry : expected) extra.insert(entry.first);
  std::set<uint64_t> points = Boundaries(r, extra);
  points.insert(limit);
  uint64_t previous = 0;
  bool first = true;
  for (uint64_t point : points) {
    if (point > limit) break;
    if (!first && point > previous) {
      for (uint64_t probe : {previous, point - 1}) {
        const int got = EffectiveType(r, probe);
        const int want = TypeAt(expected, probe);
        if (got != want) {
          std::ostringstream out;
          out << "at 0x" << std::hex << probe << ": effective " << std::dec << got << ", expected " << want;
          return out.str();
        }
      }
    }
    previous = point;
    first = false;
  }
  return {};
}

} // namespace oracle
