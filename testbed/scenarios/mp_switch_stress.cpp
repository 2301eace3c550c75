// Long runs of the multiprocessor services, and their speed.
//  - mp-stress: 10 000 blocking StartupAllAPs, 1 000 non-blocking StartupThisAP spread over the
//    APs, 100 BSP switches and 100 disable/enable cycles; afterwards no check-in is lost, nothing
//    hangs, every AP is idle and the counts are right.
//  - mp-speed: StartupAllAPs with an empty procedure against a floor measured in the same boot:
//    the BSP writes a wake word to each AP (running a loop of the testbed's, no driver code) and
//    spins until each has answered. Medians of many calls, TSC ticks converted with the testbed's
//    PIT calibration; printed, not judged.
#include "console.h"
#include "interrupts.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

VOID EFIAPI EmptyOnAp(VOID *) {}

// The BSP flag check of the switch scenario: INIT must not reach the first BSP where QEMU keeps
// its flag.
bool BspFlagWritable() {
  const UINT64 base = Rdmsr(0x1B);
  Wrmsr(0x1B, base & ~(1ULL << 8));
  const UINT64 cleared = Rdmsr(0x1B);
  Wrmsr(0x1B, base);
  return (cleared & (1ULL << 8)) == 0;
}

UINTN Me(EFI_MP_SERVICES_PROTOCOL *Mp) {
  UINTN n = ~0ULL;
  Mp->WhoAmI(Mp, &n);
  return n;
}

void RunStress() {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  NoteSleepSettings();
  PROCESSOR_LIST list;
  UINTN first = 0;
  if (!CheckProcessorList(mp, list, first) || list.Count == 1) return;
  const UINT32 aps = static_cast<UINT32>(list.Count - 1);
  const UINT64 start = Rdtsc();

  // 10 000 blocking StartupAllAPs: every AP counts every call.
  static volatile UINT32 counter;
  counter = 0;
  UINT32 bad = 0;
  for (UINT32 i = 0; i < 10000; ++i) {
    if (mp->StartupAllAPs(mp, CountOnAp, FALSE, nullptr, 0, const_cast<UINT32 *>(&counter), nullptr) != EFI_SUCCESS) ++bad;
  }
  MpCheck(bad == 0 && counter == 10000 * aps, "stress-startup-all-blocking", "%u failed calls, %u of %u runs", bad,
          counter, 10000 * aps);

  // 1 000 non-blocking StartupThisAP over the APs, each one's event collected by a later call.
  counter = 0;
  bad = 0;
  UINT32 signalled = 0;
  EFI_EVENT events[MaxListedProcessors] = {};
  for (UINTN n = 0; n < list.Listed; ++n)
    if (n != first) BootServices.CreateEvent(0, 0, nullptr, nullptr, &events[n]);
  UINT32 started = 0;
  for (UINT32 round = 0; started < 1000 && round < 100000; ++round) {
    const UINTN n = 1 + (round % list.Listed);
    const UINTN ap = (first + n) % list.Listed;
    if (ap == first) continue;
    EFI_STATUS s = mp->StartupThisAP(mp, CountOnAp, ap, events[ap], 0, const_cast<UINT32 *>(&counter), nullptr);
    if (s == EFI_SUCCESS) ++started;
    else if (s != EFI_NOT_READY) ++bad;
    for (UINTN m = 0; m < list.Listed; ++m)
      if (events[m] != nullptr && BootServices.CheckEvent(events[m]) == EFI_SUCCESS) ++signalled;
  }
  // The last calls are collected by the next protocol call or the periodic poll.
  for (UINT32 wait = 0; wait < 2000 && signalled < started; ++wait) {
    UINTN total = 0, enabled = 0;
    mp->GetNumberOfProcessors(mp, &total, &enabled);
    mp->StartupAllAPs(mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr);  // polls the pending calls
    for (UINTN m = 0; m < list.Listed; ++m)
      if (events[m] != nullptr && BootServices.CheckEvent(events[m]) == EFI_SUCCESS) ++signalled;
  }
  MpCheck(bad == 0 && started == 1000 && counter == 1000 && signalled == 1000, "stress-startup-this-non-blocking",
          "%u started, %u runs, %u events, %u errors", started, counter, signalled, bad);

  // 100 BSP switches, each to the next processor in turn; INIT never reaches the first BSP where
  // that would restart it (QEMU): then only wake-word modes switch back to it.
  const bool initSafe = BspFlagWritable();
  UINT32 switches = 0, wrong = 0;
  UINTN current = first;
  for (UINT32 i = 0; i < 100; ++i) {
    const UINTN next = (current + 1) % list.Listed;
    if (mp->SwitchBSP(mp, next, TRUE) != EFI_SUCCESS) break;
    ++switches;
    current = next;
    if (Me(mp) != current) ++wrong;
  }
  if (current != first && mp->SwitchBSP(mp, first, TRUE) == EFI_SUCCESS) current = first;
  MpCheck(switches == 100 && wrong == 0 && Me(mp) == first, "stress-switch-bsp",
          "%u of 100 switches, %u with the wrong WhoAmI, now processor %lu", switches, wrong, Me(mp));

  // 100 disable/enable cycles over the APs (not the first BSP unless INIT is safe on it).
  UINT32 cycles = 0;
  for (UINT32 i = 0; i < 100; ++i) {
    const UINTN ap = (first + 1 + i % aps) % list.Listed;
    if (ap == first && !initSafe) continue;
    if (mp->EnableDisableAP(mp, ap, FALSE, nullptr) == EFI_SUCCESS && mp->EnableDisableAP(mp, ap, TRUE, nullptr) == EFI_SUCCESS)
      ++cycles;
  }
  MpCheck(cycles == 100, "stress-enable-disable", "%u of 100 cycles", cycles);

  // The end state: counts right, every AP idle (a blocking call on all of them succeeds at once
  // and each runs it exactly once).
  UINTN total = 0, enabled = 0;
  mp->GetNumberOfProcessors(mp, &total, &enabled);
  MpCheck(total == list.Count && enabled == list.Count, "stress-final-counts", "%lu processors, %lu enabled", total,
          enabled);
  ResetObservations(mp);
  EFI_STATUS s = mp->StartupAllAPs(mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "stress-final-all-idle", "StartupAllAPs: %s", StatusName(s));
  CheckRanOnce(list, first, ~0ULL, "stress-final-each-ap-once");
  Note("stress: %lu ms", (Rdtsc() - start) * 1000 / Machine.TscHz);
}

// ---- speed --------------------------------------------------------------------------------

constexpr UINT32 Samples = 2001;
constexpr UINT32 FloorToken = 0x464C4F52;
struct alignas(64) WAKE_SLOT {
  volatile UINT32 Word;
};
WAKE_SLOT FloorWords[MaxListedProcessors];
volatile UINT32 FloorStop;
UINT64 Ticks[Samples];

// The floor's AP side: answer every token on this AP's word until told to stop.
VOID EFIAPI FloorLoopOnAp(VOID *) {
  UINTN me = ~0ULL;
  UINT32 id = LapicId();
  (void)me;
  UINT32 slot = id % MaxListedProcessors;
  while (!FloorStop) {
    if (FloorWords[slot].Word == FloorToken) __atomic_store_n(&FloorWords[slot].Word, 0, __ATOMIC_SEQ_CST);
    Pause();
  }
}

UINT64 Median(UINT64 *Values, UINT32 Count) {
  for (UINT32 i = 1; i < Count; ++i) {  // insertion sort: Count is small
    UINT64 v = Values[i];
    UINT32 j = i;
    for (; j > 0 && Values[j - 1] > v; --j) Values[j] = Values[j - 1];
    Values[j] = v;
  }
  return Values[Count / 2];
}

UINT64 Nanoseconds(UINT64 Ticks) { return Ticks * 1000000000ULL / Machine.TscHz; }

void RunSpeed() {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  NoteSleepSettings();
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  if (!CheckProcessorList(mp, list, bsp) || list.Count == 1) return;

  // The driver: StartupAllAPs with an empty procedure, blocking.
  for (UINT32 i = 0; i < 50; ++i) mp->StartupAllAPs(mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  UINT32 bad = 0;
  for (UINT32 i = 0; i < Samples; ++i) {
    const UINT64 t0 = Rdtsc();
    if (mp->StartupAllAPs(mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr) != EFI_SUCCESS) ++bad;
    Ticks[i] = Rdtsc() - t0;
  }
  const UINT64 driver = Median(Ticks, Samples);
  MpCheck(bad == 0, "speed-startup-all", "%u calls failed", bad);

  // The floor: the APs run the testbed's loop (started through the driver, non-blocking).
  FloorStop = 0;
  for (WAKE_SLOT &w : FloorWords) w.Word = 0;
  EFI_EVENT done = nullptr;
  BootServices.CreateEvent(0, 0, nullptr, nullptr, &done);
  EFI_STATUS s = mp->StartupAllAPs(mp, FloorLoopOnAp, FALSE, done, 0, nullptr, nullptr);
  if (!MpCheck(s == EFI_SUCCESS, "speed-floor-loop-started", "%s", StatusName(s))) return;
  StallUs(5000);
  UINT32 slots[MaxListedProcessors];
  UINT32 aps = 0;
  for (UINTN n = 0; n < list.Listed; ++n)
    if (n != bsp) slots[aps++] = static_cast<UINT32>(list.Info[n].ProcessorId % MaxListedProcessors);
  for (UINT32 i = 0; i < Samples + 50; ++i) {
    const UINT64 t0 = Rdtsc();
    for (UINT32 a = 0; a < aps; ++a) FloorWords[slots[a]].Word = FloorToken;
    for (UINT32 a = 0; a < aps; ++a)
      while (__atomic_load_n(&FloorWords[slots[a]].Word, __ATOMIC_SEQ_CST) != 0) Pause();
    if (i >= 50) Ticks[i - 50] = Rdtsc() - t0;
  }
  const UINT64 floor = Median(Ticks, Samples);
  FloorStop = 1;
  for (UINT32 i = 0; i < 1000 && BootServices.CheckEvent(done) != EFI_SUCCESS; ++i) {
    UINTN t = 0, e = 0;
    mp->GetNumberOfProcessors(mp, &t, &e);
    mp->StartupAllAPs(mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr);
    StallUs(100);
  }
  Note("speed: %lu processors, StartupAllAPs(empty) median %lu ns, floor median %lu ns, ratio %lu.%02lu", list.Count,
       Nanoseconds(driver), Nanoseconds(floor), floor ? driver / floor : 0, floor ? (driver * 100 / floor) % 100 : 0);
  Pass("speed-measured");
}

}  // namespace

TESTBED_SCENARIO("mp-stress", "mp-stress", nullptr, RunStress);
TESTBED_SCENARIO("mp-speed", "mp-speed", nullptr, RunSpeed);
