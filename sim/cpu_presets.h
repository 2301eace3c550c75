// Ready-made CPUID/MSR contents. GenericIntel is a plain long-mode processor:
//  - CPUID 0: "GenuineIntel", max basic leaf 0xB; 1: family 6 model 0x55 stepping 4,
//    EBX[31:24] = APIC ID (the processor index), EDX = FPU TSC MSR PAE APIC MTRR PGE PAT FXSR
//    SSE SSE2, ECX = SSE3; 0xB: one thread per core, one core per package (x2APIC ID = index);
//    0x80000000: max 0x80000008; 0x80000001 EDX = NX, 1 GiB pages, LM; 0x80000008: 36
//    physical / 48 linear bits.
//  - MSRs: IA32_APIC_BASE 0x1B (0xFEE00000, enabled, BSP bit on processor 0), IA32_MTRRCAP 0xFE
//    (8 variable, fixed, WC), IA32_MTRR_DEF_TYPE 0x2FF = 0xC06 (enabled, fixed enabled, WB),
//    the 16 variable MTRRs 0x200-0x20F = 0, the 11 fixed MTRRs = 0x0606060606060606 (WB),
//    IA32_PAT 0x277 = 0x0007040600070406, IA32_EFER 0xC0000080 = 0xD00 (LME, LMA, NXE),
//    IA32_PLATFORM_ID 0x17 = 0, IA32_BIOS_UPDT_TRIG 0x79 and IA32_BIOS_SIGN_ID 0x8B = 0.
#pragma once

#include "sim/processor.h"

namespace sim {

void ApplyGenericIntel(Processor &cpu);

} // namespace sim
