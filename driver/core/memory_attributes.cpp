// SetMemoryAttributes: the cache-type and access-attribute requests of the GCD services.
#include "core/core_state.h"
#include "core/cpu_arch_protocol.h"
#include "mtrr/mtrr_support.h"
#include "paging/page_attributes.h"
#include "paging/paging_snapshot.h"

static constexpr UINT64 CacheAttributeMask = 0x101F;

static bool IsSingleCacheType(UINT64 Cache) {
  return Cache == EFI_MEMORY_UC || Cache == EFI_MEMORY_WC || Cache == EFI_MEMORY_WT || Cache == EFI_MEMORY_WB ||
         Cache == EFI_MEMORY_WP;
}

// The access-attribute half of a request: the page tables in use get exactly the access bits
// asked for (none asked means present, writable and executable). EFI_MEMORY_SP and
// EFI_MEMORY_CPU_CRYPTO are accepted and change no entry.
static EFI_STATUS ApplyAccessAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  return ApplyPageAttributes(nullptr, BaseAddress, Length, Attributes & AccessAttributeMask);
}

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes) {
  if (Core.GcdRefreshInProgress) return EFI_SUCCESS;
  if (Attributes & ~(CacheAttributeMask | AccessAttributeMask)) return EFI_INVALID_PARAMETER;
  const UINT64 cache = Attributes & CacheAttributeMask;
  if (cache != 0) {
    if (!MtrrSupported()) return EFI_UNSUPPORTED;
    if (!IsSingleCacheType(cache)) return EFI_INVALID_PARAMETER;
  }
  // The MTRR range setter is not part of this build yet: a cache-type request is refused
  // rather than reported as done.
  if (cache != 0) return EFI_UNSUPPORTED;
  return ApplyAccessAttributes(BaseAddress, Length, Attributes);
}
