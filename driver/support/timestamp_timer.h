// Time measured in time-stamp counter ticks: the counter's frequency, busy-wait delays and the
// tick budgets of time-outs. Runs on any processor, with interrupts masked, without firmware
// services.
#pragma once

#include "uefi/base.h"

// Ticks per second once known; 0 until determined; TscFrequencyUnknown once determined without
// success. The determination runs once per boot: a failed PIT calibration costs milliseconds of
// polling, which no later wait pays again. Written without a lock: racing first callers store
// the same value.
extern UINT64 TscFrequencyCache;
constexpr UINT64 TscFrequencyUnknown = ~UINT64{0};

// Stalls and time-outs with no known frequency count ticks as if the counter ran at 10 GHz,
// faster than any x86 time-stamp counter: a stall then lasts at least as long as asked, and a
// time-out still expires, at most 10 GHz / f times later than asked on a counter of f Hz.
constexpr UINT64 UnknownFrequencyWaitHz = 10000000000;

// TSC frequency in Hz (see tsc_frequency.h for the sources), cached; 0 when none is known.
UINT64 TimestampFrequency();

// Busy-waits until the counter passes now + frequency × Microseconds / 10^6 (the product taken
// modulo 2^64; UnknownFrequencyWaitHz when the frequency is not known), executing PAUSE;
// returns Microseconds. A wait of 0 ends once the counter moved.
UINT64 StallMicroseconds(UINT64 Microseconds);

// Stores the current counter in *Start and returns the time-out in ticks (UnknownFrequencyWaitHz
// when the frequency is not known); 0 (no time-out) only when Microseconds is 0. When
// frequency × Microseconds overflows, whole seconds are used instead.
UINT64 TicksForTimeout(UINT64 Microseconds, UINT64 *Start);

// Adds the ticks since *PreviousTsc to *Elapsed, moves *PreviousTsc to now and tells whether
// *Elapsed exceeds TimeoutTicks. A budget of 0 never expires (and reads nothing). A counter
// reading below *PreviousTsc adds nothing.
bool TimeoutElapsed(UINT64 *PreviousTsc, UINT64 *Elapsed, UINT64 TimeoutTicks);

// TimeoutElapsed for a window that other processors must get to act in: a step longer than
// StepLimitTicks between two readings adds only StepLimitTicks. Such a gap means this processor
// was held up (an SMI, a hypervisor that did not run it), and the others usually were too, so
// the window keeps the time this processor watched them. A limit of 0 adds steps in full.
bool WatchedTimeElapsed(UINT64 *PreviousTsc, UINT64 *Elapsed, UINT64 TimeoutTicks, UINT64 StepLimitTicks);
