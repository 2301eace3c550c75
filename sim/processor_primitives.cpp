// The host implementation of platform/cpu.h: each primitive acts on the calling thread's
// simulated processor and records what it changed in that processor's event log.
#include "platform/cpu.h"

#include "sim/machine.h"

using sim::CurrentOrDie;
using sim::Processor;
namespace ev = sim::ev;

UINT32 QueryCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return QueryCpuidSub(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

UINT32 QueryCpuidSub(UINT32 Leaf, UINT32 Subleaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  sim::CpuidRegs r = CurrentOrDie().cpuid.Query(Leaf, Subleaf);
  if (Eax != nullptr) *Eax = r.eax;
  if (Ebx != nullptr) *Ebx = r.ebx;
  if (Ecx != nullptr) *Ecx = r.ecx;
  if (Edx != nullptr) *Edx = r.edx;
  return Leaf;
}

UINT64 ReadMsr(UINT32 Index) {
  Processor &cpu = CurrentOrDie();
  return cpu.msr.Read(cpu, Index);
}

void WriteMsr(UINT32 Index, UINT64 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.msr.Write(cpu, Index, Value);
}

UINT64 ReadCr0() { return CurrentOrDie().cr0; }
UINT64 ReadCr2() { return CurrentOrDie().cr2; }
UINT64 ReadCr3() { return CurrentOrDie().cr3; }
UINT64 ReadCr4() { return CurrentOrDie().cr4; }

UINT64 WriteCr0(UINT64 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.cr0 = Value;
  cpu.log.Record(ev::WriteCr0(Value));
  return Value;
}

UINT64 WriteCr3(UINT64 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.cr3 = Value;
  cpu.log.Record(ev::WriteCr3(Value));
  return Value;
}

UINT64 WriteCr4(UINT64 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.cr4 = Value;
  cpu.log.Record(ev::WriteCr4(Value));
  return Value;
}

UINT64 ReadDebugRegister(UINT32 Index) { return CurrentOrDie().dr[Index & 7]; }

void WriteDebugRegister(UINT32 Index, UINT64 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.dr[Index & 7] = Value;
  cpu.log.Record(ev::WriteDr(Index, Value));
}

void SaveGdtr(DESCRIPTOR_TABLE_REGISTER *Gdtr) {
  Processor &cpu = CurrentOrDie();
  Gdtr->Limit = cpu.gdtr.limit;
  Gdtr->Base = cpu.gdtr.base;
}

void LoadGdtr(const DESCRIPTOR_TABLE_REGISTER *Gdtr) {
  Processor &cpu = CurrentOrDie();
  cpu.gdtr = {Gdtr->Base, Gdtr->Limit};
  cpu.log.Record(ev::Lgdt(Gdtr->Base, Gdtr->Limit));
}

void SaveIdtr(DESCRIPTOR_TABLE_REGISTER *Idtr) {
  Processor &cpu = CurrentOrDie();
  Idtr->Limit = cpu.idtr.limit;
  Idtr->Base = cpu.idtr.base;
}

void LoadIdtr(const DESCRIPTOR_TABLE_REGISTER *Idtr) {
  // The real routine masks interrupts around LIDT and restores RFLAGS; IF is unchanged after.
  Processor &cpu = CurrentOrDie();
  cpu.idtr = {Idtr->Base, Idtr->Limit};
  cpu.log.Record(ev::Lidt(Idtr->Base, Idtr->Limit));
}

UINT16 SaveTr() { return CurrentOrDie().tr; }

void LoadTr(UINT16 Selector) {
  Processor &cpu = CurrentOrDie();
  cpu.tr = Selector;
  cpu.log.Record(ev::Ltr(Selector));
}

UINT16 ReadCs() { return CurrentOrDie().cs; }
UINT16 ReadDs() { return CurrentOrDie().ds; }

void ReloadCs(UINT16 Selector) {
  Processor &cpu = CurrentOrDie();
  cpu.cs = Selector;
  cpu.log.Record(ev::ReloadCs(Selector));
}

void LoadDataSegments(UINT16 Selector) {
  Processor &cpu = CurrentOrDie();
  cpu.ss = cpu.ds = cpu.es = cpu.fs = cpu.gs = Selector;
  cpu.log.Record(ev::LoadDataSegments(Selector));
}

void MaskInterrupts() {
  Processor &cpu = CurrentOrDie();
  cpu.rflags &= ~sim::bits::RflagsIf;
  cpu.log.Record(ev::Cli());
}

void UnmaskInterrupts() {
  Processor &cpu = CurrentOrDie();
  cpu.rflags |= sim::bits::RflagsIf;
  cpu.log.Record(ev::Sti());
  if (cpu.onInterruptsEnabled) cpu.onInterruptsEnabled(cpu);
}

UINT64 ReadRflags() { return CurrentOrDie().rflags; }

void HaltProcessor() {
  Processor &cpu = CurrentOrDie();
  ++cpu.haltCount;
  if (!cpu.InterruptsEnabled()) ++cpu.haltsWithInterruptsMasked;
  cpu.log.Record(ev::Hlt());
  if (cpu.onHalt) {
    cpu.halted = true;
    cpu.onHalt(cpu);
    cpu.halted = false;
  }
}

void SpinPause() {
  Processor &cpu = CurrentOrDie();
  ++cpu.pauseCount;
  cpu.machine().clock.Advance(cpu.ticksPerPause);
  if (cpu.onPause) cpu.onPause(cpu);
}

void MonitorAddress(UINT64 Address, UINT32 Extensions, UINT32 Hints) {
  Processor &cpu = CurrentOrDie();
  cpu.monitorAddress = Address;
  cpu.monitorExtensions = Extensions;
  cpu.monitorHints = Hints;
  cpu.monitorArmed = true;
  cpu.log.Record(ev::Monitor(cpu.monitorAddress, Extensions, Hints));
}

void WaitOnMonitor(UINT32 Hints, UINT32 Extensions) {
  Processor &cpu = CurrentOrDie();
  ++cpu.mwaitCount;
  cpu.lastMwaitHints = Hints;
  cpu.lastMwaitExtensions = Extensions;
  cpu.log.Record(ev::Mwait(Hints, Extensions));
  if (cpu.onMwait) cpu.onMwait(cpu);
  cpu.monitorArmed = false;
}

void WriteBackInvalidateCaches() { CurrentOrDie().log.Record(ev::Wbinvd()); }
void InvalidateCaches() { CurrentOrDie().log.Record(ev::Invd()); }

void DisableCaches() {
  Processor &cpu = CurrentOrDie();
  WriteCr0((cpu.cr0 | sim::bits::Cr0Cd) & ~sim::bits::Cr0Nw);
  WriteBackInvalidateCaches();
}

void EnableCaches() {
  Processor &cpu = CurrentOrDie();
  WriteBackInvalidateCaches();
  WriteCr0(cpu.cr0 & ~(sim::bits::Cr0Cd | sim::bits::Cr0Nw));
}

UINT64 ReadTsc() {
  Processor &cpu = CurrentOrDie();
  return cpu.machine().clock.Advance(cpu.ticksPerRdtsc);
}

UINT8 PortIn8(UINT16 Port) {
  Processor &cpu = CurrentOrDie();
  UINT8 value = cpu.machine().ports.In8(Port);
  if (cpu.log.RecordReads()) cpu.log.Record({sim::Op::PortIn, Port, value});
  return value;
}

void PortOut8(UINT16 Port, UINT8 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.log.Record(ev::PortOut(Port, Value));
  cpu.machine().ports.Out8(Port, Value);
}

void StartFloatingPoint() {
  Processor &cpu = CurrentOrDie();
  cpu.fpuStarted = true;
  cpu.x87ControlWord = 0x037F;
  cpu.cr4 |= sim::bits::Cr4Osfxsr;
  cpu.mxcsr = 0x1F80;
  cpu.log.Record(ev::StartFloatingPoint());
}

UINT32 ReadMmio32(UINT64 Address) {
  Processor &cpu = CurrentOrDie();
  UINT32 value = cpu.machine().mmio.Read32(Address);
  if (cpu.log.RecordReads()) cpu.log.Record({sim::Op::MmioRead, Address, value});
  return value;
}

void WriteMmio32(UINT64 Address, UINT32 Value) {
  Processor &cpu = CurrentOrDie();
  cpu.log.Record(ev::MmioWrite(Address, Value));
  cpu.machine().mmio.Write32(Address, Value);
}

UINT64 TrustDomainCall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4, UINT64 *Output) {
  Processor &cpu = CurrentOrDie();
  sim::TdCallRecord call{SubFunction, Arg1, Arg2, Arg3, Arg4};
  cpu.tdCalls.push_back(call);
  cpu.log.Record(ev::TdCall(SubFunction, Arg1));
  sim::TdCallResult result = cpu.tdCallResponder ? cpu.tdCallResponder(call) : sim::TdCallResult{};
  if (result.tdcallStatus != 0) return result.tdcallStatus;
  if (result.vmmStatus == 0 && Output != nullptr) *Output = result.output;
  return result.vmmStatus;
}
