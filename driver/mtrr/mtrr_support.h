// Whether the processor has the MTRRs the driver programs, and the refresh of the GCD cache
// attributes from them.
#pragma once

#include "uefi/uefi.h"

// True when CPUID reports MTRRs and IA32_MTRRCAP has variable ranges and fixed ranges.
bool MtrrSupported();

// Makes the cache attributes of the GCD memory map agree with the MTRRs.
void SyncGcdFromMtrrs();
