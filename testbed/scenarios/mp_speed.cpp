// The cost of StartupAllAPs and of StartupThisAP (the first AP) with an empty procedure, each
// against a floor measured in the same boot: the BSP writes a wake word of the testbed's to each
// AP (to the one AP), which runs a loop of the testbed's (started through one non-blocking
// StartupAllAPs, so no driver code runs while it is measured) and answers by clearing it, and
// the BSP spins until each has answered. Driver calls and
// floor samples are taken in alternating blocks, so a change of host load shifts both; TSC
// ticks are converted with the testbed's PIT calibration. Medians are printed, not judged.
#include "console.h"
#include "interrupts.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT32 Blocks = 10;
constexpr UINT32 PerBlock = 201;
constexpr UINT32 Samples = Blocks * PerBlock;
constexpr UINT32 Warmup = 20;
constexpr UINT32 FloorToken = 0x464C4F52;

struct alignas(64) FLOOR_SLOT {
  volatile UINT32 Word;   // FloorToken from the BSP, 0 from the AP
  volatile UINT32 Ready;  // the AP is in the loop
};
FLOOR_SLOT Floor[MaxObservedApicIds];
volatile UINT32 FloorStop;

UINT64 DriverTicks[Samples];
UINT64 FloorTicks[Samples];
UINT64 ThisApTicks[Samples];
UINT64 ThisApFloorTicks[Samples];

VOID EFIAPI EmptyOnAp(VOID *) {}

// The floor's AP side: answer every token on this AP's word until told to stop.
VOID EFIAPI FloorLoopOnAp(VOID *) {
  FLOOR_SLOT &slot = Floor[LapicId() % MaxObservedApicIds];
  __atomic_store_n(&slot.Ready, 1, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&FloorStop, __ATOMIC_ACQUIRE)) {
    if (__atomic_load_n(&slot.Word, __ATOMIC_ACQUIRE) == FloorToken) __atomic_store_n(&slot.Word, 0, __ATOMIC_RELEASE);
    Pause();
  }
}

void Sort(UINT64 *Values, UINT32 Count) {
  for (UINT32 gap = Count / 2; gap > 0; gap /= 2) {  // shell sort: a few thousand values
    for (UINT32 i = gap; i < Count; ++i) {
      const UINT64 v = Values[i];
      UINT32 j = i;
      for (; j >= gap && Values[j - gap] > v; j -= gap) Values[j] = Values[j - gap];
      Values[j] = v;
    }
  }
}

UINT64 Nanoseconds(UINT64 Ticks) { return Ticks * 1000000000ULL / Machine.TscHz; }

// One block of driver calls into DriverTicks[Offset...] and ThisApTicks[Offset...] (StartupThisAP
// on processor Target); the number of failed calls.
UINT32 DriverBlock(EFI_MP_SERVICES_PROTOCOL *Mp, UINTN Target, UINT32 Offset) {
  UINT32 failed = 0;
  for (UINT32 i = 0; i < Warmup + PerBlock; ++i) {
    const UINT64 t0 = Rdtsc();
    const EFI_STATUS s = Mp->StartupAllAPs(Mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr);
    const UINT64 t1 = Rdtsc();
    if (s != EFI_SUCCESS) ++failed;
    if (i >= Warmup) DriverTicks[Offset + i - Warmup] = t1 - t0;
  }
  for (UINT32 i = 0; i < Warmup + PerBlock; ++i) {
    const UINT64 t0 = Rdtsc();
    const EFI_STATUS s = Mp->StartupThisAP(Mp, EmptyOnAp, Target, nullptr, 0, nullptr, nullptr);
    const UINT64 t1 = Rdtsc();
    if (s != EFI_SUCCESS) ++failed;
    if (i >= Warmup) ThisApTicks[Offset + i - Warmup] = t1 - t0;
  }
  return failed;
}

// Samples of the floor for the APs Slots[0..Aps) into Ticks[Offset...].
void FloorSamples(const UINT32 *Slots, UINT32 Aps, UINT64 Deadline, UINT64 *Ticks, UINT32 Offset) {
  for (UINT32 i = 0; i < Warmup + PerBlock; ++i) {
    const UINT64 t0 = Rdtsc();
    for (UINT32 a = 0; a < Aps; ++a) __atomic_store_n(&Floor[Slots[a]].Word, FloorToken, __ATOMIC_RELEASE);
    for (UINT32 a = 0; a < Aps; ++a)
      while (__atomic_load_n(&Floor[Slots[a]].Word, __ATOMIC_ACQUIRE) != 0 && Rdtsc() < Deadline) Pause();
    const UINT64 t1 = Rdtsc();
    if (i >= Warmup) Ticks[Offset + i - Warmup] = t1 - t0;
  }
}

// One block of floor samples into FloorTicks[Offset...] (every AP) and ThisApFloorTicks[Offset...]
// (the AP in Slots[0]), with the APs in the testbed's loop. False when the loop could not be
// started or did not end.
bool FloorBlock(EFI_MP_SERVICES_PROTOCOL *Mp, const UINT32 *Slots, UINT32 Aps, EFI_EVENT Done, UINT32 Offset) {
  FloorStop = 0;
  for (UINT32 a = 0; a < Aps; ++a) {
    Floor[Slots[a]].Word = 0;
    Floor[Slots[a]].Ready = 0;
  }
  if (Mp->StartupAllAPs(Mp, FloorLoopOnAp, FALSE, Done, 0, nullptr, nullptr) != EFI_SUCCESS) return false;
  const UINT64 deadline = Rdtsc() + 10 * Machine.TscHz;
  for (UINT32 a = 0; a < Aps; ++a)
    while (!__atomic_load_n(&Floor[Slots[a]].Ready, __ATOMIC_ACQUIRE) && Rdtsc() < deadline) Pause();
  FloorSamples(Slots, Aps, deadline, FloorTicks, Offset);
  FloorSamples(Slots, 1, deadline, ThisApFloorTicks, Offset);
  __atomic_store_n(&FloorStop, 1, __ATOMIC_RELEASE);
  // The driver collects the loop's end at its next poll (the firmware tick) and signals Done.
  while (BootServices.CheckEvent(Done) != EFI_SUCCESS && Rdtsc() < deadline) StallUs(50);
  return Rdtsc() < deadline;
}

// Median and 10 % / 90 % marks of a sorted sample set, and its ratio to a floor's median.
void PrintCost(const char *What, const UINT64 *Driver, const UINT64 *FloorSorted) {
  const UINT64 driver = Driver[Samples / 2], floor = FloorSorted[Samples / 2];
  const UINT64 ratio100 = floor ? driver * 100 / floor : 0;
  Note("speed: %s(empty) median %lu ns (10%% %lu, 90%% %lu)", What, Nanoseconds(driver),
       Nanoseconds(Driver[Samples / 10]), Nanoseconds(Driver[Samples * 9 / 10]));
  Note("speed: %s floor median %lu ns (10%% %lu, 90%% %lu)", What, Nanoseconds(floor),
       Nanoseconds(FloorSorted[Samples / 10]), Nanoseconds(FloorSorted[Samples * 9 / 10]));
  Note("speed: %s ratio %lu.%02lu", What, ratio100 / 100, ratio100 % 100);
}

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, bsp);
  if (mp == nullptr || list.Count == 1) return;
  UINT32 slots[MaxListedProcessors];
  UINT32 aps = 0;
  UINTN target = 0; // the first AP: StartupThisAP's, and slots[0]
  for (UINTN n = 0; n < list.Listed; ++n) {
    if (n == bsp) continue;
    if (aps == 0) target = n;
    slots[aps++] = static_cast<UINT32>(list.Info[n].ProcessorId % MaxObservedApicIds);
  }

  EFI_EVENT done = nullptr;
  BootServices.CreateEvent(0, 0, nullptr, nullptr, &done);
  UINT32 failed = 0;
  bool floorOk = true;
  for (UINT32 b = 0; b < Blocks && floorOk; ++b) {
    failed += DriverBlock(mp, target, b * PerBlock);
    floorOk = FloorBlock(mp, slots, aps, done, b * PerBlock);
  }
  BootServices.CloseEvent(done);
  MpCheck(failed == 0, "speed-startup-all", "%u of %u calls failed", failed, 2 * Blocks * (Warmup + PerBlock));
  if (!MpCheck(floorOk, "speed-floor", "the APs did not run the floor loop, or it did not end within 10 s")) return;

  Sort(DriverTicks, Samples);
  Sort(FloorTicks, Samples);
  Sort(ThisApTicks, Samples);
  Sort(ThisApFloorTicks, Samples);
  Note("speed: %lu processors, sleep mode %u, TSC %lu kHz (PIT), %u samples each", list.Count, Options.SleepModeSetting,
       Machine.TscHz / 1000, Samples);
  // In halt mode each wake-up is an INIT, and under the instruction count an INIT's reset of the
  // AP and a halted machine's skip to its next timer are clock jumps: such a median is a tick,
  // not the call's work (make costs counts its instructions).
  if (Options.InstructionCountClock)
    Note("speed: instruction-count clock%s: the times below are guest time, not work%s",
         Options.SleepModeSetting == 1 ? " in halt mode" : "",
         Options.SleepModeSetting == 1 ? " (every wake-up is an INIT: [clock jump])" : "");
  PrintCost("StartupAllAPs", DriverTicks, FloorTicks);
  PrintCost("StartupThisAP", ThisApTicks, ThisApFloorTicks);
  Pass("speed-measured");
}

}  // namespace

TESTBED_SCENARIO("mp-speed", "mp-speed", nullptr, Run);
