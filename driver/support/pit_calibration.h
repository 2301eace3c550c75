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

// TSC ticks over Count PIT clocks expressed in Hz (integer arithmetic, truncating).
UINT64 PitMeasurementToFrequency(UINT64 TscTicks, UINT32 Count);

// Runs two measurements with interrupts masked and keeps the second (the first one reads
// high while the path is cold). Returns 0 when there is no working channel 2. The gate and
// speaker bits of port 0x61 and the interrupt flag are left as they were found.
UINT64 CalibrateTscWithPit();
