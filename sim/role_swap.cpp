// The host stand-in of SwapRoles (driver/mp/role_swap.S). Two host threads cannot exchange their
// stacks, so they exchange the simulated processors they stand for instead: the thread that
// called on the old BSP goes on as the new BSP's processor and the other one as the old BSP's,
// which is what each side of the driver sees after the real exchange. The State bytes meet as
// the hand-written code's do. Only INIT cannot follow the exchange (the simulator delivers it by
// thread), so a test must not restart either processor afterwards.
#include <utility>

#include "mp/role_swap.h"
#include "platform/cpu.h"
#include "platform/shared_memory.h"
#include "sim/mp_system.h"
#include "sim/processor.h"

extern "C" void EFIAPI SwapRoles(ROLE_SWAP_RECORD *Mine, ROLE_SWAP_RECORD *Other) {
  sim::Processor *mine = sim::Current();
  AtomicStore(&Mine->StackPointer, reinterpret_cast<UINT64>(mine));
  AtomicStore(&Mine->State, static_cast<UINT8>(SWAP_SAVED));
  while (AtomicLoad(&Other->State) != SWAP_SAVED) SpinPause();
  auto *theirs = reinterpret_cast<sim::Processor *>(AtomicLoad(&Other->StackPointer));
  AtomicStore(&Other->State, static_cast<UINT8>(SWAP_LOADED));
  while (AtomicLoad(&Mine->State) != SWAP_LOADED) SpinPause();
  // The clock moves with the BSP's thread, not with the APs' (MpSystem): what a PAUSE and an
  // RDTSC cost belongs to the thread, so it goes with the exchange. The BSP's side swaps both.
  if (!sim::MpSystem::OnApThread()) {
    std::swap(mine->ticksPerPause, theirs->ticksPerPause);
    std::swap(mine->ticksPerRdtsc, theirs->ticksPerRdtsc);
  }
  sim::SetCurrent(theirs);
}
