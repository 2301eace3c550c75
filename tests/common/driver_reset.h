// Puts the driver's static state back to what it is when the image has just been loaded, so
// every test starts from a fresh load whatever ran before it in the same process.
#pragma once

#include <cstring>

#include "core/core_state.h"
#include "exceptions/dispatch.h"
#include "exceptions/exception_state.h"
#include "mp/mp_control.h"
#include "mp/hold_back.h"
#include "mp/parking.h"
#include "paging/paging_snapshot.h"
#include "platform/firmware.h"
#include "support/apic_ipi.h"
#include "support/serial_port.h"
#include "support/timestamp_timer.h"
#include "support/tsc_frequency.h"

// Records for tests that dispatch without running the start-up sequence (which allocates its own).
inline VECTOR_HOOK_RECORD TestHookRecords[VectorLimit];

inline void ResetDriverState() {
  Core = CORE_STATE{};
  ExceptionState.HookRecords = TestHookRecords;
  VectorGatesTaken = false;
  std::memset(ExceptionState.HookRecords, 0, VectorLimit * sizeof(VECTOR_HOOK_RECORD));
  std::memset(ExceptionState.Handlers, 0, VectorLimit * sizeof(EFI_CPU_INTERRUPT_HANDLER));
  ExceptionState.VectorCount = VectorLimit;
  ExceptionState.DumpLock = 0;
  ExceptionState.HookLockUsers = 0;
  RegisteredHandlersRunning = 0;
  VectorStubs = VECTOR_STUB_LAYOUT{0, VectorStubSize, 0};
  PagingState = PAGING_STATE{};
  MpControl = nullptr;
  CallerCheck = CALLER_CHECK_STATE{};
  Parking = PARKING_STATE{};
  HoldBack = HOLD_BACK_STATE{};
  LapicForgetIpiSender();
  Firmware = FIRMWARE_TABLES{};
  TscFrequencyCache = 0;
  EarlyPit = EARLY_PIT_TIMING{};
  SerialPortUsable = TRUE;
}
