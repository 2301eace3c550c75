// An exception nobody handles, raised inside a procedure on an AP: the driver prints that AP's
// context on COM1 under its dump lock and stops that AP only; the BSP's call times out, the AP
// is reset by INIT and runs procedures again. With several APs faulting at once the dumps come
// out whole, one after the other. The text is read back through an I/O breakpoint on the UART's
// data port, armed on each faulting AP by the procedure itself; the #DB handler (registered with
// the driver, so it runs on the APs too) appends every byte with a locked add, so interleaved
// output would show as interleaved text.
#include "console.h"
#include "interrupts.h"
#include "machine.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT16 Com1 = 0x3F8;
constexpr UINT64 Dr7Reserved = 1ULL << 10;
constexpr UINT64 Dr7IoBreakpoint0 = (1ULL << 0) | (2ULL << 16);  // L0, R/W0 = I/O, LEN0 = 1 byte
constexpr UINT64 Cr4De = 1ULL << 3;
constexpr UINT8 OutDxAl = 0xEE;
constexpr UINT32 Capacity = 32768;
constexpr UINTN TimeoutUs = 500000;
constexpr char ClosingLine[] = "!!!! Can't find image information. !!!!\r\n";

char Text[Capacity + 1];
volatile UINT32 Length;

VOID EFIAPI DebugTrap(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  EFI_SYSTEM_CONTEXT_X64 *c = Context.SystemContextX64;
  __asm__ volatile("mov %0, %%dr6" ::"r"(0xFFFF0FF0ULL));  // the hit bits are sticky
  const UINT8 *next = reinterpret_cast<const UINT8 *>(c->Rip);
  if (next[-1] != OutDxAl) return;   // an IN from the data port
  if (In8(Com1 + 3) & 0x80) return;  // a divisor-latch write, not text
  const UINT32 at = __atomic_fetch_add(&Length, 1, __ATOMIC_SEQ_CST);
  if (at < Capacity) Text[at] = static_cast<char>(c->Rax & 0xFF);
}

// AP procedure: arm the breakpoint on this processor, then execute an undefined opcode.
VOID EFIAPI FaultOnAp(VOID *) {
  WriteCr4(ReadCr4() | Cr4De);
  __asm__ volatile("mov %0, %%dr0" ::"r"(static_cast<UINT64>(Com1)));
  __asm__ volatile("mov %0, %%dr7" ::"r"(Dr7Reserved | Dr7IoBreakpoint0));
  __asm__ volatile("ud2");
}

void ResetCapture() {
  memset(Text, 0, sizeof Text);
  Length = 0;
}

const char *FindFrom(const char *From, const char *Needle) {
  UINTN n = StringLength(Needle);
  for (const char *p = From; *p != 0; ++p)
    if (memcmp(p, Needle, n) == 0) return p;
  return nullptr;
}

// The captured text is exactly one whole #UD dump per APIC ID of Ids, back to back: each starts
// with its header, holds the register lines once, and ends with the closing line before the next
// header begins. Returns what is wrong, or null.
const char *CheckDumps(const UINT32 *Ids, UINT32 Count, char *Why, UINTN Size) {
  if (Length > Capacity) return "capture overflow";
  const char *p = Text;
  bool seen[MaxObservedApicIds] = {};
  for (UINT32 d = 0; d < Count; ++d) {
    static const char head[] = "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - ";
    if (memcmp(p, head, sizeof head - 1) != 0) {
      Format(Why, Size, "dump %u does not start with the #UD header (at byte %lu)", d, static_cast<UINT64>(p - Text));
      return Why;
    }
    const char *end = FindFrom(p, ClosingLine);
    if (end == nullptr) {
      Format(Why, Size, "dump %u has no closing line", d);
      return Why;
    }
    const char *nextHead = FindFrom(p + 1, "!!!! X64 Exception");
    if (nextHead != nullptr && nextHead < end) {
      Format(Why, Size, "dump %u interleaved with the next", d);
      return Why;
    }
    const char *rax = FindFrom(p, "RAX  - ");
    const char *rax2 = rax ? FindFrom(rax + 1, "RAX  - ") : nullptr;
    if (rax == nullptr || rax > end || (rax2 != nullptr && rax2 < end)) {
      Format(Why, Size, "dump %u does not hold its register lines once", d);
      return Why;
    }
    UINT32 id = 0;
    for (const char *h = p + sizeof head - 1; h < p + sizeof head - 1 + 8; ++h)
      id = id * 16 + static_cast<UINT32>(*h <= '9' ? *h - '0' : (*h | 0x20) - 'a' + 10);
    bool expected = false;
    for (UINT32 i = 0; i < Count; ++i) expected = expected || Ids[i] == id;
    if (!expected || id >= MaxObservedApicIds || seen[id]) {
      Format(Why, Size, "dump %u names APIC ID %u", d, id);
      return Why;
    }
    seen[id] = true;
    p = end + sizeof ClosingLine - 1;
  }
  if (*p != 0) {
    Format(Why, Size, "%lu bytes after the last dump", static_cast<UINT64>(Length - (p - Text)));
    return Why;
  }
  return nullptr;
}

void Run() {
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(cpu != nullptr && mp != nullptr, "protocols-installed", "CPU or MP protocol missing")) return;
  NoteSleepSettings();
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  if (!CheckProcessorList(mp, list, bsp) || list.Count == 1) return;
  if (!Check(cpu->RegisterInterruptHandler(cpu, 1, DebugTrap) == EFI_SUCCESS, "debug-handler", "refused")) return;

  // One AP: its dump, a time-out for the caller, and the AP usable again.
  const UINTN one = bsp == list.Count - 1 ? 0 : list.Count - 1;
  const UINT32 oneId = static_cast<UINT32>(list.Info[one].ProcessorId);
  ResetCapture();
  BOOLEAN finished = TRUE;
  EFI_STATUS s = mp->StartupThisAP(mp, FaultOnAp, one, nullptr, TimeoutUs, nullptr, &finished);
  MpCheck(s == EFI_TIMEOUT && !finished, "faulting-ap-times-out", "StartupThisAP: %s, Finished %d", StatusName(s),
          finished);
  char why[160];
  const char *wrong = CheckDumps(&oneId, 1, why, sizeof why);
  MpCheck(wrong == nullptr, "one-dump-for-that-ap", "%s (%u bytes)", wrong, Length);
  ResetObservations(mp);
  s = mp->StartupThisAP(mp, RecordOnAp, one, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS && Observed[oneId % MaxObservedApicIds].Runs == 1, "faulted-ap-usable-again",
          "StartupThisAP: %s", StatusName(s));
  ResetObservations(mp);
  s = mp->StartupAllAPs(mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "other-aps-unaffected", "StartupAllAPs: %s", StatusName(s));
  CheckRanOnce(list, bsp, ~0ULL, "every-ap-runs-after-one-fault");

  // Every AP at once: one whole dump each, back to back, and all of them usable again.
  UINT32 ids[MaxListedProcessors];
  UINT32 aps = 0;
  for (UINTN n = 0; n < list.Listed; ++n)
    if (n != bsp) ids[aps++] = static_cast<UINT32>(list.Info[n].ProcessorId);
  ResetCapture();
  UINTN *failed = nullptr;
  // The dumps go out one at a time (each byte trapped once on TCG): time for all of them, so
  // that no AP is reset in the middle of its dump.
  s = mp->StartupAllAPs(mp, FaultOnAp, FALSE, nullptr, TimeoutUs * (aps + 1), nullptr, &failed);
  UINT32 listed = 0;
  while (failed != nullptr && failed[listed] != 0xFFFFFFFF && listed < aps + 1) ++listed;
  MpCheck(s == EFI_TIMEOUT && listed == aps, "all-faulting-aps-time-out", "StartupAllAPs: %s, %u failed listed",
          StatusName(s), listed);
  if (failed != nullptr) BootServices.FreePool(failed);
  wrong = CheckDumps(ids, aps, why, sizeof why);
  MpCheck(wrong == nullptr, "whole-dumps-never-interleaved", "%s (%u bytes, %u APs)", wrong, Length, aps);
  ResetObservations(mp);
  s = mp->StartupAllAPs(mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "all-usable-after-faults", "StartupAllAPs: %s", StatusName(s));
  CheckRanOnce(list, bsp, ~0ULL, "every-ap-runs-after-all-faulted");
  cpu->RegisterInterruptHandler(cpu, 1, nullptr);
}

}  // namespace

TESTBED_SCENARIO("mp-ap-exception", "switch-and-park", nullptr, Run);
