/*
 * Builds and loads the testbed's interrupt table, drives the PIT tick and handles what arrives on
 * the gates. InterruptsInit comes first; StartTimer later looks at whichever IDT is then live,
 * decides how the tick gets in, installs the timer protocol and unmasks the PIT. Ticks come either
 * through TestbedInterrupt or through the handler registered with the driver, and both end in
 * TimerInterrupt, which updates Tick and calls the registered notify function.
 * RouteTimerToThisProcessor can later move the tick from the 8259 to the I/O APIC, which changes
 * where it is masked and acknowledged. Exceptions end the run with a register dump.
 */
#include "interrupts.h"

#include "boot_services.h"
#include "console.h"
#include "events.h"
#include "io_apic.h"
#include "machine.h"
#include "protocols.h"
#include "scenario.h"

// Stub addresses indexed by vector. They fill the gates and later let StartTimer recognise a
// testbed gate in another IDT.
extern "C" const UINT64 IdtStubTable[];

namespace tb {

TICK_STATE Tick;

namespace {

alignas(16) IDT_GATE Idt[TestbedIdtEntries];
TIMER_ROUTE Route = TimerNotStarted;
// Records only that the driver accepted the handler; Route tells which gate really delivers the
// tick.
bool RegisteredWithDriver;
// The period the PIT really runs at, after rounding to a whole divisor; 0 once the timer is
// stopped.
UINT64 TimerPeriod100ns;
EFI_TIMER_NOTIFY TimerNotify;
bool TimerRunning;
// Once the BSP has moved, the PIT's interrupt goes through the I/O APIC to the BSP of the
// moment instead of through the 8259 (whose output some machines give the first processor only).
PIT_ROUTE PitRoute;
// Selects both the mask register and the EOI target, so it must change together with the hardware
// route. It is never set back to false.
bool TickOnIoApic;
// Kept so that MaskIrq0 can rewrite the redirection entry without changing its destination.
UINT32 TickApicId;

constexpr UINT16 Pic1 = 0x20, Pic2 = 0xA0;
constexpr UINT32 PitHz = 1193182;

// Splits the handler address over three fields: 0x123456789 gives low 0x6789, middle 0x2345 and
// high 0x1.
IDT_GATE MakeGate(UINT64 target) {
  IDT_GATE g{};
  g.OffsetLow = static_cast<UINT16>(target);
  g.Selector = GateSelector;
  g.Ist = 0;
  g.TypeAttributes = 0x8E;  // present, DPL 0, 64-bit interrupt gate
  g.OffsetMiddle = static_cast<UINT16>(target >> 16);
  g.OffsetHigh = static_cast<UINT32>(target >> 32);
  return g;
}

void MaskIrq0(bool masked) {
  if (TickOnIoApic) {
    IoApicRoutePit(PitRoute, TimerVector, TickApicId, masked);
    return;
  }
  // Read, change bit 0 and write back, so the masks of the other seven lines stay as they are.
  UINT8 m = In8(Pic1 + 1);
  Out8(Pic1 + 1, masked ? (m | 1) : (m & ~1));
}

void ProgramPit(UINT64 period100ns) {
  // 100 ns units to PIT clocks, rounded down: 100000 (10 ms) gives 11931. The clamp keeps the
  // divisor in the counter's 16 bits, so the longest period is about 54.9 ms.
  UINT64 divisor = period100ns * PitHz / 10000000ULL;
  if (divisor < 1) divisor = 1;
  if (divisor > 65535) divisor = 65535;
  Out8(0x43, 0x34);  // channel 0, low then high byte, mode 2 (rate generator)
  Out8(0x40, static_cast<UINT8>(divisor));
  Out8(0x40, static_cast<UINT8>(divisor >> 8));
  // Computed back from the divisor, so that time advances by what the hardware does: 11931 gives
  // 99993, not the 100000 asked for.
  TimerPeriod100ns = divisor * 10000000ULL / PitHz;
  Tick.Period = TimerPeriod100ns;
}

// The tick, whichever way it arrived: acknowledge, then advance time at TPL_HIGH_LEVEL.
void TimerInterrupt(UINT64 rip, UINT64 cs) {
  // The EOI below must precede the restore at the end: lowering the TPL can let interrupts in
  // again, and an unacknowledged tick would hold back the next one.
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  if (TickOnIoApic)
    LapicEndOfInterrupt();
  else
    Out8(Pic1, 0x20);  // EOI
  Tick.Count = Tick.Count + 1;
  if (Tick.CaptureArmed) {
    Tick.CapturedRip = rip;
    Tick.CapturedCs = cs;
    // Disarmed last, so code that sees the flag clear finds both captured values already stored.
    Tick.CaptureArmed = false;
  }
  if (TimerNotify != nullptr) TimerNotify(TimerPeriod100ns);
  RestoreTplService(old);
}

VOID EFIAPI TimerHandlerForDriver(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  TimerInterrupt(Context.SystemContextX64->Rip, Context.SystemContextX64->Cs);
}

VOID EFIAPI TickToEvents(UINT64 Duration) { TimerTick(Duration); }

// Null unregisters and is refused when nothing is registered; a second handler is refused until
// the first is removed.
EFI_STATUS EFIAPI TimerRegisterHandler(EFI_TIMER_ARCH_PROTOCOL *, EFI_TIMER_NOTIFY NotifyFunction) {
  if (NotifyFunction == nullptr && TimerNotify == nullptr) return EFI_INVALID_PARAMETER;
  if (NotifyFunction != nullptr && TimerNotify != nullptr) return EFI_ALREADY_STARTED;
  TimerNotify = NotifyFunction;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerSetPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 Period) {
  if (Period == 0) {
    MaskIrq0(true);
    TimerRunning = false;
    TimerPeriod100ns = 0;
    Tick.Period = 0;
    return EFI_SUCCESS;
  }
  // The divisor is loaded and TimerRunning set before the line is unmasked.
  // RouteTimerToThisProcessor reads TimerRunning to choose the mask bit of the new entry.
  ProgramPit(Period);
  TimerRunning = true;
  MaskIrq0(false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerGetPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 *Period) {
  if (Period == nullptr) return EFI_INVALID_PARAMETER;
  *Period = TimerPeriod100ns;
  return EFI_SUCCESS;
}

// Calls the notify function as a tick would, but with no EOI and without advancing Tick.Count,
// since no interrupt took place.
EFI_STATUS EFIAPI TimerSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL *) {
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  if (TimerNotify != nullptr) TimerNotify(TimerPeriod100ns);
  RestoreTplService(old);
  return EFI_SUCCESS;
}

EFI_TIMER_ARCH_PROTOCOL TimerArch = {TimerRegisterHandler, TimerSetPeriod, TimerGetPeriod, TimerSoftInterrupt};

const char *const ExceptionNames[32] = {
    "#DE divide error", "#DB debug", "NMI", "#BP breakpoint", "#OF overflow", "#BR bound range",
    "#UD invalid opcode", "#NM device not available", "#DF double fault", "coprocessor segment overrun",
    "#TS invalid TSS", "#NP segment not present", "#SS stack fault", "#GP general protection",
    "#PF page fault", "reserved 15", "#MF x87 error", "#AC alignment check", "#MC machine check",
    "#XM SIMD error", "#VE virtualization", "#CP control protection", "reserved 22", "reserved 23",
    "reserved 24", "reserved 25", "reserved 26", "reserved 27", "#HV hypervisor injection",
    "#VC VMM communication", "#SX security", "reserved 31"};

}  // namespace

void InterruptsInit() {
  for (UINT32 v = 0; v < TestbedIdtEntries; ++v) Idt[v] = v < TestbedGateCount ? MakeGate(IdtStubTable[v]) : IDT_GATE{};
  TABLE_REGISTER r{static_cast<UINT16>(sizeof Idt - 1), reinterpret_cast<UINT64>(Idt)};
  Lidt(r);
  // 8259s: edge triggered, cascaded, vectors 0x20-0x27 and 0x28-0x2F, everything masked.
  Out8(Pic1, 0x11);
  // The 0x11 command starts initialisation, after which each controller takes its next three
  // data-port writes as vector base, cascade wiring and mode. Their order is therefore fixed, and
  // only after them does the data port mean the mask register again.
  Out8(Pic2, 0x11);
  Out8(Pic1 + 1, 0x20);
  Out8(Pic2 + 1, 0x28);
  Out8(Pic1 + 1, 0x04);
  Out8(Pic2 + 1, 0x02);
  Out8(Pic1 + 1, 0x01);
  Out8(Pic2 + 1, 0x01);
  Out8(Pic1 + 1, 0xFF);
  Out8(Pic2 + 1, 0xFF);
}

const IDT_GATE *TestbedIdt() { return Idt; }
UINT64 TestbedStubAddress(UINT32 Vector) { return Vector < TestbedGateCount ? IdtStubTable[Vector] : 0; }

void InstallTimerArchProtocol() {
  // Cleared first, because TimerRegisterHandler refuses a new handler while one is set.
  TimerNotify = nullptr;
  TimerRegisterHandler(&TimerArch, TickToEvents);
  EFI_HANDLE h = nullptr;
  EFI_GUID g = EFI_TIMER_ARCH_PROTOCOL_GUID;
  InstallProtocolInterfaceService(&h, &g, EFI_NATIVE_INTERFACE, &TimerArch);
}

void StartTimer() {
  // As a DXE timer driver does: hand the handler to the CPU protocol. Whether the driver's
  // stub or the testbed's copied gate then delivers the tick depends on what the IDT holds.
  RegisteredWithDriver = CpuArch != nullptr && CpuArch->RegisterInterruptHandler != nullptr &&
                         CpuArch->RegisterInterruptHandler(CpuArch, TimerVector, TimerHandlerForDriver) == EFI_SUCCESS;
  TABLE_REGISTER r = Sidt();
  // Vector 0x20 needs 33 gates of 16 bytes, so a limit of 527 is the smallest that passes.
  if ((r.Limit + 1U) / 16 <= TimerVector) Fatal("IDT too short for the timer vector (limit %x)", r.Limit);
  IDT_GATE *live = reinterpret_cast<IDT_GATE *>(r.Base);
  bool present = (live[TimerVector].TypeAttributes & 0x80) != 0;
  UINT64 target = GateOffset(live[TimerVector]);
  // Judged by the live gate, not by the registration result: the driver may accept the handler and
  // still leave the testbed's stub in place.
  if (present && target == IdtStubTable[TimerVector] && live[TimerVector].Selector == GateSelector) {
    Route = TimerViaCopiedGate;
  } else if (present && RegisteredWithDriver && InDriverImage(target)) {
    Route = TimerViaDriver;
  } else {
    // The driver owns the vector but will not pass it on: put the testbed's gate back.
    live[TimerVector] = MakeGate(IdtStubTable[TimerVector]);
    Route = TimerViaRestoredGate;
  }
  if (CpuArch == nullptr) AllowRawInterruptControl();
  InstallTimerArchProtocol();
  // Comes after the gate is settled and TickToEvents is registered, because setting a period
  // unmasks the line.
  TimerSetPeriod(&TimerArch, 100000);  // 10 ms
  // The tick flows from here on: drop to TPL_APPLICATION with interrupts on.
  RestoreTplService(TPL_APPLICATION);
}

TIMER_ROUTE TimerRoute() { return Route; }
const char *TimerRouteName() {
  switch (Route) {
    case TimerViaDriver:
      return "driver RegisterInterruptHandler";
    case TimerViaCopiedGate:
      return RegisteredWithDriver ? "testbed gate copied by the driver (RegisterInterruptHandler accepted the handler)"
                                  : "testbed gate copied by the driver";
    case TimerViaRestoredGate:
      return "testbed gate put back into the driver's IDT";
    default:
      return "not started";
  }
}

namespace {
// IA32_APIC_BASE bit 10. Read on every use, so the helpers follow a switch of APIC mode between
// calls.
bool X2ApicMode() { return (Rdmsr(0x1B) & (1ULL << 10)) != 0; }
UINT64 XApicBase() { return LapicWindowBase(); }
}  // namespace

UINT64 LapicWindowBase() { return Rdmsr(0x1B) & 0x000FFFFFFFFFF000ULL; }

void SendShorthandIpi(UINT32 IcrLow) {
  if (X2ApicMode()) {
    Wrmsr(0x830, IcrLow);  // x2APIC: the destination shorthand does the addressing
    return;
  }
  volatile UINT32 *icr = reinterpret_cast<volatile UINT32 *>(LapicWindowBase() + 0x300);
  // The pointer steps in 32-bit words, so index 4 is 16 bytes on. The high half goes first because
  // writing the low half sends the IPI.
  icr[4] = 0;  // ICR high (0x310): unused with a shorthand
  icr[0] = IcrLow;
  for (UINT32 i = 0; i < 1000000 && (icr[0] & (1U << 12)) != 0; ++i) Pause();  // delivery status
}

void SendIpiTo(UINT32 ApicId, UINT32 IcrLow) {
  if (X2ApicMode()) {
    // x2APIC takes a full 32-bit destination in the upper half of one write; the xAPIC path below
    // has only bits 31:24, so ID 2 becomes 0x02000000.
    Wrmsr(0x830, (static_cast<UINT64>(ApicId) << 32) | IcrLow);
    return;
  }
  volatile UINT32 *icr = reinterpret_cast<volatile UINT32 *>(LapicWindowBase() + 0x300);
  icr[4] = ApicId << 24;
  icr[0] = IcrLow;
  for (UINT32 i = 0; i < 1000000 && (icr[0] & (1U << 12)) != 0; ++i) Pause();
}

void SendNmisToAllOthers(UINT32 Rounds) {
  // One wait more than there are rounds: 3 rounds take about 80 ms, and 0 rounds wait 20 ms and
  // send nothing.
  StallUs(20000);
  for (UINT32 i = 0; i < Rounds; ++i) {
    SendShorthandIpi(IcrNmiToAllOthers);
    StallUs(20000);
  }
}

UINT32 LapicId() {
  if (X2ApicMode()) return static_cast<UINT32>(Rdmsr(0x802));
  return *reinterpret_cast<volatile UINT32 *>(XApicBase() + 0x20) >> 24;
}

void LapicEndOfInterrupt() {
  if (X2ApicMode())
    Wrmsr(0x80B, 0);
  else
    *reinterpret_cast<volatile UINT32 *>(XApicBase() + 0xB0) = 0;
}

bool RaiseSelfInterrupt(UINT8 Vector, volatile UINT64 &Counter) {
  // Sampled before the IPI goes out, or a quickly handled interrupt would be missed. The handler
  // of Vector must advance Counter, as the ProbeVector branch does with Tick.ProbeCount.
  UINT64 before = Counter;
  if (X2ApicMode()) {
    Wrmsr(0x83F, Vector);  // SELF IPI register
  } else {
    volatile UINT32 *icrLow = reinterpret_cast<volatile UINT32 *>(XApicBase() + 0x300);
    *icrLow = (1U << 18) | Vector;  // destination shorthand "self", fixed delivery
  }
  UINT64 start = Rdtsc();
  while (Counter == before && Rdtsc() - start < Machine.TscHz / 10) Pause();
  return Counter != before;
}

const char *RouteTimerToThisProcessor() {
  // The MADT is searched only until a route is found; later calls reuse PitRoute and just change
  // the destination.
  if (!TickOnIoApic && !FindPitRoute(PitRoute)) return "no I/O APIC in the MADT: the tick stays on the 8259";
  // A local APIC takes fixed interrupts only when software-enabled (spurious-vector register bit 8).
  const bool x2 = X2ApicMode();
  // The value from before any change is kept, since the returned text depends on whether this call
  // had to enable the APIC.
  const UINT64 svr = x2 ? Rdmsr(0x80F) : *reinterpret_cast<volatile UINT32 *>(XApicBase() + 0xF0);
  if ((svr & 0x100) == 0) {
    if (x2)
      Wrmsr(0x80F, svr | 0x1FF);
    else
      *reinterpret_cast<volatile UINT32 *>(XApicBase() + 0xF0) = static_cast<UINT32>(svr | 0x1FF);
  }
  // Holds interrupts off until return, so no tick is taken between the two routes and acknowledged
  // at the wrong controller.
  InterruptsMasked masked;
  if (!TickOnIoApic) {
    UINT8 m = In8(Pic1 + 1);
    Out8(Pic1 + 1, m | 1);  // the 8259's IRQ 0 off for good: one path for the tick
    TickOnIoApic = true;
  }
  TickApicId = LapicId();
  // A stopped timer stays masked on the new route until TimerSetPeriod starts it.
  IoApicRoutePit(PitRoute, TimerVector, TickApicId, !TimerRunning);
  return (svr & 0x100) == 0 ? "I/O APIC, to this processor (its local APIC software-enabled here)"
                            : "I/O APIC, to this processor";
}

void StopTimerForExit() { TimerSetPeriod(&TimerArch, 0); }

void ReportFault(const INTERRUPT_FRAME &f) {
  Print("testbed: unexpected %s (vector %lu) error code 0x%lx\n",
        f.Vector < 32 ? ExceptionNames[f.Vector] : "interrupt", f.Vector, f.ErrorCode);
  if (InDriverImage(f.Rip))
    Print("testbed:   RIP 0x%016lx = x64cpu.efi+0x%lx (link address 0x%lx)\n", f.Rip, f.Rip - Driver.Base,
          f.Rip - Driver.Base + Driver.LinkBase);
  else
    Print("testbed:   RIP 0x%016lx (testbed or elsewhere)\n", f.Rip);
  Print("testbed:   CS %04lx RFLAGS %016lx RSP %016lx SS %04lx\n", f.Cs, f.Rflags, f.Rsp, f.Ss);
  Print("testbed:   CR0 %016lx CR2 %016lx CR3 %016lx CR4 %016lx\n", ReadCr0(), ReadCr2(), ReadCr3(), ReadCr4());
  Print("testbed:   RAX %016lx RBX %016lx RCX %016lx RDX %016lx\n", f.Rax, f.Rbx, f.Rcx, f.Rdx);
  Print("testbed:   RSI %016lx RDI %016lx RBP %016lx R8  %016lx\n", f.Rsi, f.Rdi, f.Rbp, f.R8);
  Print("testbed:   R9  %016lx R10 %016lx R11 %016lx R12 %016lx\n", f.R9, f.R10, f.R11, f.R12);
  Print("testbed:   R13 %016lx R14 %016lx R15 %016lx\n", f.R13, f.R14, f.R15);
  const UINT64 *stack = reinterpret_cast<const UINT64 *>(f.Rsp);
  // The stack is read only when RSP lies between the first page and the top of RAM, as a wild
  // pointer could fault again inside the report.
  if (f.Rsp >= 0x1000 && f.Rsp < Machine.RamTop)
    Print("testbed:   stack %016lx %016lx %016lx %016lx\n", stack[0], stack[1], stack[2], stack[3]);
  char why[96];
  Format(why, sizeof why, "%s at RIP 0x%lx", f.Vector < 32 ? ExceptionNames[f.Vector] : "interrupt", f.Rip);
  AbortRun("fault", why);
}

extern "C" void TestbedInterrupt(INTERRUPT_FRAME *Frame) {
  UINT64 v = Frame->Vector;
  // ReportFault does not return, so the code below sees only vectors from 32 up.
  if (v < 32) ReportFault(*Frame);
  if (v == TimerVector) {
    TimerInterrupt(Frame->Rip, Frame->Cs);
    return;
  }
  if (v == ProbeVector) {
    // Stored before the count, because RaiseSelfInterrupt waits for the count and its caller may
    // then read the selector.
    Tick.ProbeCs = Frame->Cs;
    Tick.ProbeCount = Tick.ProbeCount + 1;
    LapicEndOfInterrupt();
    return;
  }
  // Other lines are masked; a spurious IRQ 7 / 15 needs no EOI on its own controller.
  Tick.OtherIrqs = Tick.OtherIrqs + 1;
  // A line of the second controller is acknowledged at both, as it arrives through the first:
  // vector 0x2C gets two EOIs, 0x23 only the one below.
  if (v >= 0x28 && v < 0x30 && v != 0x2F) Out8(Pic2, 0x20);
  if (v != 0x27 && v != 0x2F) Out8(Pic1, 0x20);
}

}  // namespace tb
