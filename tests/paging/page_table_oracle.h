// An independent reading of x64 page tables for the tests: what the processor would make of a
// linear address (Intel SDM vol. 3A, 4.5), written without any of the driver's paging code,
// and a builder of identity hierarchies in host memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace oracle {

constexpr uint64_t P = 1, RW = 2, US = 4, PWT = 8, PCD = 0x10, A = 0x20, D = 0x40, PS = 0x80, G = 0x100;
constexpr uint64_t XD = 1ull << 63;
constexpr uint64_t PK = 0xFull << 59;
constexpr uint64_t Frame = 0x000FFFFFFFFFF000ull;
constexpr uint64_t KiB4 = 0x1000, MiB2 = 0x200000, GiB1 = 0x40000000;

struct Translation {
  bool present = false;    // P set in every entry of the walk
  bool reachesLeaf = false;// a leaf was reached through present (or, looking through, nonzero) tables
  uint64_t physical = 0;   // from the leaf's frame (also of a leaf whose P is clear)
  uint64_t leafSize = 0;   // 4 KiB, 2 MiB or 1 GiB; else the span of the entry that ended the walk
  bool writable = false, user = false, executeDisable = false; // RW, US ANDed; XD ORed
  unsigned memoryType = 0; // PWT | PCD << 1 | PAT << 2 of the leaf
  uint64_t leaf = 0;       // the raw leaf entry
  unsigned tablesWalked = 0;
};

// Walks from root with levels (4 or 5). A table entry whose P is clear ends the walk (the
// processor would fault); a leaf whose P is clear still yields its frame, so that tests can
// tell that a page made not present kept its address.
inline Translation Translate(uint64_t root, unsigned levels, uint64_t va) {
  Translation t;
  const uint64_t *table = reinterpret_cast<const uint64_t *>(root);
  bool p = true, rw = true, us = true, xd = false;
  for (unsigned level = levels; level >= 1; --level) {
    const unsigned shift = 12 + 9 * (level - 1);
    const uint64_t e = table[(va >> shift) & 0x1FF];
    ++t.tablesWalked;
    const uint64_t size = 1ull << shift;
    const bool leaf = level == 1 || ((level == 2 || level == 3) && (e & PS));
    if (!leaf) {
      if (!(e & P)) {
        t.leafSize = size;
        return t;
      }
      rw = rw && (e & RW);
      us = us && (e & US);
      xd = xd || (e & XD);
      table = reinterpret_cast<const uint64_t *>(e & Frame);
      continue;
    }
    t.reachesLeaf = true;
    t.leaf = e;
    t.leafSize = size;
    const uint64_t frameMask = Frame & ~(size - 1);
    t.physical = (e & frameMask) + (va & (size - 1));
    t.present = p && (e & P);
    t.writable = rw && (e & RW);
    t.user = us && (e & US);
    t.executeDisable = xd || (e & XD);
    const bool pat = level == 1 ? (e & 0x80) != 0 : (e & 0x1000) != 0;
    t.memoryType = ((e & PWT) ? 1 : 0) | ((e & PCD) ? 2 : 0) | (pat ? 4 : 0);
    return t;
  }
  return t;
}

// Counts the tables reachable from root through present table entries (root included).
inline uint64_t CountTables(uint64_t root, unsigned levels) {
  uint64_t count = 1;
  if (levels == 1) return count;
  const uint64_t *table = reinterpret_cast<const uint64_t *>(root);
  for (unsigned i = 0; i < 512; ++i) {
    const uint64_t e = table[i];
    if (!(e & P)) continue;
    if ((levels == 2 || levels == 3) && (e & PS)) continue;
    count += CountTables(e & Frame, levels - 1);
  }
  return count;
}

// Page-aligned host pages for tables, freed with the pool.
class TablePages {
public:
  TablePages() = default;
  TablePages(const TablePages &) = delete;
  TablePages &operator=(const TablePages &) = delete;
  ~TablePages() {
    for (void *p : pages_) std::free(p);
  }
  uint64_t *NewTable() {
    void *p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    pages_.push_back(p);
    return static_cast<uint64_t *>(p);
  }
  // Whole pages for a buffer (not zeroed: the code under test must not rely on it).
  void *NewBuffer(uint64_t bytes) {
    if (bytes == 0) return nullptr;
    void *p = std::aligned_alloc(4096, bytes);
    std::memset(p, 0xAF, bytes);
    pages_.push_back(p);
    return p;
  }
  size_t Count() const { return pages_.size(); }

private:
  std::vector<void *> pages_;
};

// An identity hierarchy: the root and the top tables down to the level-3 table covering an
// address; Map1G/Map2M/Map4K put leaves in it.
class IdentityTables {
public:
  IdentityTables(TablePages &pages, unsigned levels) : pages_(pages), levels_(levels) { root_ = pages.NewTable(); }
  uint64_t Root() const { return reinterpret_cast<uint64_t>(root_); }
  unsigned Levels() const { return levels_; }

  // The entry at level for va, making tables (P | RW) on the way.
  uint64_t *EntryFor(uint64_t va, unsigned level) {
    uint64_t *table = root_;
    for (unsigned l = levels_; l > level; --l) {
      uint64_t &e = table[(va >> (12 + 9 * (l - 1))) & 0x1FF];
      if (e == 0) e = reinterpret_cast<uint64_t>(pages_.NewTable()) | P | RW;
      table = reinterpret_cast<uint64_t *>(e & Frame);
    }
    return &table[(va >> (12 + 9 * (level - 1))) & 0x1FF];
  }
  void Map1G(uint64_t va, uint64_t bits = P | RW) { *EntryFor(va, 3) = (va & ~(GiB1 - 1)) | bits | PS; }
  void Map2M(uint64_t va, uint64_t bits = P | RW) { *EntryFor(va, 2) = (va & ~(MiB2 - 1)) | bits | PS; }
  void Map4K(uint64_t va, uint64_t bits = P | RW) { *EntryFor(va, 1) = (va & ~(KiB4 - 1)) | bits; }

private:
  TablePages &pages_;
  unsigned levels_;
  uint64_t *root_;
};

} // namespace oracle
