// A processor with a local APIC and the COM1 UART, the exception state as the start-up sequence
// leaves it (dump lock released, no hand-off entry naming any vector), and one saved frame to
// dispatch. The dispatcher's endless PAUSE loops are made observable: after a bounded number of
// PAUSEs the processor's PAUSE hook throws ProcessorSpinning out of them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/driver_reset.h"
#include "exceptions/dispatch.h"
#include "sim/devices/local_apic.h"
#include "sim/sim.h"

namespace fixture {

struct ProcessorSpinning {
  uint64_t pauses;
  bool interruptsEnabled;
};

// What the test handler saw.
struct HandlerCall {
  int count = 0;
  EFI_EXCEPTION_TYPE vector = -1;
  EFI_SYSTEM_CONTEXT_X64 *context = nullptr;
  EFI_SYSTEM_CONTEXT_X64 seen{}; // a copy taken during the call
};
inline HandlerCall LastCall;

inline VOID EFIAPI RecordingHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  ++LastCall.count;
  LastCall.vector = Vector;
  LastCall.context = Context.SystemContextX64;
  LastCall.seen = *Context.SystemContextX64;
}

class Dispatch : public testing::Test {
protected:
  static constexpr uint32_t OwnApicId = 0x2A;
  static constexpr uint64_t SpinLimit = 1000;

  void SetUp() override {
    ResetDriverState();
    LastCall = HandlerCall{};
    apic.SetApicId(0, OwnApicId);
    ExceptionState.DumpLock = LockReleased;
    std::memset(ExceptionState.HookRecords, 0xFF, VectorLimit * sizeof(VECTOR_HOOK_RECORD));
    std::memset(&frame, 0, sizeof(frame));
    cpu().onPause = [this](sim::Processor &p) {
      if (onPause) onPause(p.pauseCount);
      if (p.pauseCount >= SpinLimit) throw ProcessorSpinning{p.pauseCount, p.InterruptsEnabled()};
    };
  }
  void TearDown() override {
    cpu().onPause = nullptr;
    ResetDriverState();
  }

  sim::Processor &cpu() { return machine.Bsp(); }
  VECTOR_HOOK_RECORD &Record(uint64_t vector) { return ExceptionState.HookRecords[vector]; }
  EFI_SYSTEM_CONTEXT_X64 &Context() { return frame.Context; }

  // Dispatches the frame; true when the processor ended in an endless PAUSE loop.
  bool DispatchSpins(uint64_t vector) {
    try {
      DispatchException(vector, &frame.Context);
    } catch (const ProcessorSpinning &s) {
      spunWithInterrupts = s.interruptsEnabled;
      return true;
    }
    return false;
  }

  std::string Uart() const { return machine.uart.Transmitted(); }

  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::GenericIntel}};
  sim::LocalApicModel apic{machine};
  VECTOR_ENTRY_FRAME frame{};
  bool spunWithInterrupts = true;
  std::function<void(uint64_t pauses)> onPause; // called on every PAUSE, before the spin check
};

} // namespace fixture
