// Reports the processors whose built-in self test failed, as status codes.
#pragma once

#include "uefi/uefi.h"

// The driver's identity in the status codes it reports.
#define X64CPU_DRIVER_GUID {0x8a1d4c3e, 0x5b2f, 0x4e71, {0x9c, 0x06, 0x3d, 0x7a, 0xe2, 0x41, 0xb8, 0x5f}}

// Reports one self-test failure of a host processor. EFI_UNSUPPORTED when the status-code
// protocol cannot be found (looked up again at the next call).
EFI_STATUS ReportSelfTestFailure();

// Merges the self-test words of the earlier phase's HOBs over those recorded at start-up and
// reports each processor whose word is not zero.
void ReportFailedProcessors();
