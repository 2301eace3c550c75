// Hook-after ownership across processors: only the processor that took a record's first pass
// may take the second, whatever APIC ID an earlier round left in the record. Two host threads
// stand for two processors taking the same hook-after vector.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/driver_reset.h"
#include "exceptions/dispatch.h"
#include "sim/devices/local_apic.h"
#include "sim/sim.h"

namespace {

constexpr uint32_t ApicA = 0x2A, ApicB = 0x07;
constexpr uint64_t Vector = 14;
constexpr uint64_t PreviousOwner = 0xFFFF800012345670;

struct PROCESSOR_GAVE_UP {};

std::atomic<int> HandlerCalls{0};
std::atomic<uint64_t> HandlerSawRip{0};
VOID EFIAPI CountingHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  HandlerSawRip = Context.SystemContextX64->Rip;
  ++HandlerCalls;
}

void Interrupted(VECTOR_ENTRY_FRAME &frame, uint64_t rip) {
  frame = {};
  frame.Context.Ss = 0x30;
  frame.Context.Rsp = 0x7FF0;
  frame.Context.Rflags = 0x246;
  frame.Context.Cs = 0x38;
  frame.Context.Rip = rip;
  frame.Context.ExceptionData = 0x2;
}

class HookAfterOwnership : public testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    HandlerCalls = 0;
    apic.SetApicId(0, ApicA);
    apic.SetApicId(1, ApicB);
    std::memset(ExceptionState.HookRecords, 0xFF, VectorLimit * sizeof(VECTOR_HOOK_RECORD));
    VECTOR_HOOK_RECORD &r = Record();
    r.HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_AFTER;
    r.HookLock = LockReleased;
    r.OwnerApicId = NoHookOwner;
    r.PreviousHandler = PreviousOwner;
    ExceptionState.Handlers[Vector] = CountingHandler;
  }
  void TearDown() override { ResetDriverState(); }
  VECTOR_HOOK_RECORD &Record() { return ExceptionState.HookRecords[Vector]; }

  sim::Machine machine{sim::MachineConfig{2, sim::CpuPreset::GenericIntel}};
  sim::LocalApicModel apic{machine};
};

TEST_F(HookAfterOwnership, AStaleOwnerDoesNotTakeAnotherProcessorsSecondPass) {
  VECTOR_HOOK_RECORD &r = Record();
  // A takes the first pass and is off in the previous owner's handler.
  VECTOR_ENTRY_FRAME a{};
  Interrupted(a, 0xA000);
  DispatchException(Vector, &a.Context);
  ASSERT_EQ(a.Context.Rip, reinterpret_cast<uint64_t>(r.ChainReturnStub));
  // B's APIC ID in the record, as an earlier round of B could have left it while A's first
  // pass was taking the lock.
  r.OwnerApicId = ApicB;

  // B takes the same vector meanwhile: it must wait for the lock, not resume A's frame.
  std::atomic<uint64_t> bPauses{0};
  std::atomic<bool> bDone{false};
  VECTOR_ENTRY_FRAME b{};
  Interrupted(b, 0xB000);
  machine.Cpu(1).onPause = [&](sim::Processor &) {
    if (++bPauses > 50'000'000) throw PROCESSOR_GAVE_UP{};
  };
  bool bGaveUp = false;
  std::thread processorB([&] {
    sim::CurrentProcessorScope scope(machine.Cpu(1));
    try {
      DispatchException(Vector, &b.Context);
    } catch (const PROCESSOR_GAVE_UP &) {
      bGaveUp = true;
    }
    bDone = true;
  });
  while (!bDone && bPauses < 1000) std::this_thread::yield();
  const bool bWaited = !bDone;
  const int callsWhileAInside = HandlerCalls;

  // A comes back through the chain-return stub: its own frame, then its handler.
  VECTOR_ENTRY_FRAME aBack{};
  aBack.Context.Rip = aBack.Context.Rsp = 0xBAD;
  DispatchException(Vector, &aBack.Context);
  processorB.join();
  machine.Cpu(1).onPause = nullptr;

  EXPECT_TRUE(bWaited) << "B went on while A held the record";
  EXPECT_EQ(callsWhileAInside, 0) << "a handler ran before A's previous owner returned";
  ASSERT_FALSE(bGaveUp) << "B never got the lock after A released it";
  EXPECT_EQ(aBack.Context.Rip, 0xA000u) << "A's second pass restores A's interrupted frame";
  EXPECT_EQ(HandlerCalls, 1);
  EXPECT_EQ(HandlerSawRip, 0xA000u);
  // B then took its own first pass.
  EXPECT_EQ(b.Context.Rip, reinterpret_cast<uint64_t>(r.ChainReturnStub));
  EXPECT_EQ(b.ChainTarget, PreviousOwner);
  EXPECT_EQ(r.SavedRip, 0xB000u);
  EXPECT_EQ(r.HookLock, HookLockHeldBy(ApicB));
  EXPECT_EQ(r.OwnerApicId, ApicB);
}

TEST_F(HookAfterOwnership, ARoundLeavesNoOwnerBehind) {
  VECTOR_HOOK_RECORD &r = Record();
  for (uint32_t processor : {0u, 1u, 0u}) {
    sim::CurrentProcessorScope scope(machine.Cpu(processor));
    VECTOR_ENTRY_FRAME first{};
    Interrupted(first, 0x1000 + processor);
    DispatchException(Vector, &first.Context);
    EXPECT_EQ(r.OwnerApicId, processor == 0 ? ApicA : ApicB);
    VECTOR_ENTRY_FRAME second{};
    DispatchException(Vector, &second.Context);
    EXPECT_EQ(second.Context.Rip, 0x1000u + processor);
    EXPECT_EQ(r.HookLock, LockReleased);
    EXPECT_EQ(r.OwnerApicId, NoHookOwner) << "processor " << processor;
  }
  EXPECT_EQ(HandlerCalls, 3);
}

} // namespace
