// INIT and start-up inter-processor interrupts from the calling processor's local APIC.
#pragma once

#include "support/apic_registers.h"

// Sends one IPI: ICR low IcrLowValue to Destination (an APIC ID; ignored with a shorthand).
// x2APIC: a single write of the 64-bit ICR MSR. xAPIC: with interrupts masked, waits for the
// previous IPI to be delivered, sends, waits for this one, puts ICR high back and restores the
// interrupt flag. The delivery waits have no limit.
void LapicPostIpi(UINT32 IcrLowValue, UINT32 Destination);

// INIT, then a start-up IPI for the 4 KiB-aligned code page StartupAddress below 1 MiB; other
// than on "AuthenticAMD" processors a second start-up IPI follows 200 us later.
void LapicWakeOne(UINT32 Destination, UINT64 StartupAddress);

// The same to all processors but the caller.
void LapicWakeAllOthers(UINT64 StartupAddress);
