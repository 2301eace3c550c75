// Shared by the exception scenarios: the CPU architectural protocol the entry installed, and
// handler registration that records a failure as a check.
#pragma once

#include "scenario.h"

namespace tb {

inline EFI_CPU_ARCH_PROTOCOL *CpuArchOrFail() {
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  Check(Driver.EntryStatus == EFI_SUCCESS && cpu != nullptr, "cpu-arch-installed", "entry 0x%lx, protocol %p",
        Driver.EntryStatus, cpu);
  return cpu;
}

inline bool Register(EFI_CPU_ARCH_PROTOCOL *cpu, UINT64 vector, EFI_CPU_INTERRUPT_HANDLER handler) {
  EFI_STATUS s = cpu->RegisterInterruptHandler(cpu, static_cast<EFI_EXCEPTION_TYPE>(vector), handler);
  if (s == EFI_SUCCESS) return true;
  Fail("register-handler", "RegisterInterruptHandler(0x%lx) returned 0x%lx (%s)", vector, s, StatusName(s));
  return false;
}

} // namespace tb
