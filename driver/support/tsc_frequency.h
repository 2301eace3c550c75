// Where the time-stamp counter frequency comes from, in order of trust: the hardware P-state
// definition on AMD processors that have hardware P-states, the TSC/crystal ratio of CPUID
// leaf 0x15, the base frequency of leaf 0x16, and finally a measurement against PIT channel 2.
#pragma once

#include "support/cpuid_source.h"

// Family 1Ah or later from CPUID 0x80000001 EAX: base family 0xF, extended family 0x0B or more.
bool Family1AhOrLater(UINT32 ExtendedSignatureEax);

// Frequency in Hz of a P-state definition (PStateDef). Family 1Ah and later: CpuFid (bits 11:0)
// × 5 MHz. Earlier: Fid (7:0) and Did (13:8); Did 0 gives 0, Did 8-60 gives whole MHz of
// Fid × 200 / Did, any other Did Fid × 25 MHz.
UINT64 AmdPstateFrequency(UINT64 PstateDefinition, bool Family1AhOrLater);

// ECX × EBX / EAX of leaf 0x15 when all three are non-zero, else 0.
UINT64 CrystalRatioFrequency(const CPUID_REGISTERS &Leaf15);

// Base MHz of leaf 0x16 (EAX bits 15:0) in Hz, 0 when not reported.
UINT64 BaseFrequency(const CPUID_REGISTERS &Leaf16);

// True on "AuthenticAMD" processors with hardware P-state control (0x80000007 EDX bit 7),
// the only ones whose P-state MSRs exist.
bool HasHardwarePstates(const CPUID_SOURCE &Cpuid);

// Determines the frequency afresh from the calling processor: the P-state formula where
// HasHardwarePstates (its result, 0 included, is final there), else leaf 0x15, leaf 0x16 and
// the PIT measurement, the first non-zero one. 0 only when everything failed.
UINT64 DetermineTscFrequency();
