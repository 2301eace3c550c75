// Processors the driver does not use (past the slots, late for the count, missing from the
// earlier phase's table) halt in the hold-back block from the moment they are held back: reserved
// memory with the loop, its own GDT, an IDT whose NMI gate returns to the halt, a page table that
// maps only the block, and a small stack per processor. An NMI (a platform diagnostic, an
// operating system's all-but-self shorthand) then returns to the halt, and once boot services end
// nothing the operating system reuses is reached; the operating system's INIT and start-up IPIs
// start them as usual.
#pragma once

#include "mp/hold_back_layout.h"
#include "uefi/uefi.h"

struct HOLD_BACK_STATE {
  UINT64 Block; // the hold-back block; 0 when it could not be reserved (the processors then halt
                // in the start-up code, without a stack)
  UINT64 TableBase, TablePages; // the reserved pages of its page table
};
extern HOLD_BACK_STATE HoldBack;

// HOLD_BACK_NMI_RETURN + 16 bytes of position-independent code (hold_back_loop.S; host builds
// hold stand-in bytes).
extern "C" const UINT8 HoldBackLoop[];

// Start-up, before any AP is started: reserves and fills the block and builds its page table.
void ReserveHoldBackMemory();

// Gives the block back, where no processor can be in it: none was ever started, or every other
// processor has been sent INIT (it then waits for a start-up IPI).
void ReleaseHoldBackMemory();
