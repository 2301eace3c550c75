// An EFI_MP_SERVICES_PROTOCOL whose blocking StartupAllAPs runs the procedure on each AP's
// simulated processor in turn (or answers as told without running it), recording each call.
#pragma once

#include <vector>

#include "mtrr/mtrr_registers.h"
#include "sim/sim.h"
#include "uefi/uefi.h"

namespace {

// StartupAllAPs runs the procedure on each AP's simulated processor in turn, or returns
// `answer` without running it.
struct FakeMpServices {
  EFI_MP_SERVICES_PROTOCOL protocol;
  sim::Machine *machine;
  EFI_STATUS answer;
  struct Call {
    EFI_AP_PROCEDURE procedure;
    BOOLEAN singleThread;
    EFI_EVENT waitEvent;
    UINTN timeout;
    VOID *argument;
    UINTN **failedCpuList;
  };
  std::vector<Call> calls;
  // The snapshot each WriteAllMtrrs broadcast carried, as the APs were to read it.
  std::vector<MTRR_SNAPSHOT> snapshots;

  static EFI_STATUS EFIAPI StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                         BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN Timeout, VOID *Argument,
                                         UINTN **FailedCpuList) {
    FakeMpServices *self = reinterpret_cast<FakeMpServices *>(This);
    self->calls.push_back({Procedure, SingleThread, WaitEvent, Timeout, Argument, FailedCpuList});
    if (Procedure == &WriteAllMtrrs) self->snapshots.push_back(*static_cast<const MTRR_SNAPSHOT *>(Argument));
    if (self->answer != EFI_SUCCESS) return self->answer;
    for (uint32_t i = 1; i < self->machine->ProcessorCount(); ++i) {
      sim::CurrentProcessorScope scope(self->machine->Cpu(i));
      Procedure(Argument);
    }
    return EFI_SUCCESS;
  }
};

} // namespace
