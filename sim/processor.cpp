/*
 * Holds the per-thread pointer through which the processor primitives find their simulated
 * processor, and puts a processor into its reset state. The pointer starts null on every new
 * thread, so a thread has to select a processor before its first primitive. The constructor relies
 * on ResetRegisters to give the plain register and counter fields their first values.
 */
#include "sim/processor.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
thread_local Processor *t_current = nullptr;
}

Processor *Current() { return t_current; }
void SetCurrent(Processor *processor) { t_current = processor; }

Processor &CurrentOrDie() {
  if (t_current == nullptr) {
    std::fprintf(stderr, "sim: processor primitive called on a thread with no current simulated processor "
                         "(create a sim::Machine or use sim::CurrentProcessorScope)\n");
    std::abort();
  }
  return *t_current;
}

Processor::Processor(Machine &machine, uint32_t index) : machine_(&machine), index_(index) { ResetRegisters(); }

// The hooks, the TDCALL responder and both tick costs are left alone, so what a test configured
// still holds after a reset.
void Processor::ResetRegisters() {
  cr0 = reset::Cr0;
  cr2 = 0;
  cr3 = 0;
  cr4 = reset::Cr4;
  cr8 = 0;
  for (uint64_t &d : dr) d = 0;
  dr[6] = reset::Dr6;
  dr[7] = reset::Dr7;
  gdtr = {};
  idtr = {};
  tr = ldtr = 0;
  cs = reset::Cs;
  ds = es = fs = gs = ss = reset::DataSelector;
  rflags = reset::Rflags;
  fpuStarted = false;
  x87ControlWord = 0x0040; // FNINIT would give 0x037F; the value before set-up is arbitrary
  mxcsr = 0;
  halted = false;
  haltCount = haltsWithInterruptsMasked = pauseCount = 0;
  monitorAddress = 0;
  monitorExtensions = monitorHints = 0;
  monitorArmed = false;
  mwaitCount = 0;
  cpuidCount = msrReadCount = mmioReadCount = 0;
  lastMwaitHints = lastMwaitExtensions = 0;
  controlRegisterFaults = 0;
  globalFlushes = globalFlushesWithInterruptsOn = 0;
  writeProtectOffWithInterruptsOn = 0;
  tdCalls.clear();
  log.Clear();
}

} // namespace sim
