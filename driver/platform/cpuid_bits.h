// CPUID leaves and feature bits the driver tests (Intel SDM vol. 2A, CPUID; AMD APM vol. 3).
#pragma once

#include "uefi/base.h"

constexpr UINT32 CPUID_VERSION_INFO = 0x1;
constexpr UINT32 CPUID_EXTENDED_FUNCTION = 0x80000000;
constexpr UINT32 CPUID_EXTENDED_CPU_SIG = 0x80000001;

constexpr UINT32 CPUID_1_EDX_MTRR = 1U << 12;

// Leaf 7 sub-leaf 0 ECX bit 13: total memory encryption (IA32_TME_ACTIVATE exists).
constexpr UINT32 CPUID_STRUCTURED_EXTENDED_FEATURES = 0x7;
constexpr UINT32 CPUID_7_ECX_TME_EN = 1U << 13;
constexpr UINT32 CPUID_80000001_EDX_NX = 1U << 20;
constexpr UINT32 CPUID_80000001_EDX_PAGE1GB = 1U << 26;

// Leaves read by the local APIC, topology and timer code.
constexpr UINT32 CPUID_VENDOR_AND_MAX_LEAF = 0x0;      // EAX largest basic leaf; EBX EDX ECX vendor
constexpr UINT32 CPUID_CACHE_PARAMETERS = 0x4;         // deterministic cache parameters
constexpr UINT32 CPUID_TOPOLOGY = 0xB;                 // extended topology enumeration
constexpr UINT32 CPUID_TSC_CRYSTAL_RATIO = 0x15;       // TSC / core crystal clock ratio
constexpr UINT32 CPUID_FREQUENCY_INFO = 0x16;          // processor base frequency
constexpr UINT32 CPUID_TOPOLOGY_V2 = 0x1F;             // V2 extended topology enumeration
constexpr UINT32 CPUID_TRUST_DOMAIN = 0x21;            // Intel TDX: "IntelTDX    " signature
constexpr UINT32 CPUID_POWER_MANAGEMENT = 0x80000007;  // AMD: advanced power management
constexpr UINT32 CPUID_CAPACITY_PARAMETERS = 0x80000008; // AMD: address sizes and core counts
constexpr UINT32 CPUID_AMD_TOPOLOGY = 0x8000001E;      // AMD: processor topology information

constexpr UINT32 CPUID_1_EDX_HTT = 1U << 28;
constexpr UINT32 CPUID_1_ECX_HYPERVISOR = 1U << 31;
constexpr UINT32 CPUID_80000001_ECX_TOPOEXT = 1U << 22;
constexpr UINT32 CPUID_80000007_EDX_HWPSTATE = 1U << 7;
