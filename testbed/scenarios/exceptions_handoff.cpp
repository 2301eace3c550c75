// The vector hand-off protocol carried out by the driver's entry and dispatcher on a real
// (emulated) processor. Two vectors are owned by an "earlier phase": the testbed's probe
// vector 0x30 (its handler counts and sends the local APIC EOI) and #PF, whose gate Prepare
// points at a previous owner of this file that records the error code and RIP it was given.
// exceptions-hook-before: a do-not-hook gate stays its owner's; the registered handler runs
// first and the previous owner then gets exactly the processor's frame (with the error code for
// #PF); without a registered handler the #PF dump is printed on COM1 and the previous owner still
// runs. exceptions-hook-after: the previous owner runs first, returning into the record's
// chain-return stub, then the registered handler sees the interrupted frame restored.
#include "exceptions_serial_capture.h"
#include "handler_registration.h"
#include "interrupts.h"
#include "machine.h"
#include "memory_map.h"
#include "scenario.h"

// The previous #PF owner: [error code][RIP][CS][RFLAGS][RSP][SS] on entry.
extern "C" {
volatile UINT64 PreviousOwnerCalls;
volatile UINT64 PreviousOwnerErrorCode;
volatile UINT64 PreviousOwnerRip;
volatile UINT64 PreviousOwnerRipAdvance;  // added to RIP before IRETQ
void PreviousPageFaultOwner();
}

__asm__(
    "  .text\n"
    "  .globl PreviousPageFaultOwner\n"
    "  .p2align 4\n"
    "PreviousPageFaultOwner:\n"
    "  pushq %rax\n"
    "  movq 8(%rsp), %rax\n"
    "  movq %rax, PreviousOwnerErrorCode(%rip)\n"
    "  movq 16(%rsp), %rax\n"
    "  movq %rax, PreviousOwnerRip(%rip)\n"
    "  movq PreviousOwnerRipAdvance(%rip), %rax\n"
    "  addq %rax, 16(%rsp)\n"
    "  lock incq PreviousOwnerCalls(%rip)\n"
    "  popq %rax\n"
    "  addq $8, %rsp\n"
    "  iretq\n");

namespace {

using namespace tb;

constexpr EFI_GUID EarlierPhase = {0x0f3e2a51, 0x6c7d, 0x4b18, {0x9e, 0x21, 0x65, 0x78, 0x63, 0x65, 0x70, 0x74}};
constexpr UINT8 PageFaultVector = 14;
constexpr UINT8 DoNotHookVector = 0x2F;
constexpr UINT64 StubSize = 22;

EFI_VECTOR_HANDOFF_INFO HookBeforeTable[] = {
    {DoNotHookVector, EFI_VECTOR_HANDOFF_DO_NOT_HOOK, EarlierPhase},
    {ProbeVector, EFI_VECTOR_HANDOFF_HOOK_BEFORE, EarlierPhase},
    {PageFaultVector, EFI_VECTOR_HANDOFF_HOOK_BEFORE, EarlierPhase},
    {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}},
};

EFI_VECTOR_HANDOFF_INFO HookAfterTable[] = {
    {ProbeVector, EFI_VECTOR_HANDOFF_HOOK_AFTER, EarlierPhase},
    {PageFaultVector, EFI_VECTOR_HANDOFF_HOOK_AFTER, EarlierPhase},
    {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}},
};

// Before the entry the live IDT is the testbed's; the driver copies this gate into its table.
void OwnPageFaultGate() {
  TABLE_REGISTER r = Sidt();
  IDT_GATE *g = reinterpret_cast<IDT_GATE *>(r.Base) + PageFaultVector;
  UINT64 target = reinterpret_cast<UINT64>(&PreviousPageFaultOwner);
  g->OffsetLow = static_cast<UINT16>(target);
  g->OffsetMiddle = static_cast<UINT16>(target >> 16);
  g->OffsetHigh = static_cast<UINT32>(target >> 32);
}

void PrepareHookBefore(PREPARE_CONTEXT &c) {
  c.VectorHandoff = HookBeforeTable;
  OwnPageFaultGate();
}

void PrepareHookAfter(PREPARE_CONTEXT &c) {
  c.VectorHandoff = HookAfterTable;
  OwnPageFaultGate();
}

// What the registered handlers saw.
struct HANDLER_SEEN {
  volatile UINT64 Calls;
  volatile UINT64 ProbeCountThen;     // the testbed's probe count when the handler ran
  volatile UINT64 PreviousCallsThen;  // the #PF previous owner's count when the handler ran
  volatile UINT64 Rip, Rsp, Rflags, Cs, Ss, ExceptionData, Cr2;
};
HANDLER_SEEN Seen;

void Record(const EFI_SYSTEM_CONTEXT_X64 *c) {
  Seen.ProbeCountThen = Tick.ProbeCount;
  Seen.PreviousCallsThen = PreviousOwnerCalls;
  Seen.Rip = c->Rip;
  Seen.Rsp = c->Rsp;
  Seen.Rflags = c->Rflags;
  Seen.Cs = c->Cs;
  Seen.Ss = c->Ss;
  Seen.ExceptionData = c->ExceptionData;
  Seen.Cr2 = c->Cr2;
  Seen.Calls = Seen.Calls + 1;
}

// The probe vector's previous owner (the testbed) sends the EOI.
VOID EFIAPI ProbeHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) { Record(Context.SystemContextX64); }

// Hook before: the previous owner gets the frame afterwards, with the error code as the
// processor pushed it - a changed ExceptionData is not passed on.
VOID EFIAPI PageFaultBefore(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  Record(Context.SystemContextX64);
  Context.SystemContextX64->ExceptionData = 0x99;
}

// Hook after: the previous owner has run; this handler resumes after the faulting store.
VOID EFIAPI PageFaultAfter(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  Record(Context.SystemContextX64);
  Context.SystemContextX64->Rip += PageFaultStoreLength;
}

volatile UINT64 FaultRip, FaultRsp;

void Fault() { TB_FAULTING_STORE(FaultRip, FaultRsp); }

// ---------------------------------------------------------------------------------------------
// exceptions-hook-before

void CheckDoNotHookGate(EFI_CPU_ARCH_PROTOCOL *cpu) {
  TABLE_REGISTER r = Sidt();
  const IDT_GATE *idt = reinterpret_cast<const IDT_GATE *>(r.Base);
  const IDT_GATE &own = TestbedIdt()[DoNotHookVector];
  const IDT_GATE &g = idt[DoNotHookVector];
  Check(GateOffset(g) == GateOffset(own) && g.TypeAttributes == own.TypeAttributes && g.Selector == ReadCs(),
        "do-not-hook-gate-kept", "gate 0x%x: target 0x%lx (testbed 0x%lx), type 0x%x, selector 0x%x", DoNotHookVector,
        GateOffset(g), GateOffset(own), g.TypeAttributes, g.Selector);
  EFI_STATUS s = cpu->RegisterInterruptHandler(cpu, DoNotHookVector, ProbeHandler);
  Check(s == EFI_UNSUPPORTED, "do-not-hook-refused", "RegisterInterruptHandler(0x%x) returned 0x%lx", DoNotHookVector,
        s);
  const UINT64 first = GateOffset(idt[0]);
  UINT32 wrong = 0, firstWrong = 0;
  for (UINT32 v = 0; v < 256; ++v) {
    if (v == DoNotHookVector) continue;
    bool ok = GateOffset(idt[v]) == first + StubSize * v && idt[v].Selector == 0x38 && idt[v].TypeAttributes == 0x8E;
    if (!ok && wrong++ == 0) firstWrong = v;
  }
  Check(InDriverImage(first) && wrong == 0, "other-gates-at-stubs", "%u gates are not at their stub (first: %u)", wrong,
        firstWrong);
}

void CheckProbeBefore(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, ProbeVector, ProbeHandler)) return;
  Seen = HANDLER_SEEN{};
  UINT64 before = Tick.ProbeCount;
  Tick.ProbeCs = 0;
  bool arrived = RaiseSelfInterrupt(ProbeVector, Tick.ProbeCount);
  cpu->RegisterInterruptHandler(cpu, ProbeVector, nullptr);
  // The testbed's handler reads CS from where its frame must be: one slot off would show.
  Check(arrived && Seen.Calls == 1 && Seen.ProbeCountThen == before && Tick.ProbeCount == before + 1 &&
            Tick.ProbeCs == 0x38,
        "hook-before-handler-then-owner", "handler calls %lu (probe count then %lu, before %lu), probe count %lu, probe CS 0x%lx",
        Seen.Calls, Seen.ProbeCountThen, before, Tick.ProbeCount, Tick.ProbeCs);

  before = Tick.ProbeCount;
  arrived = RaiseSelfInterrupt(ProbeVector, Tick.ProbeCount);
  Check(arrived && Tick.ProbeCount == before + 1 && Tick.ProbeCs == 0x38, "hook-before-unclaimed-reaches-owner",
        "probe count %lu -> %lu, probe CS 0x%lx", before, Tick.ProbeCount, Tick.ProbeCs);
}

void CheckPageFaultBefore(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, PageFaultVector, PageFaultBefore)) return;
  Seen = HANDLER_SEEN{};
  PreviousOwnerCalls = 0;
  PreviousOwnerRipAdvance = PageFaultStoreLength;
  Fault();
  cpu->RegisterInterruptHandler(cpu, PageFaultVector, nullptr);
  Check(Seen.Calls == 1 && Seen.PreviousCallsThen == 0 && Seen.ExceptionData == 2 && Seen.Rip == FaultRip &&
            Seen.Cr2 == PageFaultAddress,
        "hook-before-page-fault-handler", "calls %lu (owner calls then %lu), ExceptionData 0x%lx, Rip 0x%lx (fault 0x%lx), Cr2 0x%lx",
        Seen.Calls, Seen.PreviousCallsThen, Seen.ExceptionData, Seen.Rip, FaultRip, Seen.Cr2);
  Check(PreviousOwnerCalls == 1 && PreviousOwnerErrorCode == 2 && PreviousOwnerRip == FaultRip,
        "hook-before-owner-gets-error-code-frame", "owner calls %lu, error code 0x%lx, RIP 0x%lx (fault 0x%lx)",
        PreviousOwnerCalls, PreviousOwnerErrorCode, PreviousOwnerRip, FaultRip);
}

// Without a registered handler: the dump goes out on COM1, then the previous owner runs.
void CheckPageFaultDumpBeforeOwner(EFI_CPU_ARCH_PROTOCOL *cpu) {
  PreviousOwnerCalls = 0;
  PreviousOwnerRipAdvance = PageFaultStoreLength;
  // Nothing may print between Start and Stop.
  if (!serial_capture::Start(cpu, nullptr)) {
    Fail("capture-started", "the #DB handler was refused");
    return;
  }
  Fault();
  serial_capture::Stop(cpu);
  using serial_capture::Capture;
  Check(PreviousOwnerCalls == 1 && PreviousOwnerErrorCode == 2, "hook-before-dump-then-owner",
        "owner calls %lu, error code 0x%lx", PreviousOwnerCalls, PreviousOwnerErrorCode);
  const char *missing = serial_capture::MissingFromPageFaultDump(Capture.Text, FaultRip, FaultRsp, PageFaultAddress);
  Check(missing == nullptr, "hook-before-page-fault-dump", "%u bytes captured in %u traps; missing \"%s\"",
        Capture.Length, Capture.Traps, missing);
}

void RunHookBefore() {
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  CheckDoNotHookGate(cpu);
  CheckProbeBefore(cpu);
  CheckPageFaultBefore(cpu);
  CheckPageFaultDumpBeforeOwner(cpu);
}

// ---------------------------------------------------------------------------------------------
// exceptions-hook-after

void CheckProbeAfter(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, ProbeVector, ProbeHandler)) return;
  // Twice: the second round only gets through when the first one released the record's lock.
  for (int round = 1; round <= 2; ++round) {
    Seen = HANDLER_SEEN{};
    UINT64 before = Tick.ProbeCount;
    Tick.ProbeCs = 0;
    bool arrived = RaiseSelfInterrupt(ProbeVector, Seen.Calls);
    Check(arrived && Seen.Calls == 1 && Seen.ProbeCountThen == before + 1 && Tick.ProbeCs == 0x38,
          round == 1 ? "hook-after-owner-then-handler" : "hook-after-second-round",
          "handler calls %lu, probe count %lu when it ran (before %lu), probe CS 0x%lx", Seen.Calls, Seen.ProbeCountThen,
          before, Tick.ProbeCs);
    Check(Seen.Cs == 0x38 && Seen.Ss == 0x30 && !InDriverImage(Seen.Rip) && (Seen.Rflags & FlagIf) != 0 &&
              Seen.ExceptionData == 0,
          round == 1 ? "hook-after-frame-restored" : "hook-after-frame-restored-again",
          "handler saw %lx:%lx, SS 0x%lx, RFLAGS 0x%lx, ExceptionData 0x%lx", Seen.Cs, Seen.Rip, Seen.Ss, Seen.Rflags,
          Seen.ExceptionData);
  }
  cpu->RegisterInterruptHandler(cpu, ProbeVector, nullptr);
  UINT64 before = Tick.ProbeCount;
  bool arrived = RaiseSelfInterrupt(ProbeVector, Tick.ProbeCount);
  Check(arrived && Tick.ProbeCount == before + 1, "hook-after-unclaimed-interrupt", "probe count %lu -> %lu", before,
        Tick.ProbeCount);
}

void CheckPageFaultAfter(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, PageFaultVector, PageFaultAfter)) return;
  PreviousOwnerRipAdvance = 0;  // it returns into the chain-return stub, which must stay intact
  for (int round = 1; round <= 2; ++round) {
    Seen = HANDLER_SEEN{};
    PreviousOwnerCalls = 0;
    Fault();
    // The owner's IRETQ went to the record's stub: endbr64, then push imm32 14.
    const UINT8 *stub = reinterpret_cast<const UINT8 *>(PreviousOwnerRip);
    // The records live in boot-services code the driver allocated, not in an image section
    // that would have to be writable and executable.
    const MEMORY_RANGE *range = MemoryRangeAt(PreviousOwnerRip);
    bool toStub = !InDriverImage(PreviousOwnerRip) && range != nullptr && range->Type == EfiBootServicesCode &&
                  stub[0] == 0xF3 && stub[4] == 0x68 && stub[5] == PageFaultVector;
    Check(PreviousOwnerCalls == 1 && PreviousOwnerErrorCode == 2 && toStub,
          round == 1 ? "hook-after-owner-first" : "hook-after-owner-first-again",
          "owner calls %lu, error code 0x%lx, returns to 0x%lx (%s)", PreviousOwnerCalls, PreviousOwnerErrorCode,
          PreviousOwnerRip, toStub ? "the chain-return stub" : "not the chain-return stub");
    Check(Seen.Calls == 1 && Seen.PreviousCallsThen == 1 && Seen.Rip == FaultRip && Seen.Rsp == FaultRsp &&
              Seen.ExceptionData == 2 && Seen.Cr2 == PageFaultAddress && Seen.Cs == 0x38 && (Seen.Rflags & FlagIf) != 0,
          round == 1 ? "hook-after-page-fault-handler" : "hook-after-page-fault-handler-again",
          "calls %lu (owner calls then %lu), Rip 0x%lx (fault 0x%lx), Rsp 0x%lx (0x%lx), ExceptionData 0x%lx, Cr2 0x%lx, "
          "RFLAGS 0x%lx",
          Seen.Calls, Seen.PreviousCallsThen, Seen.Rip, FaultRip, Seen.Rsp, FaultRsp, Seen.ExceptionData, Seen.Cr2,
          Seen.Rflags);
  }
  cpu->RegisterInterruptHandler(cpu, PageFaultVector, nullptr);
}

void RunHookAfter() {
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  CheckProbeAfter(cpu);
  CheckPageFaultAfter(cpu);
}

}  // namespace

TESTBED_SCENARIO("exceptions-hook-before", "cpu-models", PrepareHookBefore, RunHookBefore);
TESTBED_SCENARIO("exceptions-hook-after", "cpu-models", PrepareHookAfter, RunHookAfter);
