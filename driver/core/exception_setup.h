// Applies the vector hand-off table of the earlier phase and points the gates at the driver's
// vector stubs.
#pragma once

#include "uefi/uefi.h"

// HandoffTable may be null (no hand-off table). The vector records are allocated here as
// boot-services code. An entry with an attribute above 2, or records that cannot be allocated,
// abandon the set-up before any gate is touched; RegisterInterruptHandler then refuses every
// vector.
void PrepareExceptionVectors(const EFI_VECTOR_HANDOFF_INFO *HandoffTable);
