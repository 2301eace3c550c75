// Applies the vector hand-off table of the earlier phase and points the gates at the driver's
// vector stubs.
#pragma once

#include "uefi/uefi.h"

// HandoffTable may be null (no hand-off table). An entry with an attribute above 2 abandons the
// set-up before any gate is touched.
void PrepareExceptionVectors(const EFI_VECTOR_HANDOFF_INFO *HandoffTable);
