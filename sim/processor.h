// One simulated x86-64 processor: its architectural registers, CPUID table, MSR file, event
// log, wait counters and hooks. The processor primitives of platform/cpu.h act on the
// processor that is current on the calling thread (sim::Current()); a test thread, or a host
// thread standing for an AP, selects one with CurrentProcessorScope.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/cpuid_table.h"
#include "sim/event_log.h"
#include "sim/msr_file.h"

namespace sim {

class Machine;

struct TableRegister {
  uint64_t base = 0;
  uint16_t limit = 0;
  friend bool operator==(const TableRegister &, const TableRegister &) = default;
};

// One TDCALL made by the processor, and the answer a test configures for it.
struct TdCallRecord {
  uint64_t subFunction, arg1, arg2, arg3, arg4;
  friend bool operator==(const TdCallRecord &, const TdCallRecord &) = default;
};
struct TdCallResult {
  uint64_t tdcallStatus = 0; // RAX after TDCALL
  uint64_t vmmStatus = 0;    // R10
  uint64_t output = 0;       // R11
};

// Reset values: a processor in long mode as a DXE-phase driver finds it.
namespace reset {
constexpr uint64_t Cr0 = 0x80010033; // PG | WP | NE | ET | MP | PE
constexpr uint64_t Cr4 = 0x20;       // PAE
constexpr uint64_t Dr6 = 0xFFFF0FF0;
constexpr uint64_t Dr7 = 0x400;
constexpr uint64_t Rflags = 0x202; // IF set
constexpr uint16_t Cs = 0x18;      // the firmware's selectors, different from the driver's 0x38/0x30
constexpr uint16_t DataSelector = 0x10;
} // namespace reset

namespace bits {
constexpr uint64_t Cr0Pe = 1ull << 0, Cr0Wp = 1ull << 16, Cr0Nw = 1ull << 29, Cr0Cd = 1ull << 30, Cr0Pg = 1ull << 31;
constexpr uint64_t Cr4Pae = 1ull << 5, Cr4Pge = 1ull << 7, Cr4Osfxsr = 1ull << 9, Cr4Cet = 1ull << 23;
constexpr uint32_t MsrSCet = 0x6A2; // IA32_S_CET: bit 0 SH_STK_EN, bit 2 ENDBR_EN
constexpr uint64_t SCetShadowStack = 1ull << 0;
constexpr uint64_t RflagsIf = 1ull << 9;
} // namespace bits

class Processor {
public:
  Processor(Machine &machine, uint32_t index);
  Processor(const Processor &) = delete;
  Processor &operator=(const Processor &) = delete;

  // Registers back to the reset values above; counters and log cleared. CPUID and MSRs kept.
  void ResetRegisters();

  Machine &machine() const { return *machine_; }
  uint32_t Index() const { return index_; } // 0 is the BSP of its machine

  CpuidTable cpuid;
  MsrFile msr;
  EventLog log;

  // Architectural state. Tests may set these directly (no event is logged); the primitives
  // update them and log.
  uint64_t cr0, cr2, cr3, cr4, cr8;
  uint64_t dr[8]; // DR0-DR3, DR6, DR7 used; 4 and 5 unused
  TableRegister gdtr, idtr;
  uint16_t tr, ldtr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint64_t rflags;
  bool InterruptsEnabled() const { return (rflags & bits::RflagsIf) != 0; }

  // Floating-point state set by StartFloatingPoint.
  bool fpuStarted;
  uint16_t x87ControlWord;
  uint32_t mxcsr;

  // Waiting.
  bool halted;        // true while the halt hook runs
  uint64_t haltCount; // HLT executed
  uint64_t haltsWithInterruptsMasked;
  uint64_t pauseCount;
  uint64_t monitorAddress; // the last MONITOR address (all 64 bits)
  uint32_t monitorExtensions, monitorHints;
  bool monitorArmed; // MONITOR executed, no MWAIT since
  uint64_t mwaitCount;
  uint32_t lastMwaitHints, lastMwaitExtensions;

  // Instructions that leave a guest for its hypervisor, counted per processor (each counted
  // by its own thread, readable from any): CPUID, RDMSR (also one that faults) and 32-bit
  // MMIO reads (the xAPIC registers among them).
  std::atomic<uint64_t> cpuidCount{0}, msrReadCount{0}, mmioReadCount{0};

  // Time-stamp counter: RDTSC returns the machine clock, then advances it by ticksPerRdtsc;
  // PAUSE advances it by ticksPerPause.
  uint64_t ticksPerRdtsc = 1;
  // Counter reads by kind: bare RDTSC, and the fenced one ordered with its neighbours.
  uint64_t bareTscReads = 0;
  uint64_t orderedTscReads = 0;
  uint64_t ticksPerPause = 100;

  // Control-register rules the processor enforces: clearing CR0.WP while CR4.CET is set, or
  // setting CR4.CET while CR0.WP is clear, raises #GP; the write is dropped, counted and logged
  // (Op::ControlRegisterFault), and onControlRegisterFault (if set) is called.
  uint64_t controlRegisterFaults;
  // Supervisor shadow stacks (CR4.CET with IA32_S_CET bit 0): each primitive is a call and a
  // return of its own, so one that turns them on or off inside (a CR4.CET write) returns
  // differently from how it was called, and the shadow stack no longer matches the stack: a
  // later return raises #CP. Counted here; primitives that change CET and give it back within
  // their one frame are not.
  uint64_t shadowStackMismatches = 0;
  int oneFrameDepth = 0; // >0 inside such a primitive
  std::function<void(Processor &, uint32_t reg, uint64_t value)> onControlRegisterFault;
  // The translation-cache model: a CR3 write drops the non-global translations only; the global
  // ones go only when CR4.PGE changes (globalFlushes counts such writes). Counted apart: a global flush with interrupts enabled, and CR0.WP cleared or
  // interrupts enabled while paging runs with CR0.WP clear.
  uint64_t globalFlushes, globalFlushesWithInterruptsOn;
  uint64_t writeProtectOffWithInterruptsOn;

  // Hooks, all optional. They run on the processor's own thread.
  std::function<void(Processor &)> onHalt;  // after HLT is counted and logged (halted = true)
  std::function<void(Processor &)> onPause; // after PAUSE is counted and time advanced
  std::function<void(Processor &)> onMwait; // after MWAIT is counted and logged
  std::function<void(Processor &)> onMonitor; // at MONITOR, before the line is armed
  std::function<void(Processor &)> onInterruptsEnabled; // after STI (e.g. deliver a pending interrupt)

  // TDCALL: every call is recorded; the responder (default: all zero, i.e. success) answers.
  std::vector<TdCallRecord> tdCalls;
  std::function<TdCallResult(const TdCallRecord &)> tdCallResponder;

private:
  Machine *machine_;
  uint32_t index_;
};

// The processor the primitives act on for the calling thread (null when none).
Processor *Current();
void SetCurrent(Processor *processor);
// Current(), aborting with a message when no processor is selected on this thread.
Processor &CurrentOrDie();

// Makes a processor current for a scope and restores the previous one.
class CurrentProcessorScope {
public:
  explicit CurrentProcessorScope(Processor &processor) : previous_(Current()) { SetCurrent(&processor); }
  ~CurrentProcessorScope() { SetCurrent(previous_); }
  CurrentProcessorScope(const CurrentProcessorScope &) = delete;
  CurrentProcessorScope &operator=(const CurrentProcessorScope &) = delete;

private:
  Processor *previous_;
};

} // namespace sim
