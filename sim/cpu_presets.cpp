#include "sim/cpu_presets.h"

namespace sim {

void ApplyGenericIntel(Processor &cpu) {
  uint32_t id = cpu.Index();
  CpuidTable &t = cpu.cpuid;
  t.SetVendor("GenuineIntel", 0xB);
  // EDX: FPU(0) TSC(4) MSR(5) PAE(6) APIC(9) MTRR(12) PGE(13) PAT(16) FXSR(24) SSE(25) SSE2(26).
  uint32_t edx1 = 1u << 0 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 9 | 1u << 12 | 1u << 13 | 1u << 16 | 1u << 24 |
                  1u << 25 | 1u << 26;
  t.Set(1, {CpuidTable::EncodeSignature(6, 0x55, 4), id << 24 | 1u << 16, 1u << 0, edx1});
  // Leaf 0xB: level 0 SMT (1 thread), level 1 core (1 core); EDX = x2APIC ID.
  t.SetSub(0xB, 0, {0, 1, 0x100, id});
  t.SetSub(0xB, 1, {0, 1, 0x201, id});
  t.SetSub(0xB, 2, {0, 0, 2, id});
  t.SetMaxExtendedLeaf(0x80000008);
  t.Set(0x80000001, {0, 0, 0, 1u << 20 | 1u << 26 | 1u << 29});
  t.SetAddressSizes(36, 48);

  MsrFile &m = cpu.msr;
  m.Define(0x1B, 0xFEE00000 | 1u << 11 | (id == 0 ? 1u << 8 : 0)); // IA32_APIC_BASE
  m.Define(0xFE, 0x508);                                           // IA32_MTRRCAP: WC, fixed, 8 variable
  m.Define(0x2FF, 0xC06);                                          // IA32_MTRR_DEF_TYPE
  m.DefineRange(0x200, 0x20F, 0);                                  // IA32_MTRR_PHYSBASE0..PHYSMASK7
  for (uint32_t fixed : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu}) {
    m.Define(fixed, 0x0606060606060606ull);
  }
  m.Define(0x277, 0x0007040600070406ull); // IA32_PAT
  m.Define(0xC0000080, 0xD00);            // IA32_EFER: LME, LMA, NXE
  m.Define(0x17, 0);                      // IA32_PLATFORM_ID: platform id 0
  m.Define(0x79, 0);                      // IA32_BIOS_UPDT_TRIG (writes load nothing)
  m.Define(0x8B, 0);                      // IA32_BIOS_SIGN_ID: no microcode revision
}

} // namespace sim
