// The BSP switch on a real (emulated) processor: SwitchBSP to each AP in turn and back to the
// first BSP, with the firmware thread continuing on the new BSP (WhoAmI on this thread, the BSP
// flag of GetProcessorInfo, every register the caller keeps across a call, the firmware tick) and
// the old BSP working as an AP; EnableOldBSP FALSE; the refusals, a busy AP among them.
#include "ap_real_mode.h"
#include "console.h"
#include "interrupts.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"


// What the Microsoft x64 convention keeps across a call: RBX, RBP, RDI, RSI, R12 to R15, XMM6 to
// XMM15, the MXCSR control bits and the x87 control word. SwitchBSP ends on another processor,
// whose role swap must have brought every one of them over, each from its own slot.
constexpr UINT32 KeptGeneral = 8, KeptXmm = 10;
struct KEPT_STATE {
  UINT64 General[KeptGeneral]; // RBX, RBP, RDI, RSI, R12, R13, R14, R15
  UINT64 Xmm[KeptXmm][2];      // XMM6 to XMM15, low and high quadword
  UINT32 Mxcsr;
  UINT16 FpuControl;
};
const char *const KeptGeneralNames[KeptGeneral] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
constexpr UINT32 KeptMxcsr = 0x3F80 | (1u << 13);  // all masked, round down
constexpr UINT16 KeptFpuControl = 0x027F;           // 53-bit precision
// Distinct in every register and in both halves of each XMM register.
constexpr UINT64 KeptPattern(UINT32 Slot) { return 0x5AA5C33C0FF09600ULL + 0x0101010101010101ULL * Slot + Slot; }

extern "C" {
// Loads *Want into the kept registers, calls Fn(Rcx, Rdx, R8) and stores the kept registers as
// they are on return into *Got; the caller's own values are saved and restored around it.
EFI_STATUS EFIAPI CallWithKeptState(VOID *Fn, UINT64 Rcx, UINT64 Rdx, UINT64 R8, const KEPT_STATE *Want,
                                    KEPT_STATE *Got);
}

static_assert(sizeof(KEPT_STATE) == 232 && __builtin_offsetof(KEPT_STATE, Xmm) == 64 &&
              __builtin_offsetof(KEPT_STATE, Mxcsr) == 224 && __builtin_offsetof(KEPT_STATE, FpuControl) == 228);

// Frame: 8 pushes, then 32 shadow bytes, 160 for the caller's XMM6-XMM15, 8 for its MXCSR and
// x87 control word, 8 for Got, 8 of padding (RSP is 16-aligned at the call).
__asm__(
    "  .text\n"
    "  .globl CallWithKeptState\n"
    "  .p2align 4\n"
    "CallWithKeptState:\n"
    "  pushq %rbx\n  pushq %rbp\n  pushq %rdi\n  pushq %rsi\n"
    "  pushq %r12\n  pushq %r13\n  pushq %r14\n  pushq %r15\n"
    "  subq $216, %rsp\n"
    "  movdqu %xmm6, 32(%rsp)\n  movdqu %xmm7, 48(%rsp)\n  movdqu %xmm8, 64(%rsp)\n"
    "  movdqu %xmm9, 80(%rsp)\n  movdqu %xmm10, 96(%rsp)\n  movdqu %xmm11, 112(%rsp)\n"
    "  movdqu %xmm12, 128(%rsp)\n  movdqu %xmm13, 144(%rsp)\n  movdqu %xmm14, 160(%rsp)\n"
    "  movdqu %xmm15, 176(%rsp)\n"
    "  stmxcsr 192(%rsp)\n  fnstcw 196(%rsp)\n"
    "  movq 328(%rsp), %rax\n  movq %rax, 200(%rsp)\n"  // Got (6th argument)
    "  movq 320(%rsp), %r10\n"                            // Want (5th argument)
    "  movq %rcx, %rax\n  movq %rdx, %rcx\n  movq %r8, %rdx\n  movq %r9, %r8\n"
    "  movdqu 64(%r10), %xmm6\n  movdqu 80(%r10), %xmm7\n  movdqu 96(%r10), %xmm8\n"
    "  movdqu 112(%r10), %xmm9\n  movdqu 128(%r10), %xmm10\n  movdqu 144(%r10), %xmm11\n"
    "  movdqu 160(%r10), %xmm12\n  movdqu 176(%r10), %xmm13\n  movdqu 192(%r10), %xmm14\n"
    "  movdqu 208(%r10), %xmm15\n"
    "  ldmxcsr 224(%r10)\n  fldcw 228(%r10)\n"
    "  movq 0(%r10), %rbx\n  movq 8(%r10), %rbp\n  movq 16(%r10), %rdi\n  movq 24(%r10), %rsi\n"
    "  movq 32(%r10), %r12\n  movq 40(%r10), %r13\n  movq 48(%r10), %r14\n  movq 56(%r10), %r15\n"
    "  callq *%rax\n"
    "  movq 200(%rsp), %r10\n"
    "  movq %rbx, 0(%r10)\n  movq %rbp, 8(%r10)\n  movq %rdi, 16(%r10)\n  movq %rsi, 24(%r10)\n"
    "  movq %r12, 32(%r10)\n  movq %r13, 40(%r10)\n  movq %r14, 48(%r10)\n  movq %r15, 56(%r10)\n"
    "  movdqu %xmm6, 64(%r10)\n  movdqu %xmm7, 80(%r10)\n  movdqu %xmm8, 96(%r10)\n"
    "  movdqu %xmm9, 112(%r10)\n  movdqu %xmm10, 128(%r10)\n  movdqu %xmm11, 144(%r10)\n"
    "  movdqu %xmm12, 160(%r10)\n  movdqu %xmm13, 176(%r10)\n  movdqu %xmm14, 192(%r10)\n"
    "  movdqu %xmm15, 208(%r10)\n"
    "  stmxcsr 224(%r10)\n  fnstcw 228(%r10)\n"
    "  movdqu 32(%rsp), %xmm6\n  movdqu 48(%rsp), %xmm7\n  movdqu 64(%rsp), %xmm8\n"
    "  movdqu 80(%rsp), %xmm9\n  movdqu 96(%rsp), %xmm10\n  movdqu 112(%rsp), %xmm11\n"
    "  movdqu 128(%rsp), %xmm12\n  movdqu 144(%rsp), %xmm13\n  movdqu 160(%rsp), %xmm14\n"
    "  movdqu 176(%rsp), %xmm15\n"
    "  ldmxcsr 192(%rsp)\n  fldcw 196(%rsp)\n"
    "  addq $216, %rsp\n"
    "  popq %r15\n  popq %r14\n  popq %r13\n  popq %r12\n"
    "  popq %rsi\n  popq %rdi\n  popq %rbp\n  popq %rbx\n"
    "  retq\n");

namespace {

using namespace tb;

// SwitchBSP with every kept register holding its own pattern across the call. Why[0] stays 0
// when all of them came back; otherwise it names the first that did not.
EFI_STATUS SwitchKeepingState(EFI_MP_SERVICES_PROTOCOL *Mp, UINTN Number, BOOLEAN EnableOld, char *Why = nullptr,
                              UINTN WhySize = 0) {
  KEPT_STATE want = {}, got = {};
  for (UINT32 i = 0; i < KeptGeneral; ++i) want.General[i] = KeptPattern(i);
  for (UINT32 i = 0; i < KeptXmm; ++i) {
    want.Xmm[i][0] = KeptPattern(KeptGeneral + 2 * i);
    want.Xmm[i][1] = KeptPattern(KeptGeneral + 2 * i + 1);
  }
  want.Mxcsr = KeptMxcsr;
  want.FpuControl = KeptFpuControl;
  const EFI_STATUS status = CallWithKeptState(reinterpret_cast<VOID *>(Mp->SwitchBSP), reinterpret_cast<UINT64>(Mp),
                                              Number, EnableOld, &want, &got);
  if (Why == nullptr) return status;
  Why[0] = 0;
  for (UINT32 i = 0; i < KeptGeneral && Why[0] == 0; ++i)
    if (got.General[i] != want.General[i])
      Format(Why, WhySize, "%s 0x%lx after the call, 0x%lx before", KeptGeneralNames[i], got.General[i], want.General[i]);
  for (UINT32 i = 0; i < KeptXmm && Why[0] == 0; ++i)
    if (got.Xmm[i][0] != want.Xmm[i][0] || got.Xmm[i][1] != want.Xmm[i][1])
      Format(Why, WhySize, "XMM%u 0x%lx:%lx after the call, 0x%lx:%lx before", 6 + i, got.Xmm[i][1], got.Xmm[i][0],
             want.Xmm[i][1], want.Xmm[i][0]);
  if (Why[0] == 0 && (got.Mxcsr & 0xFFC0) != (want.Mxcsr & 0xFFC0))
    Format(Why, WhySize, "MXCSR 0x%x after the call, 0x%x before", got.Mxcsr, want.Mxcsr);
  if (Why[0] == 0 && got.FpuControl != want.FpuControl)
    Format(Why, WhySize, "x87 control word 0x%x after the call, 0x%x before", got.FpuControl, want.FpuControl);
  return status;
}

// QEMU keeps IA32_APIC_BASE.BSP read-only: the driver cannot clear it on the old BSP, and an
// INIT then restarts that processor at the reset vector (the BIOS) instead of leaving it
// waiting for a start-up IPI. Tried on this processor: clear, read back, restore. Where it is
// writable, an INIT may still restart the first processor at the reset vector (Bochs decides
// by processor, not by the flag): the platform's warm-reset vector then takes it on to the
// driver's start-up page, and the scenario counts how often that happened.
bool BspFlagWritable() {
  const UINT64 base = Rdmsr(0x1B);
  Wrmsr(0x1B, base & ~(1ULL << 8));
  const UINT64 cleared = Rdmsr(0x1B);
  Wrmsr(0x1B, base);
  return (cleared & (1ULL << 8)) == 0;
}

// The driver's control block, from the stack an AP procedure ran on.
const MP_CONTROL_BLOCK *FindControlBlock(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  ResetObservations(Mp);
  if (EFI_ERROR(Mp->StartupAllAPs(Mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr))) return nullptr;
  for (UINTN n = 0; n < List.Listed; ++n) {
    const AP_OBSERVATION &o = Observed[List.Info[n].ProcessorId % MaxObservedApicIds];
    if (n != Bsp && o.Runs != 0) return ControlBlockFromApStack(o.Rsp);
  }
  return nullptr;
}

UINTN CurrentNumber(EFI_MP_SERVICES_PROTOCOL *Mp) {
  UINTN me = ~0ULL;
  Mp->WhoAmI(Mp, &me);
  return me;
}

bool IsBsp(EFI_MP_SERVICES_PROTOCOL *Mp, UINTN Number) {
  EFI_PROCESSOR_INFORMATION info = {};
  return Mp->GetProcessorInfo(Mp, Number, &info) == EFI_SUCCESS && (info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0;
}

volatile UINT64 ApicBaseSeen;
VOID EFIAPI ReadApicBase(VOID *) { ApicBaseSeen = Rdmsr(0x1B); }

// IA32_APIC_BASE.BSP of processor Number as it reads it (the caller's own, or by StartupThisAP);
// -1 when the procedure did not run.
int BspFlagOf(EFI_MP_SERVICES_PROTOCOL *Mp, UINTN Number) {
  if (Number == CurrentNumber(Mp)) return (Rdmsr(0x1B) >> 8) & 1;
  ApicBaseSeen = ~0ULL;
  if (Mp->StartupThisAP(Mp, ReadApicBase, Number, nullptr, 0, nullptr, nullptr) != EFI_SUCCESS || ApicBaseSeen == ~0ULL)
    return -1;
  return (ApicBaseSeen >> 8) & 1;
}

bool IsEnabled(EFI_MP_SERVICES_PROTOCOL *Mp, UINTN Number) {
  EFI_PROCESSOR_INFORMATION info = {};
  return Mp->GetProcessorInfo(Mp, Number, &info) == EFI_SUCCESS && (info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0;
}

// The tick moves on this processor within 100 ms.
bool TickRuns() {
  const UINT64 before = Tick.Count;
  for (UINT32 i = 0; i < 100 && Tick.Count == before; ++i) {
    StallUs(1000);
  }
  return Tick.Count != before;
}

// One switch to Target: every visible effect of it.
bool SwitchTo(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN From, UINTN Target, BOOLEAN EnableOld,
              const char *Name) {
  char kept[160] = "";
  const UINT32 apicBefore = LapicId();
  EFI_STATUS s = SwitchKeepingState(Mp, Target, EnableOld, kept, sizeof kept);
  // The platform moves its tick to the new BSP, as a board whose timer reaches the processors
  // through the I/O APIC does.
  static bool routeNoted;
  if (s == EFI_SUCCESS) {
    const char *route = RouteTimerToThisProcessor();
    if (!routeNoted) Note("tick after a switch: %s", route);
    routeNoted = true;
  }
  char why[200] = "";
  if (s != EFI_SUCCESS) Format(why, sizeof why, "SwitchBSP(%lu): %s", Target, StatusName(s));
  else if (CurrentNumber(Mp) != Target) Format(why, sizeof why, "WhoAmI %lu after switching to %lu", CurrentNumber(Mp), Target);
  else if (LapicId() != List.Info[Target].ProcessorId || LapicId() == apicBefore)
    Format(why, sizeof why, "running on APIC ID %u, %lu expected", LapicId(), List.Info[Target].ProcessorId);
  else if (!IsBsp(Mp, Target) || IsBsp(Mp, From)) Format(why, sizeof why, "BSP flags: new %d, old %d", IsBsp(Mp, Target), IsBsp(Mp, From));
  else if (kept[0] != 0) Format(why, sizeof why, "%s", kept);
  else if (IsEnabled(Mp, From) != (EnableOld != 0)) Format(why, sizeof why, "old BSP enabled %d", IsEnabled(Mp, From));
  return MpCheck(why[0] == 0, Name, "%s", why);
}

// StartupAllAPs runs on every enabled AP once, the old BSP among them when it was enabled.
bool AllApsRun(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp, UINTN Skip, const char *Name) {
  ResetObservations(Mp);
  EFI_STATUS s = Mp->StartupAllAPs(Mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  char why[160] = "";
  if (s != EFI_SUCCESS) Format(why, sizeof why, "StartupAllAPs: %s", StatusName(s));
  for (UINTN n = 0; n < List.Listed && why[0] == 0; ++n) {
    const AP_OBSERVATION &o = Observed[List.Info[n].ProcessorId % MaxObservedApicIds];
    const UINT32 want = (n == Bsp || n == Skip) ? 0 : 1;
    if (o.Runs != want) Format(why, sizeof why, "processor %lu ran %u times, %u expected", n, o.Runs, want);
    else if (want && (o.WhoAmIStatus != EFI_SUCCESS || o.WhoAmINumber != n))
      Format(why, sizeof why, "processor %lu: WhoAmI said %lu", n, o.WhoAmINumber);
  }
  return MpCheck(why[0] == 0, Name, "%s", why);
}

void Run() {
  PROCESSOR_LIST list;
  UINTN first = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, first);
  if (mp == nullptr) return;
  MpCheck(SwitchKeepingState(mp, first, TRUE) == EFI_INVALID_PARAMETER, "switch-to-current-bsp", "not refused");
  MpCheck(SwitchKeepingState(mp, list.Count, TRUE) == EFI_NOT_FOUND, "switch-out-of-range", "not refused");
  if (list.Count == 1) return;
  const MP_CONTROL_BLOCK *control = FindControlBlock(mp, list, first);
  if (!Check(control != nullptr, "control-block-found", "no AP procedure ran on a driver stack")) return;
  // Without a writable BSP flag the first BSP must never see an INIT once it is an AP: no
  // halt-mode wake-up, no enabling, no reset.
  const bool initSafe = BspFlagWritable();
  const bool wakeByInit = control->SleepMode == SLEEP_HALT;
  Note("BSP flag %s, APs woken by %s", initSafe ? "writable" : "read-only (INIT would reboot the first BSP)",
       wakeByInit ? "INIT" : "their wake words");
  // Should an INIT restart the first BSP at the reset vector although its flag is clear, the
  // BIOS's warm-reset path takes it to the driver's start-up page (counted below).
  const bool warmReset = initSafe && ArmWarmResetVector(&control->LowPage);
  if (initSafe) Check(warmReset, "warm-reset-vector-armed", "no page below 1 MiB for the warm-reset code");

  UINTN target = first == list.Count - 1 ? 0 : list.Count - 1;
  // A disabled AP is refused, and stays disabled.
  mp->EnableDisableAP(mp, target, FALSE, nullptr);
  MpCheck(SwitchKeepingState(mp, target, TRUE) == EFI_INVALID_PARAMETER && !IsEnabled(mp, target) &&
              IsBsp(mp, first),
          "switch-to-disabled-ap", "not refused, or state changed");
  mp->EnableDisableAP(mp, target, TRUE, nullptr);

  // A busy AP (a non-blocking procedure held at a gate) is refused and its call is untouched;
  // once the procedure has returned, the switch collects the call (its event is signalled) and
  // goes ahead.
  static volatile UINT32 gate;
  gate = 0;
  EFI_EVENT done = nullptr;
  BootServices.CreateEvent(0, 0, nullptr, nullptr, &done);
  ResetObservations(mp);
  EFI_STATUS s = mp->StartupThisAP(mp, HoldOnAp, target, done, 0, const_cast<UINT32 *>(&gate), nullptr);
  MpCheck(s == EFI_SUCCESS, "busy-ap-started", "StartupThisAP: %s", StatusName(s));
  s = SwitchKeepingState(mp, target, TRUE);
  MpCheck(s == EFI_NOT_READY && IsBsp(mp, first) && CurrentNumber(mp) == first &&
              BootServices.CheckEvent(done) == EFI_NOT_READY,
          "switch-to-busy-ap", "SwitchBSP: %s", StatusName(s));
  __atomic_store_n(&gate, 1, __ATOMIC_SEQ_CST);
  const UINT32 targetId = static_cast<UINT32>(list.Info[target].ProcessorId);
  for (UINT32 i = 0; i < 1000 && Observed[targetId % MaxObservedApicIds].Runs == 0; ++i) StallUs(100);
  StallUs(1000);
  if (!SwitchTo(mp, list, first, target, TRUE, "switch-collects-finished-call")) return;
  MpCheck(BootServices.CheckEvent(done) == EFI_SUCCESS, "switch-signals-collected-call", "event not signalled");
  MpCheck(TickRuns(), "tick-after-first-switch", "no tick within 100 ms");
  {
    // In halt mode the procedure that reads the old BSP's flag comes by INIT; should that INIT
    // have restarted it at the reset vector, the flag read is the one the reset left.
    const UINT32 arrivalsBefore = WarmResetArrivals();
    // (Not where that INIT would reboot it: the old BSP's flag is then not read.)
    const int newFlag = BspFlagOf(mp, target), oldFlag = wakeByInit && !initSafe ? -1 : BspFlagOf(mp, first);
    const bool reset = WarmResetArrivals() != arrivalsBefore;
    Note("after SwitchBSP: IA32_APIC_BASE.BSP reads %d on the new BSP, %d on the old one%s", newFlag, oldFlag,
         reset ? " (read after the INIT that woke it, which restarted it at the reset vector and set the flag again)" : "");
    if (initSafe)
      MpCheck(newFlag == 1 && (oldFlag == 0 || (reset && oldFlag == 1)), "bsp-flag-follows-switch",
              "new BSP %d, old BSP %d", newFlag, oldFlag);
  }
  if (wakeByInit && !initSafe) {
    Skip("switch-back-after-collect", "halt mode wakes the first BSP by INIT, which restarts it at the reset vector here");
    return;
  }
  SwitchTo(mp, list, target, first, TRUE, "switch-back-after-collect");

  // To each AP in turn, then back to the first BSP; the old BSP works as an AP every time.
  UINTN current = first;
  UINT32 switched = 0, worked = 0, ticked = 0, aps = 0;
  for (UINTN n = 0; n < list.Listed; ++n) {
    if (n == first) continue;
    ++aps;
    if (!SwitchTo(mp, list, current, n, TRUE, "switch-to-ap")) break;
    ++switched;
    const UINTN old = current;
    current = n;
    if (AllApsRun(mp, list, current, ~0ULL, "startup-all-runs-on-old-bsp")) ++worked;
    if (TickRuns()) ++ticked;
    (void)old;
  }
  MpCheck(switched == aps, "switch-to-each-ap", "%u of %u switches", switched, aps);
  MpCheck(ticked == switched, "tick-after-switch", "the tick ran after %u of %u switches", ticked, switched);
  if (current != first) SwitchTo(mp, list, current, first, TRUE, "switch-back-to-first");
  current = first;

  // EnableOldBSP FALSE: the old BSP is left disabled, skipped by StartupAllAPs, refused by
  // StartupThisAP, and can be enabled again (by INIT: not the first BSP unless that is safe).
  UINTN a = list.Count, b = list.Count;
  for (UINTN n = 0; n < list.Count; ++n) {
    if (n == first) continue;
    if (a == list.Count) a = n;
    else if (b == list.Count) b = n;
  }
  UINTN from = first, to = a;
  if (!initSafe) from = a, to = b;
  if (to >= list.Count) {
    Skip("switch-old-bsp-disabled", "needs a third processor where INIT cannot re-enable the first BSP");
  } else {
    if (from != first) SwitchTo(mp, list, first, from, TRUE, "switch-to-first-old-bsp");
    if (SwitchTo(mp, list, from, to, FALSE, "switch-old-bsp-disabled")) {
      const bool onlyOld = list.Count == 2;
      if (onlyOld) {
        MpCheck(mp->StartupAllAPs(mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr) == EFI_NOT_STARTED,
                "old-bsp-disabled-not-run", "StartupAllAPs with only the disabled old BSP not EFI_NOT_STARTED");
      } else {
        AllApsRun(mp, list, to, from, "old-bsp-disabled-not-run");
      }
      MpCheck(mp->StartupThisAP(mp, RecordOnAp, from, nullptr, 0, nullptr, nullptr) == EFI_INVALID_PARAMETER,
              "old-bsp-disabled-refuses-this-ap", "not refused");
      MpCheck(mp->EnableDisableAP(mp, from, TRUE, nullptr) == EFI_SUCCESS, "old-bsp-enabled", "EnableDisableAP failed");
      AllApsRun(mp, list, to, ~0ULL, "old-bsp-enabled-runs");
      SwitchTo(mp, list, to, first, TRUE, "switch-back-from-disabled");
    }
  }
  MpCheck(CurrentNumber(mp) == first && TickRuns(), "back-on-first-bsp", "WhoAmI %lu", CurrentNumber(mp));
  if (warmReset) {
    // What an INIT did to the first BSP while its BSP flag was clear: wait for a start-up IPI
    // (no arrival here), or restart at the reset vector, where the warm-reset path took it on.
    const UINT32 arrivals = WarmResetArrivals();
    if (arrivals == 0)
      Note("INIT left the first BSP waiting for its start-up IPI (the warm-reset path was never taken)");
    else
      Note("INIT restarted the first BSP at the reset vector %u times although its BSP flag was clear (IA32_APIC_BASE "
           "after the INIT: 0x%x, BSP flag %u); the BIOS's warm-reset path took it on to the driver's start-up page",
           arrivals, WarmResetApicBase(), (WarmResetApicBase() >> 8) & 1);
    MpCheck(arrivals == 0 || BspFlagOf(mp, first) == 1, "bsp-flag-after-warm-reset-round-trip",
            "the first BSP's flag after switching back");
  }
}

}  // namespace

TESTBED_SCENARIO("mp-switch", "switch-and-park", nullptr, Run);
TESTBED_SCENARIO("mp-switch", "many", nullptr, Run);
