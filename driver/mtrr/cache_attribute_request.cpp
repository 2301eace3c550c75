#include "mtrr/cache_attribute_request.h"

#include "mtrr/mtrr_registers.h"
#include "mtrr/mtrr_set_range.h"
#include "mtrr/mtrr_support.h"
#include "platform/firmware.h"

static bool CacheTypeOfAttribute(UINT64 CacheAttribute, UINT8 *Type) {
  switch (CacheAttribute) {
  case EFI_MEMORY_UC:
    *Type = UC;
    return true;
  case EFI_MEMORY_WC:
    *Type = WC;
    return true;
  case EFI_MEMORY_WT:
    *Type = WT;
    return true;
  case EFI_MEMORY_WB:
    *Type = WB;
    return true;
  case EFI_MEMORY_WP:
    *Type = WP;
    return true;
  default:
    return false; // EFI_MEMORY_UCE, or more than one type
  }
}

static EFI_MP_SERVICES_PROTOCOL *MpServices() {
  EFI_GUID mpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
  VOID *instance = nullptr;
  if (EFI_ERROR(Firmware.BootServices->LocateProtocol(&mpServicesGuid, nullptr, &instance))) return nullptr;
  return static_cast<EFI_MP_SERVICES_PROTOCOL *>(instance);
}

// Runs WriteAllMtrrs on every enabled AP with Snapshot; the status of StartupAllAPs.
static EFI_STATUS BroadcastMtrrs(EFI_MP_SERVICES_PROTOCOL *Mp, MTRR_SNAPSHOT *Snapshot) {
  return Mp->StartupAllAPs(Mp, WriteAllMtrrs, FALSE, nullptr, 0, Snapshot, nullptr);
}

// The BSP's MTRRs in a snapshot whose pairs past the BSP's VCNT are zero, so that an AP with
// more variable MTRRs writes its extra pairs disabled.
static void CaptureForAps(MTRR_SNAPSHOT *Snapshot) {
  UINT8 *bytes = reinterpret_cast<UINT8 *>(Snapshot);
  for (UINTN i = 0; i < sizeof *Snapshot; ++i) bytes[i] = 0;
  ReadAllMtrrs(Snapshot);
}

// Every processor must hold the same MTRRs (Intel SDM vol. 3A, 12.11.8), whichever of them the
// change touched. Until the MP services are installed there is no AP running firmware code:
// the MP start-up copies the BSP's MTRRs to each AP it starts.
static EFI_STATUS CopyMtrrsToAps(const MTRR_SNAPSHOT *Previous) {
  EFI_MP_SERVICES_PROTOCOL *mp = MpServices();
  if (mp == nullptr) return EFI_SUCCESS;
  // Read by every AP while the blocking call waits for them all.
  MTRR_SNAPSHOT snapshot;
  CaptureForAps(&snapshot);
  const EFI_STATUS status = BroadcastMtrrs(mp, &snapshot);
  if (status == EFI_NOT_READY) {
    // A busy AP was not reached, and none was started. Put the BSP back rather than leave the
    // processors disagreeing; waiting for the AP could wait for ever at the caller's TPL. The
    // architectural protocol has no "busy": the processors are a resource the change could
    // not get.
    WriteAllMtrrs(const_cast<MTRR_SNAPSHOT *>(Previous));
    return EFI_OUT_OF_RESOURCES;
  }
  // EFI_NOT_STARTED: no AP is enabled; nothing else can fail in a blocking call without a
  // time-out.
  return EFI_SUCCESS;
}

void RestoreCacheAttributes(const MTRR_SNAPSHOT *Previous) {
  MTRR_SNAPSHOT snapshot = *Previous;
  WriteAllMtrrs(&snapshot);
  EFI_MP_SERVICES_PROTOCOL *mp = MpServices();
  if (mp != nullptr) BroadcastMtrrs(mp, &snapshot); // a busy AP never took the change either
}

EFI_STATUS PlanCacheAttribute(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 CacheAttribute) {
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  UINT8 type = UC;
  if (!CacheTypeOfAttribute(CacheAttribute, &type)) return EFI_INVALID_PARAMETER;
  if (MtrrRangeHasType(BaseAddress, Length, type)) return EFI_SUCCESS;
  const EFI_STATUS status = MtrrPlanRangeType(BaseAddress, Length, type);
  return status == EFI_BUFFER_TOO_SMALL ? EFI_OUT_OF_RESOURCES : status;
}

EFI_STATUS ApplyCacheAttribute(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 CacheAttribute,
                               MTRR_SNAPSHOT *Previous, bool *Changed) {
  if (Changed != nullptr) *Changed = false;
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  UINT8 type = UC;
  if (!CacheTypeOfAttribute(CacheAttribute, &type)) return EFI_INVALID_PARAMETER;
  // Only when the whole range has the type already is there nothing to do.
  if (MtrrRangeHasType(BaseAddress, Length, type)) return EFI_SUCCESS;

  MTRR_SNAPSHOT previous;
  CaptureForAps(&previous);
  bool changed = false;
  EFI_STATUS status = MtrrSetRangeType(BaseAddress, Length, type, &changed);
  // A plan larger than every scratch the setter could get is a lack of resources.
  if (status == EFI_BUFFER_TOO_SMALL) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(status) || !changed) return status;
  status = CopyMtrrsToAps(&previous);
  if (EFI_ERROR(status)) return status;
  if (Previous != nullptr) *Previous = previous;
  if (Changed != nullptr) *Changed = true;
  return EFI_SUCCESS;
}
