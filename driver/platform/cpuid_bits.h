// CPUID leaves and feature bits the driver tests (Intel SDM vol. 2A, CPUID; AMD APM vol. 3).
#pragma once

#include "uefi/base.h"

constexpr UINT32 CPUID_VERSION_INFO = 0x1;
constexpr UINT32 CPUID_EXTENDED_FUNCTION = 0x80000000;
constexpr UINT32 CPUID_EXTENDED_CPU_SIG = 0x80000001;

constexpr UINT32 CPUID_1_EDX_MTRR = 1U << 12;
constexpr UINT32 CPUID_80000001_EDX_NX = 1U << 20;
constexpr UINT32 CPUID_80000001_EDX_PAGE1GB = 1U << 26;
