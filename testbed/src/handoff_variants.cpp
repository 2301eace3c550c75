#include "handoff_variants.h"

#include "console.h"
#include "machine.h"
#include "machine_setup.h"
#include "page_marks.h"

namespace tb {
namespace {

constexpr UINT32 MsrMtrrDefType = 0x2FF;
constexpr UINT64 DefTypeFe = 1ULL << 10;
constexpr UINT64 DefTypeE = 1ULL << 11;
constexpr UINT64 Cr4Pge = 1ULL << 7;
constexpr UINT64 Cr4Cet = 1ULL << 23;
constexpr UINT64 Cr0Wp = 1ULL << 16;
constexpr UINT64 PteGlobal = 1ULL << 8;

}  // namespace

// A match starts at the head of the text or after a space and ends at a space or the terminator,
// so "global-pages2" does not count as "global-pages".
bool HasWord(const char *Word) {
  const char *c = CommandLineText();
  UINTN n = 0;
  while (Word[n] != 0) ++n;
  for (const char *start = c; *c != 0; ++c) {
    if (c != start && c[-1] != ' ') continue;
    UINTN k = 0;
    while (k < n && c[k] == Word[k]) ++k;
    if (k == n && (c[n] == 0 || c[n] == ' ')) return true;
  }
  return false;
}

namespace {

// Every leaf below Table (at Level) marked global.
void MarkGlobal(UINT64 *Table, UINT32 Level) {
  for (UINT32 i = 0; i < 512; ++i) {
    UINT64 &e = Table[i];
    if ((e & PtePresent) == 0) continue;
    // Bit 7 marks a large page only at levels 2 and 3. At level 1 it is a PAT bit, so each present
    // entry there is a leaf.
    if (Level == 1 || ((Level == 2 || Level == 3) && (e & PtePageSize))) {
      e |= PteGlobal;
      continue;
    }
    MarkGlobal(reinterpret_cast<UINT64 *>(e & PteFrame), Level - 1);
  }
}

}  // namespace

bool GlobalPagesRequested() { return HasWord("global-pages"); }

void ApplyHandoffVariants() {
  const bool disabled = HasWord("mtrr-handoff=disabled");
  const bool fixedOff = HasWord("mtrr-handoff=fixed-off");
  if ((disabled || fixedOff) && ((Cpuid(1).Edx >> 12) & 1) != 0) {
    const UINT64 before = Rdmsr(MsrMtrrDefType);
    Wrmsr(MsrMtrrDefType, before & ~(disabled ? (DefTypeE | DefTypeFe) : DefTypeFe));
    Print("# testbed: hand-off IA32_MTRR_DEF_TYPE 0x%lx (was 0x%lx)\n", Rdmsr(MsrMtrrDefType), before);
  }
  if (HasWord("cet")) {
    // CR0.WP first: CR4.CET cannot be set while it is clear. IA32_S_CET stays 0 (no shadow
    // stack, no branch tracking), as a platform that only turned CET on for later phases.
    const CPUID_REGS leaf7 = Cpuid(0).Eax >= 7 ? Cpuid(7, 0) : CPUID_REGS{};
    const bool cet = ((leaf7.Ecx >> 7) & 1) != 0 || ((leaf7.Edx >> 20) & 1) != 0;
    if (!cet) Fatal("cet: the processor model has no CET (CPUID 7.0 ECX bit 7, EDX bit 20)");
    WriteCr0(ReadCr0() | Cr0Wp);
    WriteCr4(ReadCr4() | Cr4Cet);
    Print("# testbed: hand-off with CR4.CET and CR0.WP set, CR0 0x%lx, CR4 0x%lx\n", ReadCr0(), ReadCr4());
  }
  if (GlobalPagesRequested()) {
    MarkGlobal(reinterpret_cast<UINT64 *>(ReadCr3() & PteFrame), Machine.FiveLevel ? 5 : 4);
    const UINT64 cr4 = ReadCr4();
    // Setting PGE drops every translation: the global marks take effect from here on.
    WriteCr4(cr4 & ~Cr4Pge);
    WriteCr4(cr4 | Cr4Pge);
    Print("# testbed: hand-off with global pages, CR4 0x%lx\n", ReadCr4());
  }
}

}  // namespace tb
