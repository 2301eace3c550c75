// The GCD memory-space map of the simulated DXE core: a sorted, gap-free list of
// EFI_GCD_MEMORY_SPACE_DESCRIPTORs covering [0, 2^addressBits), NonExistent until memory is
// added. Adjacent descriptors whose fields are all equal are merged after every change.
// This is the pure data structure; firmware_model wraps it in the DXE services table (which
// adds failure injection and the CPU architectural protocol callback).
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/dxe_services.h"

namespace sim {

class GcdMap {
public:
  explicit GcdMap(unsigned addressBits = 36) { Reset(addressBits); }
  void Reset(unsigned addressBits);
  uint64_t Limit() const { return limit_; } // 2^addressBits

  // PI semantics. Add: only into NonExistent space (EFI_ACCESS_DENIED otherwise), Length 0 or
  // type NonExistent/invalid -> EFI_INVALID_PARAMETER, beyond the limit -> EFI_UNSUPPORTED.
  EFI_STATUS Add(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t capabilities);
  // Alignment is log2 of the boundary. Address: the whole range must be one type, unowned.
  // Searches: bottom-up or top-down, any or below *base (max address). EFI_NOT_FOUND when no fit.
  EFI_STATUS Allocate(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, uint64_t alignment,
                      uint64_t length, uint64_t *base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS Free(uint64_t base, uint64_t length);   // whole range allocated, else EFI_NOT_FOUND
  EFI_STATUS Remove(uint64_t base, uint64_t length); // added and not allocated
  EFI_STATUS GetDescriptor(uint64_t base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) const;
  // Checks what SetMemorySpaceAttributes checks: page-aligned non-empty range inside the
  // limit (EFI_INVALID_PARAMETER / EFI_UNSUPPORTED), attributes within every covered
  // descriptor's capabilities (EFI_UNSUPPORTED).
  EFI_STATUS CheckAttributes(uint64_t base, uint64_t length, uint64_t attributes) const;
  EFI_STATUS SetAttributes(uint64_t base, uint64_t length, uint64_t attributes); // check + update
  // The new capabilities must include every covered descriptor's current attributes.
  EFI_STATUS SetCapabilities(uint64_t base, uint64_t length, uint64_t capabilities);

  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &Descriptors() const { return map_; }

private:
  // Splits so that base and base+length are descriptor boundaries; returns the index range.
  void SplitAt(uint64_t address);
  void Merge();
  bool RangeOk(uint64_t base, uint64_t length) const;
  size_t IndexOf(uint64_t address) const;

  uint64_t limit_ = 0;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map_;
};

} // namespace sim
