// Model-specific register numbers and bits, as the Intel SDM vol. 4 (chapter 2) and the AMD
// APM vol. 2 (appendix A) name them. Each MSR has its one definition here.
#pragma once

#include "uefi/base.h"

constexpr UINT32 IA32_PLATFORM_ID = 0x17;
constexpr UINT32 IA32_APIC_BASE = 0x1B;
constexpr UINT32 IA32_BIOS_UPDT_TRIG = 0x79;
constexpr UINT32 IA32_BIOS_SIGN_ID = 0x8B;
constexpr UINT32 IA32_MTRRCAP = 0xFE;
constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;
constexpr UINT32 IA32_EFER = 0xC0000080;

constexpr UINT64 IA32_EFER_NXE = 1ULL << 11;

// IA32_PLATFORM_ID bits 52:50: the platform id a microcode patch's processor flags select by.
constexpr UINT32 IA32_PLATFORM_ID_SHIFT = 50;
constexpr UINT64 IA32_PLATFORM_ID_MASK = 0x7;
// IA32_BIOS_SIGN_ID bits 63:32: the microcode revision in force (SDM vol. 3A, 10.11.7).
constexpr UINT32 IA32_BIOS_SIGN_ID_REVISION_SHIFT = 32;

// IA32_MTRRCAP fields.
constexpr UINT64 IA32_MTRRCAP_VCNT_MASK = 0xFF;
constexpr UINT64 IA32_MTRRCAP_FIX = 1ULL << 8;

// IA32_APIC_BASE fields (SDM vol. 3A, 11.4.4 and 11.12.1).
constexpr UINT64 IA32_APIC_BASE_BSP = 1ULL << 8;
constexpr UINT64 IA32_APIC_BASE_EXTD = 1ULL << 10; // x2APIC mode
constexpr UINT64 IA32_APIC_BASE_EN = 1ULL << 11;   // global enable
constexpr UINT64 IA32_APIC_BASE_ADDRESS_MASK = ~0xFFFULL;

// x2APIC registers (SDM vol. 3A, table 11-6): xAPIC register offset o is MSR 0x800 + o / 16.
constexpr UINT32 X2APIC_MSR_FIRST = 0x800;
constexpr UINT32 X2APIC_MSR_LAST = 0x8FF;
constexpr UINT32 IA32_X2APIC_APICID = 0x802;
constexpr UINT32 IA32_X2APIC_TPR = 0x808;
constexpr UINT32 IA32_X2APIC_PPR = 0x80A;
constexpr UINT32 IA32_X2APIC_EOI = 0x80B;
constexpr UINT32 IA32_X2APIC_SIVR = 0x80F;
constexpr UINT32 IA32_X2APIC_ISR0 = 0x810;
constexpr UINT32 IA32_X2APIC_IRR7 = 0x827;
constexpr UINT32 IA32_X2APIC_ICR = 0x830;

// AMD hardware P-states (AMD APM vol. 2, section 17.1; the family PPRs give the fields):
// PStateStat holds the current P-state number, PStateDef0 + n the definition of P-state n.
constexpr UINT32 AMD_PSTATE_STAT = 0xC0010063;
constexpr UINT32 AMD_PSTATE_DEF0 = 0xC0010064;
constexpr UINT64 AMD_PSTATE_STAT_CUR_MASK = 0x7;
