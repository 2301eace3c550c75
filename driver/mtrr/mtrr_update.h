// The bracket around every MTRR write (Intel SDM vol. 3A, section 12.11.7.2): interrupts off,
// caches off and flushed, global pages off, TLB flushed and MTRRs disabled while the registers
// change, then the reverse.
#pragma once

#include "uefi/uefi.h"

struct MTRR_UPDATE_STATE {
  UINT64 SavedCr4;
  bool InterruptsWereEnabled;
};

// Leaves the processor with interrupts and caches disabled, CR4.PGE clear and
// IA32_MTRR_DEF_TYPE.E clear. The caller then writes the MTRRs it changes and, last,
// IA32_MTRR_DEF_TYPE.
void BeginMtrrUpdate(MTRR_UPDATE_STATE *State);

// Flushes the TLB and the caches, enables caching and restores CR4 and the interrupt flag.
void EndMtrrUpdate(const MTRR_UPDATE_STATE *State);
