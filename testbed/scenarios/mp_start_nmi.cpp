// An NMI that reaches an AP while it comes through the start-up code (a platform's watchdog or
// diagnostic NMI, sent to a processor the firmware is restarting). INIT leaves IDTR at its
// real-mode value; the start-up code loads the BSP's IDT as it enters long mode, so an NMI from
// there on is taken by the driver's dispatcher and the handler registered for it, and the AP
// goes on. Without that load the NMI finds no gate: the AP shuts down and QEMU resets the
// machine.
//
// The BSP restarts an AP again and again (EnableDisableAP: disabled, then enabled by INIT),
// while another AP watches the launch block and sends an NMI to the restarting AP whenever that
// one has arrived (its stack taken in the long-mode part) and not yet left the block (early in
// ApMain, before it loads the registers of the BSP's image): between the two it runs on the IDT
// the start-up code loaded. The BSP refills the block only once nobody is in it, so the NMI never
// catches the 16- and 32-bit parts, which run on the real-mode IDTR by design. Only an emulator
// with a thread per processor shows the AP inside that window (QEMU's multi-threaded TCG, run
// without -icount); on one thread the check is skipped.
#include "console.h"
#include "handler_registration.h"
#include "interrupts.h"
#include "mp/launch_layout.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT32 Rounds = 32;

volatile UINT64 NmisTaken[MaxObservedApicIds];

VOID EFIAPI CountNmi(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  __atomic_fetch_add(&NmisTaken[LapicId() % MaxObservedApicIds], 1, __ATOMIC_SEQ_CST);
}

struct NMI_WATCH {
  volatile UINT32 *KnownArrivals; // in the launch block, refilled with 0 before every start
  volatile UINT32 *ApsRunning;    // processors between the stack and leaving the block
  UINT32 TargetApicId;
  volatile UINT32 Stop;
  volatile UINT32 Sent;
};

// On the watching AP: one NMI to the target per start, while it is between arriving and
// leaving the launch block.
VOID EFIAPI SendNmiOnArrival(VOID *Argument) {
  NMI_WATCH &w = *static_cast<NMI_WATCH *>(Argument);
  while (w.Stop == 0) {
    if (*w.ApsRunning != 0 && *w.KnownArrivals != 0) {
      SendIpiTo(w.TargetApicId, IcrNmi);
      __atomic_fetch_add(&w.Sent, 1, __ATOMIC_SEQ_CST);
      while (*w.ApsRunning != 0 && w.Stop == 0) Pause();
    }
    Pause();
  }
}

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "nmi-while-aps-start");
  if (mp == nullptr) return;
  if (list.Count < 3) {
    Skip("nmi-while-aps-start", "needs two APs: one restarting, one sending the NMI");
    return;
  }
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr || !Register(cpu, 2, CountNmi)) return;
  UINTN watcher = list.Count, target = list.Count;
  for (UINTN n = 0; n < list.Count; ++n) {
    if (n == bsp) continue;
    if (watcher == list.Count) watcher = n;
    else if (target == list.Count) target = n;
  }
  // The driver's control block, from the stack of a procedure; a first restart reserves the
  // start-up page whose launch block the watcher reads.
  ResetObservations(mp);
  EFI_STATUS s = mp->StartupThisAP(mp, RecordOnAp, target, nullptr, 0, nullptr, nullptr);
  const UINT32 targetId = static_cast<UINT32>(list.Info[target].ProcessorId);
  const MP_CONTROL_BLOCK *control =
      s == EFI_SUCCESS ? ControlBlockFromApStack(Observed[targetId % MaxObservedApicIds].Rsp) : nullptr;
  if (!Check(control != nullptr, "control-block-found", "StartupThisAP: %s", StatusName(s))) return;
  mp->EnableDisableAP(mp, target, FALSE, nullptr);
  s = mp->EnableDisableAP(mp, target, TRUE, nullptr);
  if (!Check(s == EFI_SUCCESS && control->LowPage != ~0ULL, "first-restart", "EnableDisableAP: %s", StatusName(s)))
    return;

  static NMI_WATCH watch;
  const UINT64 block = control->LowPage + control->Map.ProtectedEntryOffset;
  watch.KnownArrivals = reinterpret_cast<volatile UINT32 *>(block + LAUNCH_KNOWN_ARRIVALS);
  watch.ApsRunning = reinterpret_cast<volatile UINT32 *>(block + LAUNCH_APS_RUNNING);
  watch.TargetApicId = targetId;
  watch.Stop = 0;
  watch.Sent = 0;
  EFI_EVENT done = nullptr;
  BootServices.CreateEvent(0, 0, nullptr, nullptr, &done);
  s = mp->StartupThisAP(mp, SendNmiOnArrival, watcher, done, 0, &watch, nullptr);
  if (!Check(s == EFI_SUCCESS, "watcher-started", "StartupThisAP: %s", StatusName(s))) return;
  const UINT64 takenBefore = NmisTaken[targetId % MaxObservedApicIds];
  UINT32 restarted = 0;
  for (UINT32 round = 0; round < Rounds; ++round) {
    if (mp->EnableDisableAP(mp, target, FALSE, nullptr) != EFI_SUCCESS) break;
    if (mp->EnableDisableAP(mp, target, TRUE, nullptr) != EFI_SUCCESS) break;
    ++restarted;
  }
  StallUs(10000);
  watch.Stop = 1;
  for (UINT32 i = 0; i < 1000 && BootServices.CheckEvent(done) != EFI_SUCCESS; ++i) StallUs(1000);
  const UINT64 taken = NmisTaken[targetId % MaxObservedApicIds] - takenBefore;
  Note("%u restarts, %u NMIs sent while the AP was in the block, %lu taken", restarted, watch.Sent, taken);
  MpCheck(restarted == Rounds, "restarts-with-nmi", "%u of %u restarts", restarted, Rounds);
  if (watch.Sent == 0) {
    // One emulator thread for every processor (TCG with -icount) runs the AP through the whole
    // window in one time slice: the watcher never sees it there. Threads per processor do.
    Skip("nmi-taken-by-the-driver", "the AP was never seen between arriving and leaving the launch block");
  } else {
    // An NMI still pending when the next restart's INIT comes is dropped by it: at most as
    // many taken as sent. What matters is that the machine is still here.
    MpCheck(taken != 0 && taken <= watch.Sent, "nmi-taken-by-the-driver", "%u sent, %lu taken", watch.Sent, taken);
  }
  ResetObservations(mp);
  s = mp->StartupThisAP(mp, RecordOnAp, target, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS && Observed[targetId % MaxObservedApicIds].Runs == 1, "ap-works-after-nmis",
          "StartupThisAP: %s", StatusName(s));
  cpu->RegisterInterruptHandler(cpu, 2, nullptr);
}

}  // namespace

TESTBED_SCENARIO("mp-start-nmi", "switch-and-park", nullptr, Run);
