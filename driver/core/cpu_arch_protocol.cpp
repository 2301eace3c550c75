#include "core/cpu_arch_protocol.h"

#include "core/core_state.h"
#include "exceptions/vector_handlers.h"
#include "platform/cpu.h"
#include "support/timestamp_timer.h"

static EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length,
                                        EFI_CPU_FLUSH_TYPE FlushType) {
  // The processor has no instruction that flushes a range without invalidating it, so only
  // the two whole-hierarchy forms exist; Start and Length do not narrow them.
  switch (static_cast<UINT32>(FlushType)) {
    case EfiCpuFlushTypeWriteBackInvalidate:
      WriteBackInvalidateCaches();
      return EFI_SUCCESS;
    case EfiCpuFlushTypeInvalidate:
      InvalidateCaches();
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

static EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL *This) {
  UnmaskInterrupts();
  Core.InterruptStateCache = 1;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL *This) {
  MaskInterrupts();
  Core.InterruptStateCache = 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL *This, BOOLEAN *State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = Core.InterruptStateCache;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL *This, EFI_CPU_INIT_TYPE InitType) { return EFI_UNSUPPORTED; }

static EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL *This, EFI_EXCEPTION_TYPE InterruptType,
                                                  EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  return SetVectorHandler(InterruptType, InterruptHandler);
}

// 100 microseconds in femtoseconds.
static constexpr UINT64 MeasureWindowFs = 100000000000ULL;
static constexpr UINT64 MeasureWindowUs = 100;
static constexpr UINT64 FemtosecondsPerSecond = 1000000000000000ULL;

// Femtoseconds per time-stamp-counter tick. Timing a 100 us stall by the counter itself only
// measures how late the stall ended (a slow loop under an emulator makes the window twice as
// long), so the period comes straight from the counter's frequency; the stall measurement is
// the fallback when no frequency is known.
static UINT64 MeasureTimerPeriod() {
  const UINT64 frequency = TimestampFrequency();
  if (frequency != 0) return FemtosecondsPerSecond / frequency;
  const UINT64 t0 = ReadTsc();
  StallMicroseconds(MeasureWindowUs);
  const UINT64 t1 = ReadTsc();
  // The stall ends only after the counter has moved, so the divisor is at least 1.
  return MeasureWindowFs / (t1 - t0);
}

static EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL *This, UINT32 TimerIndex, UINT64 *TimerValue,
                                       UINT64 *TimerPeriod) {
  if (TimerValue == nullptr || TimerIndex != 0) return EFI_INVALID_PARAMETER;
  *TimerValue = ReadTsc();
  if (TimerPeriod == nullptr) return EFI_SUCCESS;
  if (Core.TimerPeriodCache == 0) Core.TimerPeriodCache = MeasureTimerPeriod();
  *TimerPeriod = Core.TimerPeriodCache;
  return EFI_SUCCESS;
}

EFI_CPU_ARCH_PROTOCOL CpuArchProtocol = {
    FlushDataCache, EnableInterrupt, DisableInterrupt, GetInterruptState, Init, RegisterInterruptHandler,
    GetTimerValue,  SetMemoryAttributes,
    1, // NumberOfTimers: the time-stamp counter
    4, // DmaBufferAlignment
};
