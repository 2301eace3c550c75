/*
 * Forwards the driver's status codes to the firmware's protocol, keeping its pointer in Core for
 * later calls.
 */
#include "core/status_code_report.h"

#include "core/core_state.h"
#include "platform/firmware.h"

EFI_STATUS ReportDriverStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (Core.StatusCode == nullptr) {
    EFI_BOOT_SERVICES *bs = Firmware.BootServices;
    if (bs == nullptr || bs->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    EFI_GUID guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
    VOID *instance = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&guid, nullptr, &instance)) || instance == nullptr) return EFI_UNSUPPORTED;
    // Stored after both the status and the pointer pass, so a non-null value here needs no further
    // check.
    Core.StatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL *>(instance);
  }
  static constexpr EFI_GUID CallerId = X64CPU_DRIVER_GUID;
  return Core.StatusCode->ReportStatusCode(Type, Value, 0, &CallerId, nullptr);
}
