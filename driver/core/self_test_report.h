// Reports the processors whose built-in self test failed, as status codes.
#pragma once

#include "core/status_code_report.h"

// Reports one self-test failure of a host processor. EFI_UNSUPPORTED when the status-code
// protocol cannot be found (looked up again at the next call).
EFI_STATUS ReportSelfTestFailure();

// Merges the self-test words of the earlier phase's HOBs over those recorded at start-up and
// reports each processor whose word is not zero.
void ReportFailedProcessors();
