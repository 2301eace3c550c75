// PIT channel 2 stopped for a moment while the driver's TSC calibration is paused: a
// notification of the CPU architectural protocol (installed during the entry, between the
// calibration's early edges and its closing ones) waits 4 ms, turns the gate (port 0x61 bit 0)
// off for 41 us, back on, and waits 4 ms more, as a beep or a PIT delay would. The counter then
// counts fewer clocks than passed, which no read can show afterwards. The frequency the driver
// reports must still lie within its own bound of a one-second reference. Bochs's 8254 honours
// the gate in mode 0; QEMU's ignores it, so there the stop changes nothing and the check is the
// plain one.
#include "console.h"
#include "machine.h"
#include "protocols.h"
#include "events.h"
#include "scenario.h"
#include "tsc_reference.h"
#include "uefi/cpu_arch.h"

namespace {

using namespace tb;

constexpr UINT64 WaitUs = 4000;
constexpr UINT64 GateOffUs = 41;

bool Stopped;
UINT64 StoppedAt;

void WaitTsc(UINT64 Microseconds) {
  const UINT64 start = Rdtsc(), ticks = Machine.TscHz / 1000000 * Microseconds;
  while (Rdtsc() - start < ticks) Pause();
}

VOID EFIAPI StopTheGate(EFI_EVENT, VOID *) {
  if (Stopped) return;
  Stopped = true;
  WaitTsc(WaitUs);
  const UINT8 portB = In8(0x61);
  StoppedAt = Rdtsc();
  Out8(0x61, static_cast<UINT8>(portB & ~1));
  WaitTsc(GateOffUs);
  Out8(0x61, portB);
  WaitTsc(WaitUs);
}

void Prepare(PREPARE_CONTEXT &) {
  static EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  EFI_EVENT event = nullptr;
  VOID *registration = nullptr;
  if (CreateEventService(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StopTheGate, nullptr, &event) == EFI_SUCCESS)
    RegisterProtocolNotifyService(&cpuGuid, event, &registration);
}

void Run() {
  const TSC_FREQUENCY_RECORD *record = FindDriverTscRecord();
  if (!Check(record != nullptr && record->Hz != 0, "gate-stop-record", "no determined TSC record in the image"))
    return;
  Check(Stopped, "gate-stop-notified", "the CPU architectural protocol's notification never ran");
  if (record->Source < TscSourcePitQuick) {
    Skip("gate-stop-within-bound", "the frequency comes from %s, not the PIT", TscSourceName(record->Source));
    return;
  }
  // The stop lay in the pause when the closing edges came after it.
  Note("gate off for %lu us, %lu us of start-up between the early and the closing edges", GateOffUs,
       record->PausedTicks / (Machine.TscHz / 1000000));
  Check(record->PausedTicks / (Machine.TscHz / 1000) >= 2 * WaitUs / 1000, "gate-stop-in-the-pause",
        "the pause lasted %lu us only", record->PausedTicks / (Machine.TscHz / 1000000));
  const TSC_REFERENCE ref = MeasureTscReference(1000);
  if (!Check(ref.Hz != 0, "gate-stop-reference", "PIT channel 2 gave no reference (%u restarts)", ref.Restarts)) return;
  const bool negative = record->Hz < ref.Hz;
  const UINT64 off = negative ? ref.Hz - record->Hz : record->Hz - ref.Hz;
  const UINT64 ppb = off * 1000000000 / ref.Hz;
  Check(ppb <= static_cast<UINT64>(record->BoundPpm) * 1000 + ref.BoundPpb + 1000, "gate-stop-within-bound",
        "%lu Hz from %s is %s%lu ppm off the reference %lu Hz (+-%lu ppb), beyond its bound of %u ppm", record->Hz,
        TscSourceName(record->Source), negative ? "-" : "+", ppb / 1000, ref.Hz, ref.BoundPpb, record->BoundPpm);
  Print("# tsc-error: %s%lu ppm, bound %u ppm (%s), source %s, calibration %lu us, reference +-%lu ppb\n",
        negative ? "-" : "+", ppb / 1000, record->BoundPpm,
        ppb <= static_cast<UINT64>(record->BoundPpm) * 1000 + ref.BoundPpb + 1000 ? "within" : "OUTSIDE",
        TscSourceName(record->Source), record->DurationTicks * 1000000 / record->Hz, ref.BoundPpb);
}

}  // namespace

TESTBED_SCENARIO("timer-gate-stop", "cpu-models", Prepare, Run);
