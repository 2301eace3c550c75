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

// Every processor must hold the same MTRRs (Intel SDM vol. 3A, 12.11.8), whichever of them the
// change touched. Until the MP services are installed there is no AP running firmware code:
// the MP start-up copies the BSP's MTRRs to each AP it starts.
static EFI_STATUS CopyMtrrsToAps(const MTRR_SNAPSHOT *Previous) {
  EFI_GUID mpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
  VOID *instance = nullptr;
  if (EFI_ERROR(Firmware.BootServices->LocateProtocol(&mpServicesGuid, nullptr, &instance)) || instance == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_MP_SERVICES_PROTOCOL *mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(instance);
  // Read by every AP while the blocking call waits for them all.
  MTRR_SNAPSHOT snapshot;
  ReadAllMtrrs(&snapshot);
  const EFI_STATUS status = mp->StartupAllAPs(mp, WriteAllMtrrs, FALSE, nullptr, 0, &snapshot, nullptr);
  if (status == EFI_NOT_READY) {
    // A busy AP was not reached, and none was started. Put the BSP back rather than leave the
    // processors disagreeing; waiting for the AP could wait for ever at the caller's TPL.
    WriteAllMtrrs(const_cast<MTRR_SNAPSHOT *>(Previous));
    return EFI_NOT_READY;
  }
  // EFI_NOT_STARTED: no AP is enabled; nothing else can fail in a blocking call without a
  // time-out.
  return EFI_SUCCESS;
}

EFI_STATUS ApplyCacheAttribute(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 CacheAttribute) {
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  UINT8 type = UC;
  if (!CacheTypeOfAttribute(CacheAttribute, &type)) return EFI_INVALID_PARAMETER;
  // Only when the whole range has the type already is there nothing to do.
  if (MtrrRangeHasType(BaseAddress, Length, type)) return EFI_SUCCESS;

  MTRR_SNAPSHOT previous;
  ReadAllMtrrs(&previous);
  bool changed = false;
  const EFI_STATUS status = MtrrSetRangeType(BaseAddress, Length, type, &changed);
  if (EFI_ERROR(status)) return status;
  return changed ? CopyMtrrsToAps(&previous) : EFI_SUCCESS;
}
