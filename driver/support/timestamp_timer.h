// Time measured in time-stamp counter ticks: the counter's frequency, busy-wait delays and the
// tick budgets of time-outs. Runs on any processor, with interrupts masked, without firmware
// services.
#pragma once

#include "uefi/base.h"

// Ticks per second once known; 0 until then. A determined 0 is kept but determined again at
// the next call. Written without a lock: racing first callers store the same value.
extern UINT64 TscFrequencyCache;

// TSC frequency in Hz (see tsc_frequency.h for the sources), cached.
UINT64 TimestampFrequency();

// Busy-waits until the counter passes now + frequency × Microseconds / 10^6 (the product taken
// modulo 2^64), executing PAUSE; returns Microseconds. A wait of 0 ends once the counter moved.
UINT64 StallMicroseconds(UINT64 Microseconds);

// Stores the current counter in *Start and returns the time-out in ticks; 0 (no time-out) when
// Microseconds is 0. When frequency × Microseconds overflows, whole seconds are used instead.
UINT64 TicksForTimeout(UINT64 Microseconds, UINT64 *Start);

// Adds the ticks since *PreviousTsc to *Elapsed, moves *PreviousTsc to now and tells whether
// *Elapsed exceeds TimeoutTicks. A budget of 0 never expires (and reads nothing). A counter
// reading below *PreviousTsc adds nothing.
bool TimeoutElapsed(UINT64 *PreviousTsc, UINT64 *Elapsed, UINT64 TimeoutTicks);
