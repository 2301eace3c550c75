// Time-outs shorter than a wake-up, on a real (emulated) machine: blocking StartupThisAP calls
// with 1 to 150 us, shorter in halt mode than the INIT and the start-up IPIs take, so that the
// time-out's restart meets the start woken for the call at every point of its way. Each ends
// done or timed out, and the AP is whole afterwards: a call without time-out runs to its end on
// it (a restart ended by the start from before the INIT left the next one cut short, or the AP's
// state lock held for good), so does a batch on every AP, and a disable/enable restart.
#include "console.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT32 Rounds = 60;

void ShortCalls(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  UINT32 done = 0, timedOut = 0;
  for (UINT32 round = 0; round < Rounds; ++round) {
    const UINTN ap = (Bsp + 1 + round % (List.Count - 1)) % List.Count;
    const bool spin = round % 3 == 2;
    const UINTN timeout = 1 + (round * 37) % 150;
    UINT32 runs = 0;
    BOOLEAN finished = 0x55;
    EFI_STATUS s = spin ? Mp->StartupThisAP(Mp, SpinOnAp, ap, nullptr, timeout, nullptr, &finished)
                        : Mp->StartupThisAP(Mp, CountOnAp, ap, nullptr, timeout, &runs, &finished);
    const bool ok = s == EFI_SUCCESS ? !spin && finished == TRUE && runs == 1
                                     : s == EFI_TIMEOUT && finished == FALSE && runs <= 1;
    if (!MpCheck(ok, "short-call-ends", "round %u, AP %u, %u us%s: %s, Finished %u, %u runs", round, (UINT32)ap,
                 (UINT32)timeout, spin ? ", spinning" : "", StatusName(s), finished, runs))
      return;
    (s == EFI_SUCCESS ? done : timedOut)++;
    // No time-out: would wait for ever on a record left running or a lock left held.
    UINT32 after = 0;
    s = Mp->StartupThisAP(Mp, CountOnAp, ap, nullptr, 0, &after, nullptr);
    if (!MpCheck(s == EFI_SUCCESS && after == 1, "short-call-ap-whole", "round %u, AP %u: %s, %u runs", round,
                 (UINT32)ap, StatusName(s), after))
      return;
  }
  Print("short calls: %u done, %u timed out\n", done, timedOut);
  UINT32 runs = 0;
  EFI_STATUS s = Mp->StartupAllAPs(Mp, CountOnAp, FALSE, nullptr, 0, &runs, nullptr);
  MpCheck(s == EFI_SUCCESS && runs == List.Count - 1, "short-calls-batch-after", "%s, %u runs", StatusName(s), runs);
  const UINTN ap = Bsp == 1 ? 0 : 1;
  s = Mp->EnableDisableAP(Mp, ap, FALSE, nullptr);
  EFI_STATUS e = Mp->EnableDisableAP(Mp, ap, TRUE, nullptr);
  runs = 0;
  EFI_STATUS t = Mp->StartupThisAP(Mp, CountOnAp, ap, nullptr, 0, &runs, nullptr);
  MpCheck(s == EFI_SUCCESS && e == EFI_SUCCESS && t == EFI_SUCCESS && runs == 1, "short-calls-reenable-after",
          "disable %s, enable %s, call %s, %u runs", StatusName(s), StatusName(e), StatusName(t), runs);
}

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "mp-short-timeouts");
  if (mp == nullptr) return;
  ShortCalls(mp, list, bsp);
}

}  // namespace

TESTBED_SCENARIO("mp-short-timeouts", "switch-and-park", nullptr, Run);
