// The testbed's own IDT (64 entries, gates on vectors 0-48), the two 8259 controllers, the PIT
// tick and the EFI_TIMER_ARCH_PROTOCOL on it, and the fault report.
#pragma once

#include "exceptions/idt_gate.h"

#include "testbed.h"

namespace tb {

// Layout pushed by boot/vectors.S.
struct INTERRUPT_FRAME {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  UINT64 Vector, ErrorCode;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;
};
static_assert(sizeof(INTERRUPT_FRAME) == 22 * 8);
static_assert(__builtin_offsetof(INTERRUPT_FRAME, Vector) == 15 * 8);

constexpr UINT32 TestbedIdtEntries = 64;
constexpr UINT32 TestbedGateCount = 49;  // vectors 0..48 have gates; 49..63 are empty
constexpr UINT8 TimerVector = 0x20;       // IRQ0 after remapping the master 8259 to 0x20
constexpr UINT8 ProbeVector = 0x30;
constexpr UINT16 GateSelector = 0x38;

void InterruptsInit();  // IDT loaded, 8259s remapped and masked
// The gates as the testbed built them (for comparison with the driver's copy).
const IDT_GATE *TestbedIdt();
UINT64 TestbedStubAddress(UINT32 Vector);

// Starts the periodic tick after the driver entry: registers the handler through the CPU
// protocol when that works, otherwise keeps (or puts back) the testbed's own gate.
void StartTimer();
// How the tick reaches the testbed.
enum TIMER_ROUTE { TimerNotStarted, TimerViaDriver, TimerViaCopiedGate, TimerViaRestoredGate };
TIMER_ROUTE TimerRoute();
// The platform's part of a BSP switch, called on the new BSP: where the MADT names the I/O
// APIC input of the PIT, the tick goes through it to this processor from now on (fixed
// delivery, its APIC ID), with the 8259's IRQ 0 masked; else the tick stays on the 8259.
// Returns how the tick arrives now.
const char *RouteTimerToThisProcessor();
const char *TimerRouteName();

struct TICK_STATE {
  volatile UINT64 Count;
  volatile UINT64 Period;  // 100 ns units
  // A scenario arms the capture; the next tick stores where it interrupted and disarms it.
  volatile bool CaptureArmed;
  volatile UINT64 CapturedRip;
  volatile UINT64 CapturedCs;
  volatile UINT64 ProbeCount;
  volatile UINT64 ProbeCs;
  volatile UINT64 OtherIrqs;
};
extern TICK_STATE Tick;

void InstallTimerArchProtocol();

// Raises Vector on this processor through its local APIC (a self IPI, xAPIC or x2APIC mode)
// and waits until Counter moves, at most about 100 ms. Software INT n is avoided on purpose:
// the KVM of some hosts cannot emulate it when it happens to exit on that instruction.
bool RaiseSelfInterrupt(UINT8 Vector, volatile UINT64 &Counter);
// End of interrupt at the local APIC (handlers of self IPIs call it).
void LapicEndOfInterrupt();
// This processor's APIC ID from its local APIC (MSR 0x802 in x2APIC mode, else bits 31:24 of
// the ID register).
UINT32 LapicId();
// The local APIC's register window base from IA32_APIC_BASE bits 51:12.
UINT64 LapicWindowBase();
// Writes the low half of the ICR with a destination shorthand (the high half 0 in xAPIC mode)
// and waits, bounded, for the delivery status to clear.
void SendShorthandIpi(UINT32 IcrLow);
// The same to one APIC ID (physical destination, no shorthand).
void SendIpiTo(UINT32 ApicId, UINT32 IcrLow);
// ICR low half of an NMI (delivery mode 4, level assert), fixed or to all but self.
constexpr UINT32 IcrNmi = (4u << 8) | (1u << 14);
constexpr UINT32 IcrNmiToAllOthers = IcrNmi | (3u << 18);
// Rounds NMIs to all processors but this one, 20 ms apart and 20 ms after the last: a processor
// that cannot take an NMI where it waits shuts the machine down before this returns.
void SendNmisToAllOthers(UINT32 Rounds);
// Dumps a fault that reached the testbed's handlers and ends the run.
[[noreturn]] void ReportFault(const INTERRUPT_FRAME &Frame);

}  // namespace tb
