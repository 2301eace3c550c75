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
