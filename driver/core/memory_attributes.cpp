// SetMemoryAttributes: the cache-type and access-attribute requests of the GCD services.
#include "core/core_state.h"
#include "core/cpu_arch_protocol.h"
#include "mp/mp_control.h"
#include "mtrr/cache_attribute_request.h"
#include "mtrr/mtrr_registers.h"
#include "paging/page_attributes.h"
#include "paging/paging_snapshot.h"

static constexpr UINT64 CacheAttributeMask = 0x101F;

// The access-attribute half of a request: the page tables in use get exactly the access bits
// asked for (none asked means present, writable and executable). EFI_MEMORY_SP and
// EFI_MEMORY_CPU_CRYPTO are accepted and change no entry.
static EFI_STATUS ApplyAccessAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  return ApplyPageAttributes(nullptr, BaseAddress, Length, Attributes & AccessAttributeMask);
}

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes) {
  // The attributes belong to every processor and are changed from the BSP, which brings the APs
  // along: a request made on an AP would change that AP's registers alone.
  if (MpControl != nullptr && !CallerIsBsp(MpControl)) return EFI_ACCESS_DENIED;
  if (Core.GcdRefreshInProgress) return EFI_SUCCESS;
  if (Attributes & ~(CacheAttributeMask | AccessAttributeMask)) return EFI_INVALID_PARAMETER;
  const UINT64 cache = Attributes & CacheAttributeMask;
  if (cache == 0) return ApplyAccessAttributes(BaseAddress, Length, Attributes);

  // The cache type first, then the access bits; a call that fails changes nothing. The cache
  // half is planned before the pool may grow for the page half's splits, and the page half is
  // checked (every page mapped, the pool holding the pages) before any MTRR changes.
  EFI_STATUS status = PlanCacheAttribute(BaseAddress, Length, cache);
  if (EFI_ERROR(status)) return status;
  status = PreparePageAttributes(BaseAddress, Length);
  if (EFI_ERROR(status)) return status;
  MTRR_SNAPSHOT previous;
  bool changed = false;
  status = ApplyCacheAttribute(BaseAddress, Length, cache, &previous, &changed);
  if (EFI_ERROR(status)) return status;
  status = ApplyAccessAttributes(BaseAddress, Length, Attributes);
  // Not expected after the check; should it happen, every processor gets its MTRRs back.
  if (EFI_ERROR(status) && changed) RestoreCacheAttributes(&previous);
  return status;
}
