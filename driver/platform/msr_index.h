// Model-specific register numbers and bits, as the Intel SDM vol. 4 (chapter 2) and the AMD
// APM vol. 2 (appendix A) name them. Each MSR has its one definition here.
#pragma once

#include "uefi/base.h"

constexpr UINT32 IA32_APIC_BASE = 0x1B;
constexpr UINT32 IA32_MTRRCAP = 0xFE;
constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;
constexpr UINT32 IA32_EFER = 0xC0000080;

constexpr UINT64 IA32_EFER_NXE = 1ULL << 11;

// IA32_MTRRCAP fields.
constexpr UINT64 IA32_MTRRCAP_VCNT_MASK = 0xFF;
constexpr UINT64 IA32_MTRRCAP_FIX = 1ULL << 8;

// MTRRs (SDM vol. 3A, section 12.11; vol. 4, table 2-2). Variable pair n is
// IA32_MTRR_PHYSBASE0 + 2n and IA32_MTRR_PHYSMASK0 + 2n.
constexpr UINT32 IA32_MTRR_PHYSBASE0 = 0x200;
constexpr UINT32 IA32_MTRR_PHYSMASK0 = 0x201;
constexpr UINT32 IA32_MTRR_FIX64K_00000 = 0x250;
constexpr UINT32 IA32_MTRR_FIX16K_80000 = 0x258;
constexpr UINT32 IA32_MTRR_FIX16K_A0000 = 0x259;
constexpr UINT32 IA32_MTRR_FIX4K_C0000 = 0x268;
constexpr UINT32 IA32_MTRR_FIX4K_C8000 = 0x269;
constexpr UINT32 IA32_MTRR_FIX4K_D0000 = 0x26A;
constexpr UINT32 IA32_MTRR_FIX4K_D8000 = 0x26B;
constexpr UINT32 IA32_MTRR_FIX4K_E0000 = 0x26C;
constexpr UINT32 IA32_MTRR_FIX4K_E8000 = 0x26D;
constexpr UINT32 IA32_MTRR_FIX4K_F0000 = 0x26E;
constexpr UINT32 IA32_MTRR_FIX4K_F8000 = 0x26F;
constexpr UINT64 IA32_MTRR_DEF_TYPE_TYPE_MASK = 0x7;
constexpr UINT64 IA32_MTRR_DEF_TYPE_FE = 1ULL << 10;
constexpr UINT64 IA32_MTRR_DEF_TYPE_E = 1ULL << 11;
constexpr UINT64 IA32_MTRR_PHYSMASK_VALID = 1ULL << 11;

// Total memory encryption (SDM vol. 4, table 2-2): the key-identifier bits it takes from the
// top of the physical address.
constexpr UINT32 IA32_TME_ACTIVATE = 0x982;
constexpr UINT64 IA32_TME_ACTIVATE_ENABLED = 1ULL << 1;
constexpr UINT32 IA32_TME_ACTIVATE_KEYID_BITS_SHIFT = 32;
constexpr UINT64 IA32_TME_ACTIVATE_KEYID_BITS_MASK = 0xF;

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
