// Where the time-stamp counter frequency comes from, in order of trust: the P0 definition
// on AMD processors that have hardware P-states, the TSC/crystal ratio of CPUID
// leaf 0x15 (leaf 0x16's base pointing to the nominal crystal it does not state), the
// hypervisor's timing leaf 0x40000010 when it is there and plausible, the base frequency of
// leaf 0x16, and finally a measurement against PIT channel 2 with its error bound.
#pragma once

#include "support/cpuid_source.h"
#include "support/pit_calibration.h"

// Hypervisor leaves (CPUID.1:ECX bit 31 set): 0x40000000 EAX is the highest one;
// 0x40000010 EAX is the TSC frequency in kHz, EBX the local APIC timer's.
constexpr UINT32 CpuidHypervisorBase = 0x40000000;
constexpr UINT32 CpuidHypervisorTiming = 0x40000010;
// A stated TSC frequency outside [100 MHz, 10 GHz] is not believed.
constexpr UINT64 PlausibleTscMinHz = 100000000;
constexpr UINT64 PlausibleTscMaxHz = 10000000000;

enum TSC_FREQUENCY_SOURCE : UINT32 {
  TscSourceNone = 0,
  TscSourceAmdPstate = 1,      // the P0 definition MSR (the TSC counts at P0 in every P-state)
  TscSourceCrystalRatio = 2,   // leaf 0x15: crystal Hz × EBX / EAX
  TscSourceRatioAndBase = 3,   // leaf 0x15's ratio over the nominal crystal leaf 0x16's base points to
  TscSourceHypervisor = 4,     // leaf 0x40000010
  TscSourceBaseFrequency = 5,  // leaf 0x16 alone
  TscSourcePitQuick = 6,       // PIT edge timing, bound reached within 10 ms
  TscSourcePitLong = 7,        // PIT edge timing up to 50 ms, bound as reached
  TscSourcePitOutput = 8,      // PIT terminal-count windows
};

// The PIT's input clock comes from the board's 14.318 MHz crystal divided by 12, specified at
// 50 ppm on typical boards: a measurement against it is that much less certain than its own
// brackets say, and a PIT source's bound includes it.
constexpr UINT32 PitReferenceTolerancePpm = 50;

// What the driver knows about its TSC frequency once determined, kept in the image's data
// where diagnostics find it by its signature. BoundPpm: the true frequency lies within
// Hz ± Hz × BoundPpm / 10^6. Stated sources: their resolution (relative to the crystal or the
// figure the processor states). PIT sources: the measurement's own bound against a nominal
// 1 193 182 Hz plus PitReferenceTolerancePpm for the crystal that clocks the PIT; a board whose
// crystal is worse than 50 ppm off adds its own error beyond that.
struct TSC_FREQUENCY_RECORD {
  UINT64 Signature;
  UINT64 Hz;
  UINT32 Source;   // TSC_FREQUENCY_SOURCE
  UINT32 BoundPpm;
  UINT64 StartTsc;      // counter when the determination began
  UINT64 DurationTicks; // how long it took
  UINT32 PitReads;      // PIT counter reads of the edge timing
  UINT32 PitSpanClocks; // PIT clocks between the edges used
  UINT32 PitElapsedClocks; // PIT clocks measured from the first read to the last
  UINT32 PitSegments;      // counter loads (more than one after a wrap)
  UINT64 PausedTicks;      // an edge timing begun early: from its pause to its resumption
};
static_assert(sizeof(TSC_FREQUENCY_RECORD) == 64, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, Hz) == 8, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, Source) == 16, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, BoundPpm) == 20, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, StartTsc) == 24, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, DurationTicks) == 32, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, PitReads) == 40, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, PitSpanClocks) == 44, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, PitElapsedClocks) == 48, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, PitSegments) == 52, "TSC_FREQUENCY_RECORD layout");
static_assert(__builtin_offsetof(TSC_FREQUENCY_RECORD, PausedTicks) == 56, "TSC_FREQUENCY_RECORD layout");
constexpr UINT64 TscFrequencyRecordSignature = 0x5A48435354343678ULL; // "x64TSCHZ"

// Written by DetermineTscFrequency (the signature is set at build time; Source none until
// determined). Without a lock, like the frequency cache: racing first callers write alike.
extern TSC_FREQUENCY_RECORD TscFrequencyRecord;

// A frequency with where it came from and its bound.
struct TSC_FREQUENCY {
  UINT64 Hz;
  UINT32 Source;
  UINT32 BoundPpm;
  PIT_CALIBRATION Pit; // the PIT calibration's details, zero for the other sources
};

// Leaf 0x40000010's TSC frequency in Hz when the hypervisor bit is set, the hypervisor's
// highest leaf reaches it and the value is plausible; else 0.
UINT64 HypervisorTscFrequency(const CPUID_SOURCE &Cpuid);

// The stated sources in order (no MSR where CPUID does not promise it, no PIT): Hz 0 when the
// processor states nothing usable.
TSC_FREQUENCY StatedTscFrequency(const CPUID_SOURCE &Cpuid);

// Family 1Ah or later from CPUID 0x80000001 EAX: base family 0xF, extended family 0x0B or more.
bool Family1AhOrLater(UINT32 ExtendedSignatureEax);

// Frequency in Hz of a P-state definition (PStateDef). Family 1Ah and later: CpuFid (bits 11:0)
// × 5 MHz. Earlier: Fid (7:0) and Did (13:8); Did 0 gives 0, Did 8-60 gives whole MHz of
// Fid × 200 / Did, any other Did Fid × 25 MHz.
UINT64 AmdPstateFrequency(UINT64 PstateDefinition, bool Family1AhOrLater);

// ECX × EBX / EAX of leaf 0x15 when all three are non-zero, else 0.
UINT64 CrystalRatioFrequency(const CPUID_REGISTERS &Leaf15);

// The documented crystal (24, 25, 19.2 or 38.4 MHz) that BaseHz × RatioEax / RatioEbx lies
// within 1 % of, or 0 when it is none of them (the windows do not overlap).
UINT64 NominalCrystalNear(UINT64 BaseHz, UINT32 RatioEax, UINT32 RatioEbx);

// Base MHz of leaf 0x16 (EAX bits 15:0) in Hz, 0 when not reported.
UINT64 BaseFrequency(const CPUID_REGISTERS &Leaf16);

// True on "AuthenticAMD" processors with hardware P-state control (0x80000007 EDX bit 7),
// the only ones whose P-state MSRs exist.
bool HasHardwarePstates(const CPUID_SOURCE &Cpuid);

// The edge timing BeginTscFrequency began: its state, when it began and when it paused.
struct EARLY_PIT_TIMING {
  PIT_EDGE_TIMING Timing;
  UINT64 StartTsc;
  UINT64 PausedTsc;
  bool Pending;
  bool EdgesFailed; // it read a counter that never stepped: only the output windows are left
};
extern EARLY_PIT_TIMING EarlyPit;

// Where only the PIT can tell the frequency, begins its edge timing now (StartPitEdgeTiming),
// so that the start-up's own work lies between the edges and the determination later needs
// only the closing edges. Nothing happens where CPUID states the frequency, where there is no
// timer, or while a timing is already pending.
void BeginTscFrequency();

// True while an edge timing begun by BeginTscFrequency waits for its closing edges.
bool TscFrequencyPending();

// Determines the frequency afresh from the calling processor: the P0 formula where
// HasHardwarePstates (its result, 0 included, is final there), else the stated sources and the
// PIT calibration, the first non-zero one, and records it in TscFrequencyRecord. 0 only when
// everything failed. A pending early edge timing is finished instead of a new calibration; only
// where it gives nothing (channel 2 used by someone meanwhile) the calibration runs afresh.
UINT64 DetermineTscFrequency();
