/*
 * Captures what faulting APs print on COM1 and checks that the dumps came out whole and one after
 * another. StartDumpScenario puts the #DB handler on vector 1, ResetDumpCapture empties the buffer
 * before a run, and FaultOnAp arms the breakpoint and faults. CheckDumps then parses the text,
 * which must no longer be growing, and EndDumpScenario releases the vector. The handler and the
 * parser share DumpText and DumpLength.
 */
#include "ap_dump_capture.h"

#include "console.h"
#include "machine.h"
#include "mp_checks.h"
#include "scenario.h"

namespace tb {

namespace {

constexpr UINT16 Com1 = 0x3F8;
constexpr UINT64 Dr7Reserved = 1ULL << 10;
constexpr UINT64 Dr7IoBreakpoint0 = (1ULL << 0) | (2ULL << 16);  // L0, R/W0 = I/O, LEN0 = 1 byte
constexpr UINT64 Cr4De = 1ULL << 3;
constexpr UINT8 OutDxAl = 0xEE;

}  // namespace

char DumpText[DumpCapacity + 1];
volatile UINT32 DumpLength;
volatile UINT64 DumpByteStallUs;

VOID EFIAPI CaptureDumpByte(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  EFI_SYSTEM_CONTEXT_X64 *c = Context.SystemContextX64;
  __asm__ volatile("mov %0, %%dr6" ::"r"(0xFFFF0FF0ULL));  // the hit bits are sticky
  const UINT8 *next = reinterpret_cast<const UINT8 *>(c->Rip);
  // An I/O breakpoint traps after the instruction, so Rip is already past it and the one-byte OUT
  // DX, AL opcode sits just before.
  if (next[-1] != OutDxAl) return;   // an IN from the data port
  if (In8(Com1 + 3) & 0x80) return;  // a divisor-latch write, not text
  // Each byte gets its own slot even when several APs print at once. The count keeps rising past
  // the capacity, which is how CheckDumps notices lost text.
  const UINT32 at = __atomic_fetch_add(&DumpLength, 1, __ATOMIC_SEQ_CST);
  if (at < DumpCapacity) DumpText[at] = static_cast<char>(c->Rax & 0xFF);
  if (DumpByteStallUs != 0) StallUs(DumpByteStallUs);
}

VOID EFIAPI FaultOnAp(VOID *) {
  // Debug extensions come first: the I/O breakpoint type in DR7 is defined only while CR4.DE is
  // set.
  WriteCr4(ReadCr4() | Cr4De);
  __asm__ volatile("mov %0, %%dr0" ::"r"(static_cast<UINT64>(Com1)));
  __asm__ volatile("mov %0, %%dr7" ::"r"(Dr7Reserved | Dr7IoBreakpoint0));
  __asm__ volatile("ud2");
}

void ResetDumpCapture() {
  // The handler stores no terminator, so the zeroed buffer is what ends the text for FindText and
  // CheckDumps.
  memset(DumpText, 0, sizeof DumpText);
  DumpLength = 0;
}

const char *FindText(const char *From, const char *Needle) {
  UINTN n = StringLength(Needle);
  for (const char *p = From; *p != 0; ++p)
    if (memcmp(p, Needle, n) == 0) return p;
  return nullptr;
}

const char *CheckDumps(const UINT32 *Ids, UINT32 Count, char *Why, UINTN Size) {
  if (DumpLength > DumpCapacity) return "capture overflow";
  const char *p = DumpText;
  bool seen[MaxObservedApicIds] = {};
  for (UINT32 d = 0; d < Count; ++d) {
    static const char head[] = "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - ";
    if (memcmp(p, head, sizeof head - 1) != 0) {
      Format(Why, Size, "dump %u does not start with the #UD header (at byte %lu)", d, static_cast<UINT64>(p - DumpText));
      return Why;
    }
    const char *end = FindText(p, DumpClosingLine);
    if (end == nullptr) {
      Format(Why, Size, "dump %u has no closing line", d);
      return Why;
    }
    // The search starts at p + 1 to step over this dump's own header; a second header before the
    // closing line means two processors' output mixed.
    const char *nextHead = FindText(p + 1, "!!!! X64 Exception");
    if (nextHead != nullptr && nextHead < end) {
      Format(Why, Size, "dump %u interleaved with the next", d);
      return Why;
    }
    const char *rax = FindText(p, "RAX  - ");
    const char *rax2 = rax ? FindText(rax + 1, "RAX  - ") : nullptr;
    if (rax == nullptr || rax > end || (rax2 != nullptr && rax2 < end)) {
      Format(Why, Size, "dump %u does not hold its register lines once", d);
      return Why;
    }
    UINT32 id = 0;
    // The ID is eight hex digits right after the header; OR with 0x20 folds case, so "0000001A"
    // gives 1 * 16 + 10 = 26.
    for (const char *h = p + sizeof head - 1; h < p + sizeof head - 1 + 8; ++h)
      id = id * 16 + static_cast<UINT32>(*h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10);
    bool expected = false;
    for (UINT32 i = 0; i < Count; ++i) expected = expected || Ids[i] == id;
    // Dumps may come in any order. With distinct Ids, Count dumps that are all expected and never
    // repeated cover each ID exactly once. The range test must precede seen[id].
    if (!expected || id >= MaxObservedApicIds || seen[id]) {
      Format(Why, Size, "dump %u names APIC ID %u", d, id);
      return Why;
    }
    seen[id] = true;
    p = end + sizeof DumpClosingLine - 1;
  }
  if (*p != 0) {
    Format(Why, Size, "%lu bytes after the last dump", static_cast<UINT64>(DumpLength - (p - DumpText)));
    return Why;
  }
  return nullptr;
}

bool StartDumpScenario(EFI_MP_SERVICES_PROTOCOL *&Mp, PROCESSOR_LIST &List, UINTN &Bsp, UINTN &LastAp) {
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  Mp = LocateMpServices();
  if (!Check(cpu != nullptr && Mp != nullptr, "protocols-installed", "CPU or MP protocol missing")) return false;
  NoteSleepSettings();
  if (!CheckProcessorList(Mp, List, Bsp) || List.Count == 1) return false;
  // With four listed processors, BSP 0 gives LastAp 3, and BSP 3 gives 0.
  LastAp = Bsp == List.Listed - 1 ? 0 : List.Listed - 1;
  return Check(cpu->RegisterInterruptHandler(cpu, 1, CaptureDumpByte) == EFI_SUCCESS, "debug-handler", "refused");
}

void EndDumpScenario(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp, const char *RanOnceName) {
  ResetObservations(Mp);
  // No wait event and a time-out of 0 make this a blocking call without limit, with the APs
  // running at the same time.
  const EFI_STATUS s = Mp->StartupAllAPs(Mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "all-usable-after-faults", "StartupAllAPs: %s", StatusName(s));
  CheckRanOnce(List, Bsp, ~0ULL, RanOnceName);
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  // A null handler unregisters; while one is installed, another registration for vector 1 is
  // refused.
  cpu->RegisterInterruptHandler(cpu, 1, nullptr);
}

}  // namespace tb
