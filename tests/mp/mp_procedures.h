// AP procedures for the host MP tests: each records which processor ran it (WhoAmI) and in
// which order, and may be told to spin until its processor is reset.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "platform/cpu.h"
#include "sim/mp_system.h"
#include "uefi/uefi.h"

struct ProcedureLog {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  std::mutex lock;
  std::vector<UINTN> order;  // processor numbers, in the order the procedure started
  std::set<UINTN> spinners;  // these spin until reset
  std::atomic<uint32_t> runs{0};
  std::atomic<uint32_t> unknownCallers{0};

  std::vector<UINTN> Order() {
    std::lock_guard<std::mutex> guard(lock);
    return order;
  }
};

// Argument: a ProcedureLog.
inline VOID EFIAPI RecordAndMaybeSpin(VOID *Argument) {
  auto *log = static_cast<ProcedureLog *>(Argument);
  UINTN number = ~UINTN{0};
  if (log->mp->WhoAmI(log->mp, &number) != EFI_SUCCESS) log->unknownCallers.fetch_add(1);
  bool spin;
  {
    std::lock_guard<std::mutex> guard(log->lock);
    log->order.push_back(number);
    spin = log->spinners.count(number) != 0;
  }
  log->runs.fetch_add(1);
  if (spin) sim::SpinUntilReset();
}

inline VOID EFIAPI EmptyProcedure(VOID *) {}

// Argument: a std::atomic<bool>; returns once it is set (PAUSE between looks).
inline VOID EFIAPI WaitForRelease(VOID *Argument) {
  auto *release = static_cast<std::atomic<bool> *>(Argument);
  while (!release->load()) SpinPause();
}
