// Access to the calling processor's local APIC, in xAPIC (memory-mapped) or x2APIC (MSR)
// mode behind one offset-based interface. Nothing is cached: mode, base and vendor are read
// from the processor on every call, so BSP and APs use these at once without a lock.
#pragma once

#include "support/apic_registers.h"

enum LAPIC_MODE : UINT32 {
  LapicModeXapic = 1,  // registers are 32-bit memory-mapped locations at the APIC base
  LapicModeX2apic = 2, // registers are MSRs from 0x800
};

// IA32_APIC_BASE exists: the processor family (CPUID 1 EAX bits 11:8) is neither 4 nor 5.
bool ApicBaseMsrPresent();

// Physical base of the 4 KiB register window: IA32_APIC_BASE bits 63:12, or 0xFEE00000 where
// that MSR does not exist.
UINT64 LapicBase();

LAPIC_MODE LapicMode();

// 32-bit register at an xAPIC offset; in x2APIC mode MSR 0x800 + Offset / 16 (low 32 bits).
UINT32 LapicRead(UINT32 Offset);
void LapicWrite(UINT32 Offset, UINT32 Value);

// APIC ID of the caller: the whole x2APIC ID register, or in xAPIC mode the 8-bit ID field,
// except that an initial ID of 256 or more (which that field cannot hold) is returned itself.
UINT32 LapicGetId();

// Initial APIC ID: in xAPIC mode the x2APIC ID of CPUID leaf 0xB when that leaf reports
// levels, else CPUID leaf 1 EBX bits 31:24; in x2APIC mode LapicGetId.
UINT32 LapicInitialId();

// What the calling processor's APIC accesses depend on, read once by a caller that keeps them
// (an AP between two starts): the trust-domain fact, whether IA32_APIC_BASE exists, the mode
// and the register window, and the two IDs.
struct LAPIC_FACTS {
  BOOLEAN TrustDomain;
  BOOLEAN BaseMsrPresent;
  LAPIC_MODE Mode;
  UINT64 Base;
  UINT32 LiveId;    // LapicGetId
  UINT32 InitialId; // LapicInitialId
};
void LapicLearnFacts(LAPIC_FACTS *Facts);

// LapicGetId and LapicInitialId after code the driver does not control ran on this processor,
// with one read of IA32_APIC_BASE (none without it) and no CPUID: a processor still in the kept
// mode reads at most its xAPIC ID register (the x2APIC ID register is read-only, the initial ID
// a constant of the processor); in another mode LapicGetId and LapicInitialId. Returns the mode.
LAPIC_MODE LapicIdsAfterForeignCode(const LAPIC_FACTS &Facts, UINT32 *LiveId, UINT32 *InitialId);

// Switches an xAPIC-mode processor to x2APIC mode (there is no way back). Writes nothing when
// already in x2APIC mode or without IA32_APIC_BASE.
void LapicEnterX2apic();

// LapicRead and LapicWrite in the kept mode, at the kept base: no CPUID, no read of
// IA32_APIC_BASE. Facts null: LapicRead and LapicWrite themselves.
UINT32 LapicReadWith(const LAPIC_FACTS *Facts, UINT32 Offset);
void LapicWriteWith(const LAPIC_FACTS *Facts, UINT32 Offset, UINT32 Value);

// Spurious vector 0x0F with the APIC software-enabled, LINT0 ExtINT and LINT1 NMI, both
// unmasked, edge-triggered and active high: the PC virtual-wire set-up.
// With Facts, through LapicReadWith and LapicWriteWith.
void LapicSetVirtualWire(const LAPIC_FACTS *Facts = nullptr);

// Masks LINT0, then LINT1.
void LapicMaskLint(const LAPIC_FACTS *Facts = nullptr);
