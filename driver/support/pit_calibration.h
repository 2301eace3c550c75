// Measuring the time-stamp counter against channel 2 of the 8254 programmable interval timer,
// whose input clock is 1.193182 MHz on every PC. Used when CPUID does not state the frequency.
#pragma once

#include "uefi/base.h"

// 8254 ports and the system control port B that gates channel 2.
constexpr UINT16 PitChannel2Port = 0x42;
constexpr UINT16 PitModePort = 0x43;
constexpr UINT16 SystemControlPortB = 0x61;

constexpr UINT8 PortBTimer2Gate = 0x01;   // channel 2 counts while set
constexpr UINT8 PortBSpeakerData = 0x02;  // speaker follows channel 2 output while set
constexpr UINT8 PortBTimer2Output = 0x20; // channel 2 output (read only)
// Channel 2, low byte then high byte, mode 0 (output rises at terminal count), binary.
constexpr UINT8 PitChannel2OneShot = 0xB0;
// Channel 2, high byte only, mode 0, binary: one write loads HighByte × 256, and every read of
// port 0x42 returns the high byte of the live count.
constexpr UINT8 PitChannel2HighByteOneShot = 0xA0;

constexpr UINT64 PitInputHz = 1193182;
// One measurement: 5 966 input clocks, 5 ms. A poll of port 0x61 costs about 0.1 us under
// emulation and 10 us under a hypervisor, so the reading is at most 0.2% late. Four of them
// (the discarded one included) keep the calibration at 20 ms of boot time.
constexpr UINT32 PitCalibrationCount = 5966;
// Polls of one measurement before it is given up (the channel-2 output never rose): far more
// than 5 ms takes even at 0.05 us a poll.
constexpr UINT32 PitPollLimit = 2000000;
// Measured windows after the discarded first one; the shortest is kept.
constexpr UINT32 PitCalibrationWindows = 3;

// Edge timing: the count starts at 0xFF00 and its high byte steps down every 256 PIT clocks
// (214.5 us). Each read of the high byte is bracketed by two TSC reads, so the instant the byte
// changed lies between the first TSC read of the last read showing the old byte and the second
// TSC read of the first read showing the new one; two such edges give the frequency as an
// interval, and the frequency lies in the intersection of every pair's interval (its low end
// from one pair, its high end perhaps from another). The reading stops as soon as that
// intersection's half-width is within PitTargetBoundPpm of its middle. Quick: within
// PitQuickClocks (10 ms); otherwise it goes on (the long method) until the target or
// PitLongClocks (50 ms, short of the 0xFF00 clocks to the wrap), and the intersection's bound is
// then reported as it is.
constexpr UINT32 PitTargetBoundPpm = 500;
constexpr UINT32 PitQuickClocks = 11932;
constexpr UINT32 PitLongClocks = 59659;
// Edges kept as starting points: the first ones, 13.7 ms of them.
constexpr UINT32 PitStartEdges = 64;
// TSC ticks with the same byte read back after which the counter counts as stopped: 1 ms at
// 10 GHz, at least 1 ms on any real counter, where a byte lasts 0.21 ms.
constexpr UINT64 PitStoppedTicks = 10000000;
// Gap between two reads after which the output is read to see whether the counter wrapped:
// 1 ms at 2.7 GHz, far below the 54.7 ms to the wrap on any counter of 50 MHz or more.
constexpr UINT64 PitWrapCheckTicks = 2700000;
// Times the counter is loaded afresh after a wrap before the calibration gives up.
constexpr UINT32 PitSegments = 8;
// Reads of one calibration before it is given up whatever the TSC says.
constexpr UINT32 PitReadLimit = 1000000;

enum PIT_METHOD : UINT32 {
  PitMethodNone = 0,
  PitMethodQuick = 1,  // edge timing, bound reached within 10 ms
  PitMethodLong = 2,   // edge timing beyond 10 ms (bound as reached, possibly above the target)
  PitMethodOutput = 3, // the terminal-count windows on the port 0x61 output
};

struct PIT_CALIBRATION {
  UINT64 Hz;         // 0 when nothing was measured
  UINT32 BoundPpm;   // the frequency lies within Hz ± Hz × BoundPpm / 10^6
  UINT32 Method;     // PIT_METHOD
  UINT32 Reads;      // counter reads (edge timing)
  UINT32 SpanClocks; // PIT clocks between the edges of the shorter of the two pairs that set the ends
  UINT32 ElapsedClocks; // PIT clocks measured from the first read to the last
  UINT32 Segments;   // counter loads
};

// The instant the high byte became Byte lies in (After, Before] of the TSC. Phase counts the
// pauses of the timing before the edge was read.
struct PIT_EDGE {
  UINT64 After;
  UINT64 Before;
  UINT32 Byte;
  UINT32 Phase;
};

// Every edge lies 256 PIT clocks after the one before it, so each pair's interval holds the
// frequency, and so does their intersection: the highest low end and the lowest high end,
// which may come from different pairs (one whose end edge was seen just after its step, one
// whose start edge was). Kept across counter loads: the frequency is the same.
struct FREQUENCY_INTERVAL {
  UINT64 LowHz;       // 0 until a pair was seen
  UINT64 HighHz;
  UINT32 LowClocks;   // span of the pair that set each end
  UINT32 HighClocks;
};

// Edges an edge timing begun early takes before it pauses. Nothing shows a gate someone turned
// off and on again while paused (a beep, a PIT delay): the counter then counted fewer clocks
// than passed, so a pair of edges across the pause may only read the frequency too high. Such
// a pair therefore gives only the high end of the interval; the low end comes from pairs on one
// side of the pause. A load that shows (the byte stepped up, the output risen, the mode or
// access changed, the gate left off) ends that count; crossing ends give the timing up.
constexpr UINT32 PitEarlyStartEdges = 2;
// Read-back command latching channel 2's status only, and the status channel 2 has while it
// counts as the edge timing loaded it (high byte only, mode 0, binary). Bits 7 (output) and 6
// (count written, not yet in the counter) are left out.
constexpr UINT8 PitReadBackChannel2Status = 0xE8;
constexpr UINT8 PitStatusProgramMask = 0x3F;
constexpr UINT8 PitStatusHighByteOneShot = 0x20;

// An edge timing in progress. Its reads are all made with interrupts masked; in between (while
// paused) channel 2 keeps counting with its gate on and the speaker off, and nothing else is
// held: the edges pair across the pause as across any hold-up of the processor, and a pause
// that reaches the wrap only starts a fresh count.
struct PIT_EDGE_TIMING {
  PIT_EDGE Starts[PitStartEdges]; // the first edges of the current count
  FREQUENCY_INTERVAL Interval;
  UINT64 PreviousAfter;  // TSC before the last read that showed PreviousByte
  UINT64 LastChange;     // TSC after the read that first showed PreviousByte
  UINT32 StartCount;
  UINT32 Reads;
  UINT32 ClocksBefore;   // PIT clocks measured by the counts before this one
  UINT32 Segment;        // counts begun so far
  UINT32 BestPpm;
  UINT32 PreviousByte;
  UINT32 FirstByte;      // byte of the current count's first read
  UINT32 PausedClocks;   // PIT clocks that passed while paused
  UINT32 PausedAtByte;   // PreviousByte when the timing paused
  UINT32 Phase;          // pauses so far
  UINT8 PortB;           // port 0x61 as found, restored at the end
  bool Open;             // a count is loaded and being read
  bool Done;
  bool QuickOver;        // more than the quick span of reading spent
  bool Paused;
  bool Stopped;          // ended on a counter that no longer steps
};

// Begins an edge timing and reads until PitEarlyStartEdges edges are seen (a few hundred us),
// then pauses it: interrupts as they were, channel 2 left counting. False when there is no
// timer (nothing is then left changed) or its counter did not step: that timing is ended and
// a later calibration starts afresh.
bool StartPitEdgeTiming(PIT_EDGE_TIMING *Timing);

// Resumes a paused timing until its bound meets the target or 50 ms have passed since its
// count was loaded, then restores the gate and speaker bits of port 0x61. A channel 2 found
// with its gate off or programmed otherwise gives Hz 0 at once (calibrate afresh). The result's method
// is quick when the target was met within the quick span of reading time (the pause not
// counted), long otherwise; Hz is 0 where the counter was found stopped or its edges disagreed
// (someone else used channel 2 meanwhile).
PIT_CALIBRATION FinishPitEdgeTiming(PIT_EDGE_TIMING *Timing);

// Times the TSC by edge timing with interrupts masked; Hz 0 when channel 2 is not there (its
// output high right after the control word), its counter does not move, or no two edges were
// seen. The gate and speaker bits of port 0x61 and the interrupt flag are left as found.
PIT_CALIBRATION CalibrateTscWithPitEdges();

// The best source the PIT offers: edge timing, else the output windows (bound computed from
// their brackets).
PIT_CALIBRATION CalibrateTscFromPit();

// The output windows alone (CalibrateTscWithPit) as a calibration result: Hz 0 when they failed.
PIT_CALIBRATION CalibrateTscWithPitOutput();

// TSC ticks over Count PIT clocks expressed in Hz (integer arithmetic, truncating).
UINT64 PitMeasurementToFrequency(UINT64 TscTicks, UINT32 Count);

// The output windows: a discarded warm-up window, then PitCalibrationWindows windows with
// interrupts masked, the shortest kept. Returns 0 when there is no working channel 2. The gate
// and speaker bits of port 0x61 and the interrupt flag are left as they were found. BoundPpm,
// when given, receives the kept window's bound: the polls bracketing the output's rise and the
// load's bracket plus one PIT clock at its start.
UINT64 CalibrateTscWithPit(UINT32 *BoundPpm = nullptr);
