// A faulting procedure under a short time-out, then more faults: the first AP's dump is slowed
// (the #DB handler that reads it back stays a while per byte) so that the time-out's INIT lands
// in the middle of it, while that AP holds the dump lock. The reset must release the lock: the
// next unhandled exception, on another AP and then on the reset one, prints its whole dump, and
// every AP runs procedures again. Before, the lock stayed taken by the processor the INIT had
// reset, and every later dump printed nothing.
#include "ap_dump_capture.h"
#include "console.h"
#include "interrupts.h"
#include "machine.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

// The slowed dump: at least 2 s for its 2 KiB and more, of which the time-out lets about a tenth
// go out (the AP's wake-up included).
constexpr UINT64 SlowByteUs = 1000;
constexpr UINTN ShortTimeoutUs = 200000;
constexpr UINTN TimeoutUs = 500000;

UINT32 ApicIdOf(const PROCESSOR_LIST &List, UINTN Number) { return static_cast<UINT32>(List.Info[Number].ProcessorId); }

// One fault on processor Number with a time-out long enough for the whole dump: EFI_TIMEOUT
// and exactly that processor's dump.
void ExpectWholeDump(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Number, const char *Name) {
  const UINT32 id = ApicIdOf(List, Number);
  ResetDumpCapture();
  BOOLEAN finished = TRUE;
  const EFI_STATUS s = Mp->StartupThisAP(Mp, FaultOnAp, Number, nullptr, TimeoutUs, nullptr, &finished);
  char why[160];
  const char *wrong = s == EFI_TIMEOUT && !finished ? CheckDumps(&id, 1, why, sizeof why) : "no time-out";
  MpCheck(wrong == nullptr, Name, "processor %lu (APIC ID %u): StartupThisAP %s; %s (%u bytes)",
          static_cast<UINT64>(Number), id, StatusName(s), wrong, DumpLength);
}

void ExpectUsable(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Number, const char *Name) {
  ResetObservations(Mp);
  const EFI_STATUS s = Mp->StartupThisAP(Mp, RecordOnAp, Number, nullptr, 0, nullptr, nullptr);
  const UINT32 runs = Observed[ApicIdOf(List, Number) % MaxObservedApicIds].Runs;
  MpCheck(s == EFI_SUCCESS && runs == 1, Name, "processor %lu: StartupThisAP %s, %u runs", static_cast<UINT64>(Number),
          StatusName(s), runs);
}

void Run() {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  PROCESSOR_LIST list;
  UINTN bsp = 0, reset = 0;
  // The reset AP and another one (the same with a single AP).
  if (!StartDumpScenario(mp, list, bsp, reset)) return;
  UINTN other = reset;
  for (UINTN n = 0; n < list.Listed; ++n)
    if (n != bsp && n != reset) other = n;

  ResetDumpCapture();
  DumpByteStallUs = SlowByteUs;
  BOOLEAN finished = TRUE;
  EFI_STATUS s = mp->StartupThisAP(mp, FaultOnAp, reset, nullptr, ShortTimeoutUs, nullptr, &finished);
  DumpByteStallUs = 0;
  Print("\n"); // the cut dump leaves the console in the middle of a line
  MpCheck(s == EFI_TIMEOUT && !finished, "short-timeout-on-faulting-ap", "StartupThisAP: %s, Finished %d",
          StatusName(s), finished);
  const UINT32 captured = DumpLength;
  const bool began = captured >= sizeof DumpHeaderStart - 1 &&
                     memcmp(DumpText, DumpHeaderStart, sizeof DumpHeaderStart - 1) == 0;
  const bool closed = FindText(DumpText, DumpClosingLine) != nullptr;
  // Otherwise the scenario did not test what it means to: the INIT came before or after the dump.
  MpCheck(began && !closed, "reset-in-the-middle-of-the-dump", "%u bytes captured, header %d, closing line %d",
          captured, began, closed);

  ExpectUsable(mp, list, reset, "reset-ap-usable-again");
  ExpectWholeDump(mp, list, other, "next-dump-prints-whole");
  ExpectWholeDump(mp, list, reset, "reset-ap-dump-prints-whole");
  ExpectUsable(mp, list, reset, "reset-ap-usable-after-second-fault");

  EndDumpScenario(mp, list, bsp, "every-ap-runs-after-the-faults");
}

}  // namespace

TESTBED_SCENARIO("mp-dump-after-reset", "models-smp4", nullptr, Run);
