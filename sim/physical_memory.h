// Host memory is the simulated machine's physical memory: addresses are identity mapped, so
// page tables, the IDT, HOBs and the AP trampoline are real structures at the addresses the
// driver is handed. The arena reserves two fixed host regions once per process:
//   low  [0x10000, 0xA0000)       for "below 1 MiB / below 0xA0000" requests
//   main [0x10000000, 0x20000000) 256 MiB below 4 GiB (and below AddressSanitizer's shadow at
//                                 0x7fff8000) for below-4-GiB and any-address requests
// with MAP_FIXED_NOREPLACE. When a fixed mapping is refused the region is mapped wherever the
// host puts it (main) or left out (low); FixedMappings() then reports it, and requests that
// cannot be honoured (a maximum address below the region) fail instead of returning memory
// above the limit. Pages are handed out at most once; Free really frees.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

class PhysicalMemory {
public:
  static constexpr uint64_t PageSize = 0x1000;
  static constexpr uint64_t LowBase = 0x10000, LowEnd = 0xA0000;
  static constexpr uint64_t MainBase = 0x10000000, MainSize = 0x10000000;

  // The process-wide arena (mapped on first use).
  static PhysicalMemory &Instance();

  bool LowRegionMapped() const { return low_.base != 0; }
  bool MainRegionFixed() const { return main_.base == MainBase; }
  uint64_t MainRegionBase() const { return main_.base; }
  uint64_t MainRegionEnd() const { return main_.base + main_.pages * PageSize; }

  // Each returns the base address, or 0 when there is no fit. Newly handed-out pages are
  // filled with 0xAF so that code relying on zeroed memory fails visibly.
  uint64_t AllocateAny(uint64_t pages);                     // highest fit in the main region
  uint64_t AllocateBelow(uint64_t maxAddress, uint64_t pages); // highest fit ending at or below maxAddress + 1
  bool AllocateAt(uint64_t base, uint64_t pages);           // exactly there, all pages free
  // Every page of the range must be in use; false (nothing freed) otherwise.
  bool Free(uint64_t base, uint64_t pages);
  bool InUse(uint64_t address) const;
  bool Contains(uint64_t address) const; // inside one of the regions
  uint64_t PagesInUse() const;

  static constexpr uint8_t FillPattern = 0xAF;

private:
  struct Region {
    uint64_t base = 0, pages = 0;
    std::vector<bool> used;
  };
  PhysicalMemory();
  Region *RegionOf(uint64_t base, uint64_t pages);
  static bool FindFit(const Region &r, uint64_t maxEnd, uint64_t pages, uint64_t *base);
  static void Mark(Region &r, uint64_t base, uint64_t pages, bool used);

  mutable std::mutex lock_;
  Region low_, main_;
};

// True when "below 0xA0000" requests can be honoured (the low region is mapped in place).
bool LowMemoryAvailable();
// True when both regions sit at their fixed addresses.
bool FixedMappings();

} // namespace sim
