// Calls that meet each other on a real (emulated) machine: a notification function that chains
// the next non-blocking call on the same APs (completed once by the periodic poll, once by the
// entry poll of another member, where the notification runs inside that member), and members
// called from a procedure on an AP, which are refused without touching anything the BSP uses.
#include "console.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

// One round's state, shared by the BSP's loop, the notification and the APs: it lives on
// Chaining's stack, and both calls of the chain count into the same Runs.
struct CHAIN {
  EFI_MP_SERVICES_PROTOCOL *Mp;
  bool Batch;
  UINTN Ap;
  EFI_EVENT Next;
  volatile UINT32 Runs;
  EFI_STATUS Status;
  volatile UINT32 FirstNotifies;
};

// Runs when the first call's event is signalled. Passing Next makes the chained call non-blocking,
// so Status tells only whether it was accepted; its completion shows later in Next.
VOID EFIAPI ChainNext(EFI_EVENT, VOID *Context) {
  CHAIN *c = static_cast<CHAIN *>(Context);
  c->FirstNotifies = c->FirstNotifies + 1;
  const UINT32 *runs = const_cast<const UINT32 *>(&c->Runs);
  c->Status = c->Batch ? c->Mp->StartupAllAPs(c->Mp, CountOnAp, FALSE, c->Next, 0, const_cast<UINT32 *>(runs), nullptr)
                       : c->Mp->StartupThisAP(c->Mp, CountOnAp, c->Ap, c->Next, 0, const_cast<UINT32 *>(runs), nullptr);
}

// Waits up to a second (the periodic poll runs every 100 ms) for a plain event to be signalled.
bool Signalled(EFI_EVENT Event) {
  // 100 looks 10 ms apart make the second. A successful CheckEvent also clears the event, so a
  // signal can be seen here only once.
  for (UINT32 i = 0; i < 100; ++i) {
    if (BootServices.CheckEvent(Event) == EFI_SUCCESS) return true;
    StallUs(10000);
  }
  return false;
}

void Chaining(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  // Two different APs once there are three processors: with four and the BSP at 0, ap is 3 and
  // other is 1. With two there is no second AP, and the rounds that use other are skipped.
  const UINTN ap = Bsp == List.Count - 1 ? 0 : List.Count - 1;
  const UINTN other = ap == 0 ? (Bsp == 1 ? 2 : 1) : (Bsp == 0 ? 1 : 0);
  const UINTN aps = List.Count - 1;
  // Bit 0 of the round selects one AP or all of them, and rounds 2 and 3 add the member call:
  // round 3 is the batch completed by an entry poll.
  for (UINT32 round = 0; round < 4; ++round) {
    const bool batch = (round & 1) != 0, fromMember = round >= 2 && List.Count > 2;
    if (round >= 2 && List.Count <= 2) continue;
    // Status starts as EFI_ABORTED so that a notification that never ran cannot pass for a chained
    // call that was accepted.
    CHAIN c = {Mp, batch, ap, nullptr, 0, EFI_ABORTED, 0};
    EFI_EVENT first = nullptr;
    BootServices.CreateEvent(0, 0, nullptr, nullptr, &c.Next);
    BootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChainNext, &c, &first);
    UINT32 *runs = const_cast<UINT32 *>(&c.Runs);
    EFI_STATUS s = batch ? Mp->StartupAllAPs(Mp, CountOnAp, FALSE, first, 0, runs, nullptr)
                         : Mp->StartupThisAP(Mp, CountOnAp, ap, first, 0, runs, nullptr);
    if (!MpCheck(s == EFI_SUCCESS, "chain-first-started", "round %u: %s", round, StatusName(s))) continue;
    StallUs(2000);
    if (fromMember) {
      // The entry poll of this call completes the first one; its notification runs inside.
      s = Mp->StartupThisAP(Mp, CountOnAp, other, nullptr, 0, runs, nullptr);
      // In the batch round the chained call may already hold every AP, so EFI_NOT_READY is right
      // too. In the single round it takes only ap, and other must be free.
      MpCheck(s == EFI_SUCCESS || (batch && s == EFI_NOT_READY), "chain-member-call", "round %u: %s", round,
              StatusName(s));
    }
    for (UINT32 i = 0; i < 100 && c.FirstNotifies == 0; ++i) StallUs(10000);
    MpCheck(c.FirstNotifies == 1 && c.Status == EFI_SUCCESS, "chain-notified-once",
            "round %u: %u notifications, chained call %s", round, c.FirstNotifies, StatusName(c.Status));
    MpCheck(Signalled(c.Next), "chain-next-signalled", "round %u: the chained call's event never came", round);
    // Three more poll periods, in which a completion reported twice would raise FirstNotifies to
    // 2.
    StallUs(300000);
    MpCheck(c.FirstNotifies == 1, "chain-first-once", "round %u: %u notifications", round, c.FirstNotifies);
    // With three APs: 6 runs for a batch, 2 for a single chain, 3 when the member call adds its
    // own. In round 3 that call may be refused, so 6 and 7 both pass.
    const UINT32 expected = (batch ? 2 * aps : 2) + (fromMember && !batch ? 1 : 0);
    MpCheck(c.Runs == expected || (fromMember && batch && (c.Runs == expected || c.Runs == expected + 1)),
            "chain-runs", "round %u: %u runs, %u expected", round, c.Runs, expected);
    // Blocking, and made after Runs was compared, since it counts into Runs as well. An AP still
    // held by the chain would make it fail.
    s = Mp->StartupAllAPs(Mp, CountOnAp, FALSE, nullptr, 0, runs, nullptr);
    MpCheck(s == EFI_SUCCESS, "chain-aps-free-after", "round %u: StartupAllAPs %s", round, StatusName(s));
    // The event's context points at c, so it must be closed before the round's c goes away.
    BootServices.CloseEvent(first);
    BootServices.CloseEvent(c.Next);
  }
}

struct FROM_AP {
  EFI_MP_SERVICES_PROTOCOL *Mp;
  UINTN Other;
  EFI_STATUS All, One, Enable, Switch;
};

// The results go back through the argument, which the BSP reads only after its blocking
// StartupThisAP has returned.
VOID EFIAPI CallMembersOnAp(VOID *Argument) {
  FROM_AP *f = static_cast<FROM_AP *>(Argument);
  UINTN *failed = nullptr;
  f->All = f->Mp->StartupAllAPs(f->Mp, CountOnAp, FALSE, nullptr, 0, nullptr, &failed);
  f->One = f->Mp->StartupThisAP(f->Mp, CountOnAp, f->Other, nullptr, 0, nullptr, nullptr);
  f->Enable = f->Mp->EnableDisableAP(f->Mp, f->Other, FALSE, nullptr);
  f->Switch = f->Mp->SwitchBSP(f->Mp, f->Other, TRUE);
}

void CallsFromAp(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  const UINTN ap = Bsp == 1 ? 0 : 1;
  // Other is the BSP's own number. The statuses start at 0, which is EFI_SUCCESS, so a member that
  // left no result fails the check for EFI_DEVICE_ERROR.
  FROM_AP f = {Mp, Bsp, 0, 0, 0, 0};
  EFI_STATUS s = Mp->StartupThisAP(Mp, CallMembersOnAp, ap, nullptr, 0, &f, nullptr);
  if (!MpCheck(s == EFI_SUCCESS, "from-ap-started", "%s", StatusName(s))) return;
  MpCheck(f.All == EFI_DEVICE_ERROR && f.One == EFI_DEVICE_ERROR && f.Enable == EFI_DEVICE_ERROR &&
              f.Switch == EFI_DEVICE_ERROR,
          "from-ap-refused", "StartupAllAPs %s, StartupThisAP %s, EnableDisableAP %s, SwitchBSP %s", StatusName(f.All),
          StatusName(f.One), StatusName(f.Enable), StatusName(f.Switch));
  // One run on each AP shows that none was left disabled or busy by the refused calls.
  UINT32 runs = 0;
  s = Mp->StartupAllAPs(Mp, CountOnAp, FALSE, nullptr, 0, &runs, nullptr);
  MpCheck(s == EFI_SUCCESS && runs == List.Count - 1, "from-ap-nothing-changed", "StartupAllAPs %s, %u runs",
          StatusName(s), runs);
}

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "mp-interaction");
  if (mp == nullptr) return;
  Chaining(mp, list, bsp);
  CallsFromAp(mp, list, bsp);
}

}  // namespace

TESTBED_SCENARIO("mp-interaction", "switch-and-park", nullptr, Run);
