/*
 * Hands out pages from two host mappings, so a simulated physical address is also a usable host
 * pointer. The constructor sets up both regions, each with one used flag per page; allocating,
 * freeing and InUse then work on those flags under one lock. FindFit chooses a place, RegionOf
 * leads an address back to its region, and Mark changes the flags. Regions with zero pages are
 * skipped.
 */
#include "sim/physical_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {

namespace {

// Maps [base, base + size) exactly, or returns null. Old kernels ignore MAP_FIXED_NOREPLACE
// and treat the address as a hint, so the result is checked.
void *MapFixed(uint64_t base, uint64_t size) {
  // MAP_NORESERVE sets no swap aside up front, and anonymous pages take host memory only once
  // touched, so a large region costs little until it is used.
  void *p = mmap(reinterpret_cast<void *>(base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uint64_t>(p) != base) {
    munmap(p, size);
    return nullptr;
  }
  return p;
}

} // namespace

PhysicalMemory &PhysicalMemory::Instance() {
  // Never destroyed: the mappings live as long as the process.
  static PhysicalMemory *instance = new PhysicalMemory();
  return *instance;
}

PhysicalMemory::PhysicalMemory() {
  if (MapFixed(LowBase, LowEnd - LowBase) != nullptr) {
    low_.base = LowBase;
    low_.pages = (LowEnd - LowBase) / PageSize;
  } else {
    std::fprintf(stderr, "sim: cannot map [0x%llx, 0x%llx): below-1-MiB allocations will fail\n",
                 static_cast<unsigned long long>(LowBase), static_cast<unsigned long long>(LowEnd));
  }
  void *main = MapFixed(MainBase, MainSize);
  if (main == nullptr) {
    std::fprintf(stderr, "sim: cannot map 0x%llx; main memory mapped elsewhere, maximum-address "
                         "allocations below it will fail\n",
                 static_cast<unsigned long long>(MainBase));
    main = mmap(nullptr, MainSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (main == MAP_FAILED) main = nullptr;
  }
  if (main != nullptr) {
    // Taken from the mapping itself, since the fallback may lie anywhere; all later page
    // arithmetic starts from this base.
    main_.base = reinterpret_cast<uint64_t>(main);
    main_.pages = MainSize / PageSize;
  }
  low_.used.assign(low_.pages, false);
  main_.used.assign(main_.pages, false);
}

// The caller holds the lock. maxEnd is exclusive, and a page it cuts through does not count as
// usable. On failure *base is left as it was.
bool PhysicalMemory::FindFit(const Region &r, uint64_t maxEnd, uint64_t pages, uint64_t *base) {
  if (r.pages == 0 || pages == 0 || pages > r.pages) return false;
  uint64_t regionEnd = r.base + r.pages * PageSize;
  uint64_t end = maxEnd < regionEnd ? maxEnd : regionEnd;
  if (end <= r.base) return false;
  // Highest fit: walk down from the last usable page counting a run of free pages.
  uint64_t top = (end - r.base) / PageSize; // pages usable: [0, top)
  uint64_t run = 0;
  for (uint64_t i = top; i-- > 0;) {
    if (r.used[i]) {
      run = 0;
      continue;
    }
    // Walking down, i is the lowest page of the run and so the start of the block. With 8 usable
    // pages, page 6 used and 2 wanted, page 7 gives a run of 1, page 6 resets it, and pages 5 and
    // 4 complete it, so the block starts at page 4.
    if (++run == pages) {
      *base = r.base + i * PageSize;
      return true;
    }
  }
  return false;
}

void PhysicalMemory::Mark(Region &r, uint64_t base, uint64_t pages, bool used) {
  uint64_t first = (base - r.base) / PageSize;
  for (uint64_t i = 0; i < pages; ++i) r.used[first + i] = used;
  // Filling on allocation means a new owner never sees what an earlier one left; freed pages keep
  // their contents until then.
  if (used) std::memset(reinterpret_cast<void *>(base), FillPattern, pages * PageSize);
}

PhysicalMemory::Region *PhysicalMemory::RegionOf(uint64_t base, uint64_t pages) {
  for (Region *r : {&low_, &main_}) {
    if (r->pages == 0) continue;
    uint64_t end = r->base + r->pages * PageSize;
    // Comparing page counts avoids computing base + pages * PageSize, which could overflow for a
    // huge count. A block that runs past the region's end belongs to no region.
    if (base >= r->base && base < end && pages <= (end - base) / PageSize) return r;
  }
  return nullptr;
}

uint64_t PhysicalMemory::AllocateAny(uint64_t pages) { return AllocateBelow(UINT64_MAX, pages); }

uint64_t PhysicalMemory::AllocateBelow(uint64_t maxAddress, uint64_t pages) {
  std::lock_guard<std::mutex> guard(lock_);
  // maxAddress is the last byte allowed, so 0xFFFFF becomes the end 0x100000. UINT64_MAX is kept
  // as it is, because adding one would wrap to 0 and nothing would fit.
  uint64_t maxEnd = maxAddress == UINT64_MAX ? UINT64_MAX : maxAddress + 1;
  uint64_t base = 0;
  // Low pages are used only when main memory has no fit under the limit. After a fit RegionOf
  // cannot return null, and a result of 0 means failure.
  if (FindFit(main_, maxEnd, pages, &base) || FindFit(low_, maxEnd, pages, &base)) {
    Mark(*RegionOf(base, pages), base, pages, true);
    return base;
  }
  return 0;
}

bool PhysicalMemory::AllocateAt(uint64_t base, uint64_t pages) {
  std::lock_guard<std::mutex> guard(lock_);
  if (base % PageSize != 0 || pages == 0) return false;
  Region *r = RegionOf(base, pages);
  if (r == nullptr) return false;
  uint64_t first = (base - r->base) / PageSize;
  // The whole block is checked before any page is marked, so a refused call changes nothing.
  for (uint64_t i = 0; i < pages; ++i) {
    if (r->used[first + i]) return false;
  }
  Mark(*r, base, pages, true);
  return true;
}

bool PhysicalMemory::Free(uint64_t base, uint64_t pages) {
  std::lock_guard<std::mutex> guard(lock_);
  if (base % PageSize != 0 || pages == 0) return false;
  Region *r = RegionOf(base, pages);
  if (r == nullptr) return false;
  uint64_t first = (base - r->base) / PageSize;
  // Block sizes are not remembered, so part of an allocation, or several adjacent ones, can be
  // freed in one call as long as every page is in use.
  for (uint64_t i = 0; i < pages; ++i) {
    if (!r->used[first + i]) return false;
  }
  Mark(*r, base, pages, false);
  return true;
}

bool PhysicalMemory::InUse(uint64_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Region *r : {&low_, &main_}) {
    if (r->pages != 0 && address >= r->base && address < r->base + r->pages * PageSize) {
      return r->used[(address - r->base) / PageSize];
    }
  }
  return false;
}

// Needs no lock: it reads just base and pages, which stay fixed after construction, and not the
// used flags.
bool PhysicalMemory::Contains(uint64_t address) const {
  for (const Region *r : {&low_, &main_}) {
    if (r->pages != 0 && address >= r->base && address < r->base + r->pages * PageSize) return true;
  }
  return false;
}

uint64_t PhysicalMemory::PagesInUse() const {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t n = 0;
  for (const Region *r : {&low_, &main_}) {
    for (bool u : r->used) n += u ? 1 : 0;
  }
  return n;
}

bool LowMemoryAvailable() { return PhysicalMemory::Instance().LowRegionMapped(); }

bool FixedMappings() {
  PhysicalMemory &m = PhysicalMemory::Instance();
  return m.LowRegionMapped() && m.MainRegionFixed();
}

} // namespace sim
