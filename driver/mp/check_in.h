// Check-ins: an AP recording itself in the processor table and its record, and the BSP counting
// the APs that have checked in.
#pragma once

#include "mp/mp_control.h"

// Fills table entry and record ProcessorNumber for the running processor.
void RecordProcessor(MP_CONTROL_BLOCK *Control, UINT64 ProcessorNumber, UINT32 SelfTestWord, UINT64 StackTop);

// Waits until MaxProcessors - 1 APs, or the expected number of processors when the platform
// gives one, have checked in, or Microseconds have passed, counted from StartTsc (the INIT of
// the counting). Returns CheckIns.
UINT32 WaitForCheckInsSince(MP_CONTROL_BLOCK *Control, UINT64 Microseconds, UINT64 StartTsc);
