// The local APIC timer of the calling processor: its divisor, mode, vector and counts. The
// multiprocessor code saves the BSP's timer set-up with these and repeats it on every AP.
#pragma once

#include "support/local_apic.h"
#include "uefi/base.h"

// Divisor (1, 2, 4, ... 128) held by a divide configuration register value: the 3-bit code v
// in bits 3 and 1:0 gives 2^((v + 1) mod 8).
UINTN LapicDivisorFromCode(UINT32 DivideRegister);

// The divide configuration register value that selects Divisor (a power of two from 1 to
// 128; for others the highest set bit counts), keeping the register's other bits from Old.
UINT32 LapicDivideRegisterFor(UINTN Divisor, UINT32 Old);

// Any output may be null; the LVT timer is read only when Periodic or Vector is asked for.
void LapicTimerQuery(UINTN *Divisor, BOOLEAN *Periodic, UINT8 *Vector);

UINT32 LapicTimerCount();

// Software-enables the APIC if needed, sets the divisor (Divisor 0 leaves it), mode and vector
// with the timer entry unmasked, then writes InitialCount, which starts the count. With Facts,
// and in LapicTimerMask, through LapicReadWith and LapicWriteWith.
void LapicTimerSetup(UINTN Divisor, UINT32 InitialCount, BOOLEAN Periodic, UINT8 Vector,
                     const LAPIC_FACTS *Facts = nullptr);

void LapicTimerMask(const LAPIC_FACTS *Facts = nullptr);
void LapicTimerUnmask();
bool LapicTimerIsUnmasked();
