// An exception that nobody handles: the driver prints the processor context on COM1 and then
// stops the processor for good. The scenario reads the text back through an I/O breakpoint on
// the UART (exceptions_serial_capture.h). A stopped processor would end the boot by the
// runner's time limit, so once the closing "image information" line has gone out, the #DB
// handler sends the processor to AfterDump on a stack of its own instead of back into the
// driver (the dump lock stays held; the run ends right after the checks).
#include "exceptions_serial_capture.h"
#include "interrupts.h"
#include "machine.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr char ClosingLine[] = "!!!! Can't find image information. !!!!\r\n";

volatile UINT64 FaultRip, FaultRsp;
EFI_CPU_ARCH_PROTOCOL *Cpu;
alignas(16) UINT8 RecoveryStack[16384];

[[noreturn]] void AfterDump() {
  using serial_capture::Capture;
  Check(Capture.Length != 0, "dump-on-com1", "no text reached COM1 after the unhandled #PF");
  const char *missing = serial_capture::MissingFromPageFaultDump(Capture.Text, FaultRip, FaultRsp, PageFaultAddress);
  Check(missing == nullptr, "page-fault-dump-text", "%u bytes captured in %u traps; missing \"%s\"", Capture.Length,
        Capture.Traps, missing);
  FinishRun();
}

// Leaves the driver for AfterDump as soon as the dump is complete.
void LeaveAfterClosingLine(EFI_SYSTEM_CONTEXT_X64 *c) {
  using serial_capture::Capture;
  if (!serial_capture::EndsWith(Capture.Text, Capture.Length, ClosingLine)) return;
  serial_capture::Disarm();
  c->Rip = reinterpret_cast<UINT64>(&AfterDump);
  c->Rsp = reinterpret_cast<UINT64>(RecoveryStack + sizeof RecoveryStack) - 8;  // as after a call
  c->Rflags = 0x2;                                                            // interrupts stay off
}

void Run() {
  Cpu = LocateCpuArch();
  if (!Check(Cpu != nullptr, "cpu-arch-installed", "EFI_CPU_ARCH_PROTOCOL is not installed")) return;
  // Nothing may print between Start and the end of the dump.
  if (!serial_capture::Start(Cpu, LeaveAfterClosingLine)) {
    Fail("capture-started", "the #DB handler was refused");
    return;
  }
  TB_FAULTING_STORE(FaultRip, FaultRsp);
  // Only reached when something moved RIP past the faulting store: the driver must not.
  serial_capture::Stop(Cpu);
  Fail("processor-stops", "execution came back after the unhandled #PF (%u bytes captured)",
       serial_capture::Capture.Length);
}

}  // namespace

TESTBED_SCENARIO("exceptions-dump", "cpu-models", nullptr, Run);
