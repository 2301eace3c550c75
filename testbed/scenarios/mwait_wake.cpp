// MONITOR/MWAIT wake-ups on the processor model, without the driver's sleep loop: an AP
// (started by StartupThisAP, the driver spinning in its own loop) arms MONITOR on a 64-byte line,
// checks the line, and sleeps in MWAIT; the BSP then writes to that line in one of several ways
// and waits 20 ms for the AP to say it woke. An AP that stays asleep is reset by the call's time
// limit. Each case prints what it saw; the scenario judges only that the procedure ran. By hand
// (bochs_run.py / qemu_run.py --scenario mwait-wake --config ...-smp2-spin): it tells whether a
// missed wake-up is the model's or the driver's.
#include "console.h"
#include "interrupts.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

struct alignas(64) LINE {
  volatile UINT32 Word[16];
};
struct alignas(4096) WATCHED_PAGE {
  LINE Monitored;  // the line the AP watches
  LINE Other;      // another line of the same page, which the BSP may write before the MONITOR
};
WATCHED_PAGE Page;
LINE &Monitored = Page.Monitored;
LINE Status;  // Armed, Woke, the AP's view of Word[0]

enum STORE_KIND : UINT32 { StorePlain, StoreOtherDword, StoreByte, StoreXchg, StoreAfterInvlpg, StoreNonTemporal, StoreCount };
const char *const StoreNames[StoreCount] = {"plain 32-bit store to the word it checks", "32-bit store to another dword of the line",
                                            "byte store", "XCHG", "plain store after INVLPG of the page",
                                            "MOVNTI and SFENCE"};

struct PROBE_ARGUMENT {
  UINT32 Case;
  UINT32 BreakOnInterrupt;  // MWAIT ECX bit 0
};

VOID EFIAPI SleepOnLine(VOID *Argument) {
  const PROBE_ARGUMENT *a = static_cast<const PROBE_ARGUMENT *>(Argument);
  const UINT32 before = Monitored.Word[0];
  __asm__ volatile("monitor" ::"a"(&Monitored), "c"(0), "d"(0) : "memory");
  __atomic_store_n(&Status.Word[0], 1, __ATOMIC_SEQ_CST);  // armed (another line)
  if (Monitored.Word[0] == before) __asm__ volatile("mwait" ::"a"(0), "c"(a->BreakOnInterrupt) : "memory");
  Status.Word[2] = Monitored.Word[0];
  __atomic_store_n(&Status.Word[1], 1, __ATOMIC_SEQ_CST);  // woke
}

// Every AP at once, each on its own line of one page (as the driver's wake words lie): the
// BSP then stores to one line after another.
// The lines: 64 bytes apart in one page, or one to a page (8 pages: APIC IDs modulo 8).
alignas(4096) UINT8 LineSpace[8 * 4096];
UINT32 LineStride = 64;
volatile UINT32 *LineOf(UINT32 Id) {
  return reinterpret_cast<volatile UINT32 *>(LineSpace + (Id % 8) * LineStride + (LineStride == 64 ? (Id / 8) * 512 : 0));
}
volatile UINT32 ArmedAll[64], WokeAll[64];
volatile UINT32 ArmSequence;

VOID EFIAPI SleepOnOwnLine(VOID *) {
  const UINT32 id = LapicId() % 64;
  volatile UINT32 *word = LineOf(id);
  const UINT32 before = *word;
  __asm__ volatile("monitor" ::"a"(word), "c"(0), "d"(0) : "memory");
  __atomic_store_n(&ArmedAll[id], __atomic_add_fetch(&ArmSequence, 1, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
  if (*word == before) __asm__ volatile("mwait" ::"a"(0), "c"(0) : "memory");
  __atomic_store_n(&WokeAll[id], 1, __ATOMIC_SEQ_CST);
}

void AllAtOnce(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp, UINT32 Stride) {
  LineStride = Stride;
  for (UINT32 i = 0; i < 64; ++i) {
    ArmedAll[i] = 0;
    WokeAll[i] = 0;
  }
  EFI_EVENT done = nullptr;
  BootServices.CreateEvent(0, 0, nullptr, nullptr, &done);
  if (Mp->StartupAllAPs(Mp, SleepOnOwnLine, FALSE, done, 500000, nullptr, nullptr) != EFI_SUCCESS) return;
  UINT32 aps = 0, armed = 0, woke = 0, early = 0;
  for (UINTN n = 0; n < List.Listed; ++n) {
    if (n == Bsp) continue;
    ++aps;
    const UINT32 id = static_cast<UINT32>(List.Info[n].ProcessorId % 64);
    for (UINT32 i = 0; i < 10000 && ArmedAll[id] == 0; ++i) StallUs(10);
  }
  StallUs(1000);
  char order[160] = "";
  UINT32 at = 0;
  for (UINTN n = 0; n < List.Listed; ++n) {
    if (n == Bsp) continue;
    const UINT32 id = static_cast<UINT32>(List.Info[n].ProcessorId % 64);
    if (ArmedAll[id]) ++armed;
    if (WokeAll[id]) ++early;
    *LineOf(id) = *LineOf(id) + 1;
    for (UINT32 i = 0; i < 2000 && WokeAll[id] == 0; ++i) StallUs(10);
    if (WokeAll[id]) ++woke;
    if (at + 12 < sizeof order)
      at += static_cast<UINT32>(Format(order + at, sizeof order - at, "%s%u:%s#%u", at ? " " : "", id,
                                       WokeAll[id] ? "woke" : "slept", ArmedAll[id]));
  }
  while (BootServices.CheckEvent(done) == EFI_NOT_READY) StallUs(100);
  BootServices.CloseEvent(done);
  Note("mwait-wake: every AP at once, each on its own line%s: %u of %u armed, %u returned before their store, "
       "%u woke after it (APIC ID:state#arming order: %s)", Stride == 64 ? " of one page" : " in a page of its own", armed, aps, early, woke, order);
}

void Store(UINT32 Kind) {
  switch (Kind) {
    case StorePlain:
      Monitored.Word[0] = Monitored.Word[0] + 1;
      break;
    case StoreOtherDword:
      Monitored.Word[9] = Monitored.Word[9] + 1;
      break;
    case StoreByte:
      *reinterpret_cast<volatile UINT8 *>(&Monitored.Word[5]) = 0x5A;
      break;
    case StoreXchg:
      __atomic_exchange_n(const_cast<UINT32 *>(&Monitored.Word[0]), Monitored.Word[0] + 1, __ATOMIC_SEQ_CST);
      break;
    case StoreAfterInvlpg:
      __asm__ volatile("invlpg (%0)" ::"r"(&Monitored) : "memory");
      Monitored.Word[0] = Monitored.Word[0] + 1;
      break;
    case StoreNonTemporal:
      __asm__ volatile("movnti %1, %0; sfence" : "=m"(Monitored.Word[0]) : "r"(Monitored.Word[0] + 1) : "memory");
      break;
  }
}

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "mwait-wake");
  if (mp == nullptr) return;
  if (((Cpuid(1).Ecx >> 3) & 1) == 0) {
    Skip("mwait-wake", "no MONITOR/MWAIT (CPUID leaf 1 ECX bit 3)");
    return;
  }
  const UINTN ap = bsp == 0 ? 1 : 0;
  // MWAIT ECX bit 0 (interrupts break the wait even when masked) exists only where leaf 5 ECX
  // bit 1 says so; elsewhere it raises #GP.
  const bool breakBit = Cpuid(0).Eax >= 5 && (Cpuid(5).Ecx & 2) != 0;
  Note("mwait-wake: leaf 5 ECX 0x%x: MWAIT ECX bit 0 %s", Cpuid(0).Eax >= 5 ? Cpuid(5).Ecx : 0,
       breakBit ? "offered" : "not offered (those cases are left out)");
  UINT32 ran = 0, cases = 0;
  // Warm: the BSP wrote to the page just before the AP armed MONITOR, so its translation of the
  // page may be cached for writing when it stores.
  for (UINT32 variant = 0; variant < 4; ++variant) {
    const UINT32 breakOnInterrupt = variant & 1;
    const bool warm = (variant & 2) != 0;
    if (breakOnInterrupt && !breakBit) continue;
    for (UINT32 kind = 0; kind < StoreCount; ++kind) {
      static PROBE_ARGUMENT arg;
      arg = PROBE_ARGUMENT{kind, breakOnInterrupt};
      for (UINT32 w = 0; w < 16; ++w) Status.Word[w] = 0;
      EFI_EVENT done = nullptr;
      BootServices.CreateEvent(0, 0, nullptr, nullptr, &done);
      if (warm) Page.Other.Word[0] = Page.Other.Word[0] + 1;
      EFI_STATUS s = mp->StartupThisAP(mp, SleepOnLine, ap, done, 200000, &arg, nullptr);
      if (s != EFI_SUCCESS) {
        Note("mwait-wake: StartupThisAP %s", StatusName(s));
        continue;
      }
      ++cases;
      for (UINT32 i = 0; i < 10000 && Status.Word[0] == 0; ++i) StallUs(10);
      StallUs(1000);  // the AP reaches MWAIT
      const bool armed = Status.Word[0] != 0, earlyWake = Status.Word[1] != 0;
      Store(kind);
      for (UINT32 i = 0; i < 2000 && Status.Word[1] == 0; ++i) StallUs(10);
      const bool woke = Status.Word[1] != 0;
      while (BootServices.CheckEvent(done) == EFI_NOT_READY) StallUs(100);
      BootServices.CloseEvent(done);
      if (woke) ++ran;
      Note("mwait-wake: %s%s, MWAIT ECX %u: %s", StoreNames[kind], warm ? ", page written before the MONITOR" : "",
           breakOnInterrupt,
           !armed ? "the AP never armed" : earlyWake ? "MWAIT returned before the store" : woke ? "woke" : "stayed asleep (reset by the time limit)");
    }
  }
  Note("mwait-wake: %u of %u cases woke", ran, cases);
  AllAtOnce(mp, list, bsp, 64);
  AllAtOnce(mp, list, bsp, 64);
  AllAtOnce(mp, list, bsp, 4096);
  AllAtOnce(mp, list, bsp, 4096);
  const UINT32 planned = (breakBit ? 4 : 2) * StoreCount;
  MpCheck(cases == planned, "mwait-wake-procedures-ran", "%u of %u cases started", cases, planned);
}

}  // namespace

TESTBED_SCENARIO("mwait-wake", "by-hand", nullptr, Run);
