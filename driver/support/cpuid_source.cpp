/*
 * Supplies the live processor as a CPUID_SOURCE and compares register contents with signature
 * text.
 */
#include "support/cpuid_source.h"

#include "platform/cpu.h"

namespace {

CPUID_REGISTERS ReadLiveCpuid(const VOID *Context, UINT32 Leaf, UINT32 Subleaf) {
  CPUID_REGISTERS r = {};
  QueryCpuidSub(Leaf, Subleaf, &r.Eax, &r.Ebx, &r.Ecx, &r.Edx);
  return r;
}

bool WordSpells(UINT32 Word, const CHAR8 *Text) {
  for (UINTN i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte: "Genu" matches 0x756E6547, whose low byte 0x47
    // is 'G'.
    if (static_cast<UINT8>(Word >> (8 * i)) != static_cast<UINT8>(Text[i])) return false;
  }
  return true;
}

} // namespace

CPUID_SOURCE ProcessorCpuid() { return CPUID_SOURCE{ReadLiveCpuid, nullptr}; }

bool CpuidTextEquals(const CPUID_REGISTERS &Registers, const CHAR8 *Text) {
  return WordSpells(Registers.Ebx, Text) && WordSpells(Registers.Edx, Text + 4) && WordSpells(Registers.Ecx, Text + 8);
}
