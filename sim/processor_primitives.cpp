// The host implementation of platform/cpu.h: each primitive acts on the calling thread's
// simulated processor and records what it changed in that processor's event log.
#include "platform/cpu.h"

#include "sim/machine.h"
#include "sim/mp_system.h"

using sim::CurrentOrDie;
using sim::MpSystem;
using sim::Processor;
namespace ev = sim::ev;

namespace {
// Every primitive but the waits: on an AP thread it marks the AP busy, so that the BSP's clock
// waits until the AP reaches its next wait point (sim/mp_system.h).
Processor &Use() {
  // The lookup comes first, so a thread with no processor selected stops with a message before the
  // MpSystem hears of the call.
  Processor &cpu = CurrentOrDie();
  MpSystem::NoteBusy();
  return cpu;
}
// The BSP is about to move the clock.
void BeforeClock(Processor &cpu, uint64_t ticks) {
  // A machine without an MpSystem has no APs to wait for. An AP thread must skip the call: without
  // interleaving it waits for busy APs, so the AP would be waiting for itself.
  MpSystem *mp = cpu.machine().mpSystem;
  if (mp != nullptr && !MpSystem::OnApThread()) mp->BeforeTimeAdvance(ticks);
}
} // namespace

UINT32 QueryCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // Use() is left to the callee, so the query is counted once.
  return QueryCpuidSub(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

UINT32 QueryCpuidSub(UINT32 Leaf, UINT32 Subleaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  Processor &cpu = Use();
  // Relaxed order is enough: the counter is a bare tally that other threads may read, and no other
  // data is published through it.
  cpu.cpuidCount.fetch_add(1, std::memory_order_relaxed);
  sim::CpuidRegs r = cpu.cpuid.Query(Leaf, Subleaf);
  if (Eax != nullptr) *Eax = r.eax;
  if (Ebx != nullptr) *Ebx = r.ebx;
  if (Ecx != nullptr) *Ecx = r.ecx;
  if (Edx != nullptr) *Edx = r.edx;
  return Leaf;
}

UINT64 ReadMsr(UINT32 Index) {
  Processor &cpu = Use();
  // Counted before the read, so an RDMSR that faults is counted too.
  cpu.msrReadCount.fetch_add(1, std::memory_order_relaxed);
  return cpu.msr.Read(cpu, Index);
}

void WriteMsr(UINT32 Index, UINT64 Value) {
  Processor &cpu = Use();
  cpu.msr.Write(cpu, Index, Value);
}

UINT64 ReadCr0() { return Use().cr0; }
UINT64 ReadCr2() { return Use().cr2; }
UINT64 ReadCr3() { return Use().cr3; }
UINT64 ReadCr4() { return Use().cr4; }

namespace {
// #GP for a control-register write the processor refuses: nothing changes.
bool RefuseControlRegisterWrite(Processor &cpu, uint32_t reg, uint64_t value) {
  // The count and the event are in place before the callback runs, so it can inspect both. The
  // result is always false and both callers ignore it.
  ++cpu.controlRegisterFaults;
  cpu.log.Record(ev::ControlRegisterFault(reg, value));
  if (cpu.onControlRegisterFault) cpu.onControlRegisterFault(cpu, reg, value);
  return false;
}
bool ShadowStackOn(const Processor &cpu) {
  // Peek keeps this test free of events, hooks and faults. Both bits are needed: CR4.CET set with
  // IA32_S_CET = 4 (ENDBR_EN only) counts as off.
  return (cpu.cr4 & sim::bits::Cr4Cet) != 0 && (cpu.msr.Peek(sim::bits::MsrSCet) & sim::bits::SCetShadowStack) != 0;
}
// A primitive's call and return, as the shadow stack sees them.
struct ShadowFrame {
  explicit ShadowFrame(Processor &c) : cpu(c), onAtCall(ShadowStackOn(c)) {}
  ~ShadowFrame() {
    // Compares the state at return with the state at the call. With IA32_S_CET bit 0 set, a lone
    // WriteCr4 that clears CET goes from on to off and adds one mismatch. At a depth above 0 the
    // check is left to the enclosing primitive's frame.
    if (cpu.oneFrameDepth == 0 && ShadowStackOn(cpu) != onAtCall) ++cpu.shadowStackMismatches;
  }
  Processor &cpu;
  bool onAtCall;
};
bool PagingWithoutWriteProtect(const Processor &cpu) {
  return (cpu.cr0 & sim::bits::Cr0Pg) != 0 && (cpu.cr0 & sim::bits::Cr0Wp) == 0;
}
} // namespace

UINT64 WriteCr0(UINT64 Value) {
  Processor &cpu = Use();
  ShadowFrame frame(cpu);
  // Tested against the current CR4 before anything is stored. The return value is Value even when
  // the write is refused, so a caller cannot tell from it.
  if ((cpu.cr4 & sim::bits::Cr4Cet) != 0 && (Value & sim::bits::Cr0Wp) == 0) {
    RefuseControlRegisterWrite(cpu, 0, Value);
    return Value;
  }
  cpu.cr0 = Value;
  cpu.log.Record(ev::WriteCr0(Value));
  // Looks at the state after the write, so a repeated write that leaves WP clear with interrupts
  // on counts again.
  if (PagingWithoutWriteProtect(cpu) && cpu.InterruptsEnabled()) ++cpu.writeProtectOffWithInterruptsOn;
  return Value;
}

UINT64 WriteCr3(UINT64 Value) {
  Processor &cpu = Use();
  cpu.cr3 = Value;
  cpu.log.Record(ev::WriteCr3(Value));
  return Value;
}

UINT64 WriteCr4(UINT64 Value) {
  Processor &cpu = Use();
  ShadowFrame frame(cpu);
  if ((Value & sim::bits::Cr4Cet) != 0 && (cpu.cr0 & sim::bits::Cr0Wp) == 0) {
    RefuseControlRegisterWrite(cpu, 4, Value);
    return Value;
  }
  // The XOR catches a PGE change in either direction: 0x20 to 0xA0 counts as a global flush, 0xA0
  // to 0xA0 does not.
  if (((cpu.cr4 ^ Value) & sim::bits::Cr4Pge) != 0) {
    ++cpu.globalFlushes;
    if (cpu.InterruptsEnabled()) ++cpu.globalFlushesWithInterruptsOn;
  }
  cpu.cr4 = Value;
  cpu.log.Record(ev::WriteCr4(Value));
  return Value;
}

void LoadControlRegisters(UINT64 Cr0, UINT64 Cr3, UINT64 Cr4) {
  Processor &cpu = Use();
  ShadowFrame frame(cpu);
  // Keeps the nested writes from counting mismatches of their own. The depth drops again before
  // this function's frame is destroyed, so only the net change from call to return is judged.
  ++cpu.oneFrameDepth;
  WriteCr3(Cr3);
  // CET goes off first because WriteCr0 refuses a value without WP while CET is set. It comes back
  // last, when the new WP is in place; if Cr0 lacks WP, that last write is refused and CR4 stays
  // without CET.
  WriteCr4(Cr4 & ~sim::bits::Cr4Cet);
  WriteCr0(Cr0);
  if ((Cr4 & sim::bits::Cr4Cet) != 0) WriteCr4(Cr4);
  --cpu.oneFrameDepth;
}

void RunWithWriteProtectOff(void (*Body)(void *Context), void *Context) {
  Processor &cpu = Use();
  ShadowFrame frame(cpu);
  // Must be read before MaskInterrupts clears IF, or the end of the function could not tell
  // whether to unmask.
  const bool interrupts = cpu.InterruptsEnabled();
  MaskInterrupts();
  const UINT64 cr4 = cpu.cr4, cr0 = cpu.cr0;
  ++cpu.oneFrameDepth;
  // CET must be cleared before WP, and WP set again before CET; in the other order the processor
  // refuses the write and drops it.
  if ((cr4 & sim::bits::Cr4Cet) != 0) WriteCr4(cr4 & ~sim::bits::Cr4Cet);
  if ((cr0 & sim::bits::Cr0Wp) != 0) WriteCr0(cr0 & ~sim::bits::Cr0Wp);
  // Body runs at the depth the caller had, so CET changes made by its own primitives are judged as
  // usual.
  --cpu.oneFrameDepth;
  Body(Context);
  ++cpu.oneFrameDepth;
  // The bit is added to the current register, not the saved value, so changes Body made to other
  // bits survive.
  if ((cr0 & sim::bits::Cr0Wp) != 0) WriteCr0(cpu.cr0 | sim::bits::Cr0Wp);
  if ((cr4 & sim::bits::Cr4Cet) != 0) WriteCr4(cpu.cr4 | sim::bits::Cr4Cet);
  --cpu.oneFrameDepth;
  // Comes last: unmasking while WP is still clear would be counted in
  // writeProtectOffWithInterruptsOn.
  if (interrupts) UnmaskInterrupts();
}

UINT64 ReadDebugRegister(UINT32 Index) { return Use().dr[Index & 7]; }

void WriteDebugRegister(UINT32 Index, UINT64 Value) {
  Processor &cpu = Use();
  // The index wraps to the array's eight entries (9 selects dr[1]), while the event keeps the
  // index as passed.
  cpu.dr[Index & 7] = Value;
  cpu.log.Record(ev::WriteDr(Index, Value));
}

void SaveGdtr(DESCRIPTOR_TABLE_REGISTER *Gdtr) {
  Processor &cpu = Use();
  Gdtr->Limit = cpu.gdtr.limit;
  Gdtr->Base = cpu.gdtr.base;
}

void LoadGdtr(const DESCRIPTOR_TABLE_REGISTER *Gdtr) {
  Processor &cpu = Use();
  cpu.gdtr = {Gdtr->Base, Gdtr->Limit};
  cpu.log.Record(ev::Lgdt(Gdtr->Base, Gdtr->Limit));
}

void SaveIdtr(DESCRIPTOR_TABLE_REGISTER *Idtr) {
  Processor &cpu = Use();
  Idtr->Limit = cpu.idtr.limit;
  Idtr->Base = cpu.idtr.base;
}

void LoadIdtr(const DESCRIPTOR_TABLE_REGISTER *Idtr) {
  // The real routine masks interrupts around LIDT and restores RFLAGS; IF is unchanged after.
  Processor &cpu = Use();
  // IF is not touched here, so no Cli or Sti event is logged and no wait point is passed.
  cpu.idtr = {Idtr->Base, Idtr->Limit};
  cpu.log.Record(ev::Lidt(Idtr->Base, Idtr->Limit));
}

UINT16 SaveTr() { return Use().tr; }

void LoadTr(UINT16 Selector) {
  Processor &cpu = Use();
  cpu.tr = Selector;
  cpu.log.Record(ev::Ltr(Selector));
}

UINT16 ReadCs() { return Use().cs; }
UINT16 ReadDs() { return Use().ds; }

void ReloadCs(UINT16 Selector) {
  Processor &cpu = Use();
  cpu.cs = Selector;
  cpu.log.Record(ev::ReloadCs(Selector));
}

void LoadDataSegments(UINT16 Selector) {
  Processor &cpu = Use();
  cpu.ss = cpu.ds = cpu.es = cpu.fs = cpu.gs = Selector;
  cpu.log.Record(ev::LoadDataSegments(Selector));
}

void MaskInterrupts() {
  Processor &cpu = CurrentOrDie();
  // CLI is a wait point, hence CurrentOrDie instead of Use(), which would mark the AP busy. The
  // call may not return on an AP; IF and the log are then still unchanged.
  MpSystem::WaitPoint(cpu, MpSystem::Wait::Cli);
  cpu.rflags &= ~sim::bits::RflagsIf;
  cpu.log.Record(ev::Cli());
}

void UnmaskInterrupts() {
  Processor &cpu = Use();
  cpu.rflags |= sim::bits::RflagsIf;
  if (PagingWithoutWriteProtect(cpu)) ++cpu.writeProtectOffWithInterruptsOn;
  cpu.log.Record(ev::Sti());
  // The hook runs last, so it finds IF set and the Sti event logged.
  if (cpu.onInterruptsEnabled) cpu.onInterruptsEnabled(cpu);
}

UINT64 ReadRflags() { return Use().rflags; }

void HaltProcessor() {
  Processor &cpu = CurrentOrDie();
  // Counting and logging come before the wait point because an AP does not come back from it: an
  // INIT restarts its thread elsewhere.
  ++cpu.haltCount;
  if (!cpu.InterruptsEnabled()) ++cpu.haltsWithInterruptsMasked;
  cpu.log.Record(ev::Hlt());
  MpSystem::WaitPoint(cpu, MpSystem::Wait::Halt); // on an AP: until INIT
  if (cpu.onHalt) {
    cpu.halted = true;
    cpu.onHalt(cpu);
    cpu.halted = false;
  }
}

void SpinPause() {
  Processor &cpu = CurrentOrDie();
  // The wait point comes first, so a PAUSE at which an AP is abandoned is not counted.
  MpSystem::WaitPoint(cpu, MpSystem::Wait::Pause);
  ++cpu.pauseCount;
  // Must precede Advance, with the same number of ticks, so that the APs are dealt with before the
  // time moves.
  BeforeClock(cpu, cpu.ticksPerPause);
  cpu.machine().clock.Advance(cpu.ticksPerPause);
  if (cpu.onPause) cpu.onPause(cpu);
}

void MonitorAddress(UINT64 Address, UINT32 Extensions, UINT32 Hints) {
  Processor &cpu = CurrentOrDie();
  // Runs before the line is armed, so a hook can change the monitored memory ahead of the MONITOR.
  if (cpu.onMonitor) cpu.onMonitor(cpu);
  MpSystem::SharedStep(false); // the line is read as it is armed
  MpSystem::NoteMonitor(Address);
  cpu.monitorAddress = Address;
  cpu.monitorExtensions = Extensions;
  cpu.monitorHints = Hints;
  cpu.monitorArmed = true;
  cpu.log.Record(ev::Monitor(cpu.monitorAddress, Extensions, Hints));
}

void WaitOnMonitor(UINT32 Hints, UINT32 Extensions) {
  Processor &cpu = CurrentOrDie();
  // The parameters are Hints, then Extensions, the reverse of MonitorAddress; both are UINT32, so
  // a swap compiles silently.
  ++cpu.mwaitCount;
  cpu.lastMwaitHints = Hints;
  cpu.lastMwaitExtensions = Extensions;
  cpu.log.Record(ev::Mwait(Hints, Extensions));
  MpSystem::WaitPoint(cpu, MpSystem::Wait::Mwait);
  if (cpu.onMwait) cpu.onMwait(cpu);
  // Disarmed after the hook, which can therefore still see whether a MONITOR preceded this MWAIT.
  cpu.monitorArmed = false;
}

void WriteBackInvalidateCaches() { Use().log.Record(ev::Wbinvd()); }
void InvalidateCaches() { Use().log.Record(ev::Invd()); }

void DisableCaches() {
  Processor &cpu = Use();
  // Caching goes off before the write-back, so the flush is not followed by new fills. From the
  // reset value 0x80010033 this writes 0xC0010033. EnableCaches flushes first and then clears both
  // bits.
  WriteCr0((cpu.cr0 | sim::bits::Cr0Cd) & ~sim::bits::Cr0Nw);
  WriteBackInvalidateCaches();
}

void EnableCaches() {
  Processor &cpu = Use();
  WriteBackInvalidateCaches();
  WriteCr0(cpu.cr0 & ~(sim::bits::Cr0Cd | sim::bits::Cr0Nw));
}

UINT64 ReadTsc() {
  Processor &cpu = Use();
  BeforeClock(cpu, cpu.ticksPerRdtsc);
  ++cpu.bareTscReads;
  // Advance gives the time before the step: with the clock at 500 and one tick per read, this
  // returns 500 and leaves 501.
  return cpu.machine().clock.Advance(cpu.ticksPerRdtsc);
}

UINT64 ReadTscOrdered() {
  Processor &cpu = Use();
  BeforeClock(cpu, cpu.ticksPerRdtsc);
  ++cpu.orderedTscReads;
  return cpu.machine().clock.Advance(cpu.ticksPerRdtsc);
}

UINT8 PortIn8(UINT16 Port) {
  Processor &cpu = Use();
  UINT8 value = cpu.machine().ports.In8(Port);
  // The event carries the value, so it can only be logged after the read, and only when the log
  // records reads.
  if (cpu.log.RecordReads()) cpu.log.Record({sim::Op::PortIn, Port, value});
  return value;
}

void PortOut8(UINT16 Port, UINT8 Value) {
  Processor &cpu = Use();
  // Logged before the device sees the write, so events the device causes in this log come after
  // it.
  cpu.log.Record(ev::PortOut(Port, Value));
  cpu.machine().ports.Out8(Port, Value);
}

void StartFloatingPoint() {
  Processor &cpu = Use();
  cpu.fpuStarted = true;
  cpu.x87ControlWord = 0x037F;
  // Set directly, so the log shows one StartFloatingPoint event and no WriteCr4.
  cpu.cr4 |= sim::bits::Cr4Osfxsr;
  cpu.mxcsr = 0x1F80;
  cpu.log.Record(ev::StartFloatingPoint());
}

UINT32 ReadMmio32(UINT64 Address) {
  Processor &cpu = Use();
  cpu.mmioReadCount.fetch_add(1, std::memory_order_relaxed);
  UINT32 value = cpu.machine().mmio.Read32(Address);
  if (cpu.log.RecordReads()) cpu.log.Record({sim::Op::MmioRead, Address, value});
  return value;
}

void WriteMmio32(UINT64 Address, UINT32 Value) {
  Processor &cpu = Use();
  cpu.log.Record(ev::MmioWrite(Address, Value));
  cpu.machine().mmio.Write32(Address, Value);
}

UINT64 TrustDomainCall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4, UINT64 *Output) {
  Processor &cpu = Use();
  sim::TdCallRecord call{SubFunction, Arg1, Arg2, Arg3, Arg4};
  // Recorded before the responder runs, so a responder that looks at tdCalls finds the current
  // call as the last entry.
  cpu.tdCalls.push_back(call);
  cpu.log.Record(ev::TdCall(SubFunction, Arg1));
  sim::TdCallResult result = cpu.tdCallResponder ? cpu.tdCallResponder(call) : sim::TdCallResult{};
  // A TDCALL failure hides the VMM status. Output is written only when both are zero: with
  // tdcallStatus 0, vmmStatus 5 and output 7, the function returns 5 and leaves *Output alone.
  if (result.tdcallStatus != 0) return result.tdcallStatus;
  if (result.vmmStatus == 0 && Output != nullptr) *Output = result.output;
  return result.vmmStatus;
}
