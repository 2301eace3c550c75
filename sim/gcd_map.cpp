/*
 * Keeps a map of the address space as a sorted list of descriptors that cover [0, limit_) without
 * gaps or overlaps. Changes follow one pattern: check the whole range first, split the descriptors
 * at both ends, rewrite those inside, then merge equal neighbours. Because the checks come first,
 * a refused call leaves the map as it was. A non-null ImageHandle marks a range as allocated, and
 * a range must be added before it can be allocated as an existing type. Reset() must have run
 * before any lookup, since the index search relies on a descriptor at address 0.
 */
#include "sim/gcd_map.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint64_t PageMask = 0xFFF;

// Base and length are left out on purpose: this decides whether two neighbours can become one
// descriptor.
bool SameFields(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &a, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &b) {
  return a.GcdMemoryType == b.GcdMemoryType && a.Capabilities == b.Capabilities && a.Attributes == b.Attributes &&
         a.ImageHandle == b.ImageHandle && a.DeviceHandle == b.DeviceHandle;
}
} // namespace

void GcdMap::Reset(unsigned addressBits) {
  // Shifting by 64 is undefined, so 64 bits or more gets the largest limit a uint64_t can hold. 36
  // bits give 0x1000000000.
  limit_ = addressBits >= 64 ? UINT64_MAX : (1ull << addressBits);
  map_.clear();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR all{};
  all.BaseAddress = 0;
  all.Length = limit_;
  all.GcdMemoryType = EfiGcdMemoryTypeNonExistent;
  map_.push_back(all);
}

bool GcdMap::RangeOk(uint64_t base, uint64_t length) const {
  // Written as a subtraction because base + length could wrap. Once this passes, callers can
  // compute base + length without overflow.
  return length != 0 && base < limit_ && length <= limit_ - base;
}

size_t GcdMap::IndexOf(uint64_t address) const {
  // Last descriptor starting at or below address.
  auto it = std::upper_bound(map_.begin(), map_.end(), address,
                             [](uint64_t a, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) { return a < d.BaseAddress; });
  // The first descriptor starts at 0, so upper_bound never returns begin() and the subtraction
  // cannot go below zero.
  return static_cast<size_t>(it - map_.begin()) - 1;
}

// Makes address a descriptor boundary. Splitting [0, 0x10000) at 0x4000 leaves [0, 0x4000) and
// adds [0x4000, 0x10000) with length 0xC000. Address 0 and the limit are boundaries already, so
// ranges touching either end need no special case.
void GcdMap::SplitAt(uint64_t address) {
  if (address == 0 || address >= limit_) return;
  size_t i = IndexOf(address);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map_[i];
  if (d.BaseAddress == address) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR upper = d;
  upper.BaseAddress = address;
  upper.Length = d.BaseAddress + d.Length - address;
  d.Length = address - d.BaseAddress;
  // The insert comes last because it invalidates the reference d.
  map_.insert(map_.begin() + static_cast<std::ptrdiff_t>(i) + 1, upper);
}

// Undoes splits that no longer matter. It relies on the list being sorted and gapless, so adding
// the lengths is enough.
void GcdMap::Merge() {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> merged;
  for (const auto &d : map_) {
    if (!merged.empty() && SameFields(merged.back(), d)) {
      merged.back().Length += d.Length;
    } else {
      merged.push_back(d);
    }
  }
  map_.swap(merged);
}

EFI_STATUS GcdMap::Add(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities) {
  if (type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  // The range may span several descriptors, but all must be non-existent; one that is already
  // typed refuses the whole request.
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    if (map_[i].GcdMemoryType != EfiGcdMemoryTypeNonExistent) return EFI_ACCESS_DENIED;
  }
  SplitAt(base);
  SplitAt(base + length);
  // After the two splits, every descriptor visited lies wholly inside the range, so it can be
  // rewritten as a unit. The index is looked up again because the splits may have shifted it.
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    map_[i].GcdMemoryType = type;
    map_[i].Capabilities = capabilities;
    map_[i].Attributes = 0;
    map_[i].ImageHandle = nullptr;
    map_[i].DeviceHandle = nullptr;
  }
  Merge();
  return EFI_SUCCESS;
}

// alignment is an exponent: 12 means 4096 bytes. A null image is refused because a null
// ImageHandle is what marks a range as unallocated. *base is the wanted address or the inclusive
// upper bound on input, depending on allocateType, and is overwritten only when a search succeeds.
EFI_STATUS GcdMap::Allocate(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, uint64_t alignment,
                            uint64_t length, uint64_t *base, EFI_HANDLE image, EFI_HANDLE device) {
  if (allocateType >= EfiGcdMaxAllocateType || type >= EfiGcdMemoryTypeMaximum || length == 0 || base == nullptr ||
      image == nullptr || alignment >= 64) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t align = 1ull << alignment;
  // Whether [start, start + length) is one type, unowned and inside the map.
  auto free = [&](uint64_t start) {
    if (!RangeOk(start, length)) return false;
    for (size_t i = IndexOf(start); i < map_.size() && map_[i].BaseAddress < start + length; ++i) {
      if (map_[i].GcdMemoryType != type || map_[i].ImageHandle != nullptr) return false;
    }
    return true;
  };
  uint64_t found = 0;
  bool ok = false;
  if (allocateType == EfiGcdAllocateAddress) {
    ok = (*base & (align - 1)) == 0 && free(*base);
  } else {
    bool topDown = allocateType == EfiGcdAllocateMaxAddressSearchTopDown || allocateType == EfiGcdAllocateAnySearchTopDown;
    bool bounded = allocateType == EfiGcdAllocateMaxAddressSearchBottomUp ||
                   allocateType == EfiGcdAllocateMaxAddressSearchTopDown;
    // The bound names the last usable byte, so the exclusive end is one more: 0xFFFFFFFF gives
    // 0x100000000. UINT64_MAX is kept as it is, since adding one would wrap to 0.
    uint64_t maxEnd = bounded ? (*base == UINT64_MAX ? UINT64_MAX : *base + 1) : UINT64_MAX;
    // Candidates: the aligned lowest or highest start inside each free descriptor of the type,
    // extended across neighbours by free() itself.
    std::vector<uint64_t> starts;
    for (const auto &d : map_) {
      if (d.GcdMemoryType != type || d.ImageHandle != nullptr) continue;
      // For a free descriptor [0x1000, 0x5000), 4 KiB alignment and length 0x2000, the candidates
      // are 0x1000 and 0x3000. A candidate need not fit its own descriptor, because free() has the
      // final say.
      uint64_t lo = (d.BaseAddress + align - 1) & ~(align - 1);
      if (lo < d.BaseAddress) continue; // wrapped
      starts.push_back(lo);
      uint64_t end = d.BaseAddress + d.Length;
      if (end >= length) starts.push_back((end - length) & ~(align - 1));
    }
    // Also the highest aligned start below the bound.
    if (bounded && maxEnd >= length) starts.push_back((maxEnd - length) & ~(align - 1));
    std::sort(starts.begin(), starts.end());
    // Sorted order makes the first candidate that fits the lowest one, or the highest when
    // searching top down.
    if (topDown) std::reverse(starts.begin(), starts.end());
    for (uint64_t s : starts) {
      // Tests that s + length stays within maxEnd without forming the sum, which could wrap.
      if (bounded && (s > maxEnd || length > maxEnd - s)) continue;
      if (free(s)) {
        found = s;
        ok = true;
        break;
      }
    }
    if (ok) *base = found;
  }
  if (!ok) return EFI_NOT_FOUND;
  uint64_t start = *base;
  SplitAt(start);
  SplitAt(start + length);
  for (size_t i = IndexOf(start); i < map_.size() && map_[i].BaseAddress < start + length; ++i) {
    map_[i].ImageHandle = image;
    map_[i].DeviceHandle = device;
  }
  Merge();
  return EFI_SUCCESS;
}

// Every part of the range must be allocated, but it may be a piece of one allocation or span
// several; the owner is not compared. Type, capabilities and attributes stay as they were.
EFI_STATUS GcdMap::Free(uint64_t base, uint64_t length) {
  if (!RangeOk(base, length)) return EFI_INVALID_PARAMETER;
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    if (map_[i].ImageHandle == nullptr) return EFI_NOT_FOUND;
  }
  SplitAt(base);
  SplitAt(base + length);
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    map_[i].ImageHandle = nullptr;
    map_[i].DeviceHandle = nullptr;
  }
  Merge();
  return EFI_SUCCESS;
}

// Allocated ranges are refused with EFI_ACCESS_DENIED and must be freed first.
EFI_STATUS GcdMap::Remove(uint64_t base, uint64_t length) {
  if (!RangeOk(base, length)) return EFI_INVALID_PARAMETER;
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    if (map_[i].GcdMemoryType == EfiGcdMemoryTypeNonExistent) return EFI_NOT_FOUND;
    if (map_[i].ImageHandle != nullptr) return EFI_ACCESS_DENIED;
  }
  SplitAt(base);
  SplitAt(base + length);
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    // Only the position survives; the cleared fields match those from Reset(), so Merge() can join
    // the hole with non-existent space around it.
    map_[i] = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{map_[i].BaseAddress, map_[i].Length, 0, 0,
                                              EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  }
  Merge();
  return EFI_SUCCESS;
}

// Returns the whole descriptor containing base, so its BaseAddress may be lower than the address
// asked for.
EFI_STATUS GcdMap::GetDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) const {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= limit_) return EFI_NOT_FOUND;
  *descriptor = map_[IndexOf(base)];
  return EFI_SUCCESS;
}

EFI_STATUS GcdMap::CheckAttributes(uint64_t base, uint64_t length, uint64_t attributes) const {
  if (length == 0 || (base & PageMask) != 0 || (length & PageMask) != 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    // Every requested bit must be a capability of every descriptor touched: with capabilities 0xF,
    // attributes 0x10 leave 0x10 after masking and are refused.
    if ((attributes & ~map_[i].Capabilities) != 0) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GcdMap::SetAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  EFI_STATUS status = CheckAttributes(base, length, attributes);
  if (EFI_ERROR(status)) return status;
  SplitAt(base);
  SplitAt(base + length);
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    // The new value replaces the old attributes; bits not passed in are cleared.
    map_[i].Attributes = attributes;
  }
  Merge();
  return EFI_SUCCESS;
}

EFI_STATUS GcdMap::SetCapabilities(uint64_t base, uint64_t length, uint64_t capabilities) {
  if (length == 0 || (base & PageMask) != 0 || (length & PageMask) != 0) return EFI_INVALID_PARAMETER;
  if (!RangeOk(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    // The mirror of the test in CheckAttributes(): a capability cannot be withdrawn while an
    // attribute uses it. Together they keep each descriptor's attributes a subset of its
    // capabilities.
    if ((map_[i].Attributes & ~capabilities) != 0) return EFI_UNSUPPORTED;
  }
  SplitAt(base);
  SplitAt(base + length);
  for (size_t i = IndexOf(base); i < map_.size() && map_[i].BaseAddress < base + length; ++i) {
    map_[i].Capabilities = capabilities;
  }
  Merge();
  return EFI_SUCCESS;
}

} // namespace sim
