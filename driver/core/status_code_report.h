// Status codes the driver reports through EFI_STATUS_CODE_PROTOCOL: failed self tests and the
// start-up steps that failed after the driver was already in use.
#pragma once

#include "uefi/uefi.h"

// The driver's identity in the status codes it reports.
#define X64CPU_DRIVER_GUID {0x8a1d4c3e, 0x5b2f, 0x4e71, {0x9c, 0x06, 0x3d, 0x7a, 0xe2, 0x41, 0xb8, 0x5f}}

// Reports one status code with the driver's GUID as CallerId, instance 0 and no data. The
// protocol is located on first use and cached; EFI_UNSUPPORTED when the boot services, their
// LocateProtocol or the protocol are missing (looked up again at the next call). Otherwise the
// status of ReportStatusCode.
EFI_STATUS ReportDriverStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);

// A part of the start-up failed (the idle-loop event, a protocol installation, the APs' poll
// timer or exit-boot-services event): the driver serves everything else. A minor error of a
// boot-service driver that failed to start part of its work.
constexpr EFI_STATUS_CODE_TYPE StartFailureType = EFI_ERROR_CODE | EFI_ERROR_MINOR;
constexpr EFI_STATUS_CODE_VALUE StartFailureValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_START_ERROR;
