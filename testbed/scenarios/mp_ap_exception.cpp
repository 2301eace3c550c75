// An exception nobody handles, raised inside a procedure on an AP: the driver prints that AP's
// context on COM1 under its dump lock and stops that AP only; the BSP's call times out, the AP
// is reset by INIT and runs procedures again. With several APs faulting at once the dumps come
// out whole, one after the other. The text is read back through an I/O breakpoint on the UART's
// data port, armed on each faulting AP by the procedure itself; the #DB handler (registered with
// the driver, so it runs on the APs too) appends every byte with a locked add, so interleaved
// output would show as interleaved text.
#include "ap_dump_capture.h"
#include "console.h"
#include "interrupts.h"
#include "machine.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINTN TimeoutUs = 500000;

void Run() {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  PROCESSOR_LIST list;
  UINTN bsp = 0, one = 0;
  // One AP: its dump, a time-out for the caller, and the AP usable again.
  if (!StartDumpScenario(mp, list, bsp, one)) return;

  const UINT32 oneId = static_cast<UINT32>(list.Info[one].ProcessorId);
  ResetDumpCapture();
  BOOLEAN finished = TRUE;
  EFI_STATUS s = mp->StartupThisAP(mp, FaultOnAp, one, nullptr, TimeoutUs, nullptr, &finished);
  MpCheck(s == EFI_TIMEOUT && !finished, "faulting-ap-times-out", "StartupThisAP: %s, Finished %d", StatusName(s),
          finished);
  char why[160];
  const char *wrong = CheckDumps(&oneId, 1, why, sizeof why);
  MpCheck(wrong == nullptr, "one-dump-for-that-ap", "%s (%u bytes)", wrong, DumpLength);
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
  ResetDumpCapture();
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
  MpCheck(wrong == nullptr, "whole-dumps-never-interleaved", "%s (%u bytes, %u APs)", wrong, DumpLength, aps);
  EndDumpScenario(mp, list, bsp, "every-ap-runs-after-all-faulted");
}

}  // namespace

TESTBED_SCENARIO("mp-ap-exception", "switch-and-park", nullptr, Run);
