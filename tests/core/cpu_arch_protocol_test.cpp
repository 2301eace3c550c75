// The members of EFI_CPU_ARCH_PROTOCOL other than SetMemoryAttributes.
#include "core/core_state.h"
#include "core/cpu_arch_protocol.h"
#include "platform/cpu.h"
#include "common/startup_fixture.h"
#include "support/timestamp_timer.h"

namespace {
// Drives the CPU architectural protocol through the interface the entry point installs on a
// simulated processor. The fixture runs the whole start-up first and then marks the processor's
// event log, so a test can compare just the instructions its own calls executed. Results are
// checked as returned statuses and also as driver state: the handler table, the cached timer
// period and the cached TSC frequency, which the base fixture resets between tests.
const EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
VOID EFIAPI HandlerA(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}
VOID EFIAPI HandlerB(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}
} // namespace

class CpuArch : public StartupFixture {
protected:
  void SetUp() override {
    StartupFixture::SetUp();
    // Must be installed before the entry point runs, because start-up decides there which gates to
    // take. Vector 2 stays with its earlier owner, so a later registration on it is refused.
    fw->InstallVectorHandoffTable({{2, EFI_VECTOR_HANDOFF_DO_NOT_HOOK, {}}});
    ProvideVectorStubs(); // handlers are accepted only for gates the driver took
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw->FindProtocol(CpuArchGuid));
    ASSERT_EQ(cpu, &CpuArchProtocol);
    // Taken last, so that whatever start-up logged lies before the mark and stays out of Since().
    mark = fw->Bsp().log.Mark();
  }
  std::vector<sim::Event> Since() const { return fw->Bsp().log.Since(mark); }

  EFI_CPU_ARCH_PROTOCOL *cpu = nullptr;
  size_t mark = 0;
};

struct FlushCase {
  uint32_t type;
  EFI_STATUS status;
  std::vector<sim::Event> events;
};

// The address range passed leaves no trace in the expected events: a supported type is one
// instruction for the whole cache. A refused type, including a value beyond the enumeration, must
// execute nothing.
TEST_F(CpuArch, FlushDataCacheByType) {
  const FlushCase cases[] = {
      {EfiCpuFlushTypeWriteBackInvalidate, EFI_SUCCESS, {sim::ev::Wbinvd()}},
      {EfiCpuFlushTypeWriteBack, EFI_UNSUPPORTED, {}},
      {EfiCpuFlushTypeInvalidate, EFI_SUCCESS, {sim::ev::Invd()}},
      {EfiCpuMaxFlushType, EFI_UNSUPPORTED, {}},
      {0xFFFFFFFF, EFI_UNSUPPORTED, {}},
  };
  for (const FlushCase &c : cases) {
    // The mark moves for each case; otherwise the events of earlier cases would be compared again.
    mark = fw->Bsp().log.Mark();
    EXPECT_EQ(cpu->FlushDataCache(cpu, 0x1000, 0x1000, static_cast<EFI_CPU_FLUSH_TYPE>(c.type)), c.status)
        << "type " << c.type;
    EXPECT_EQ(Since(), c.events) << "type " << c.type;
  }
}

TEST_F(CpuArch, InterruptStateIsWhatTheCallerLastAsked) {
  // Neither 0 nor 1, so the check below proves that the call wrote an answer.
  BOOLEAN state = 0xAA;
  ASSERT_EQ(cpu->GetInterruptState(cpu, &state), EFI_SUCCESS);
  EXPECT_EQ(state, 0) << "start-up masks interrupts but the cache starts disabled";

  EXPECT_EQ(cpu->EnableInterrupt(cpu), EFI_SUCCESS);
  EXPECT_TRUE(fw->Bsp().InterruptsEnabled());
  // The state still reads 1 afterwards: the protocol answers from its own record, not from the
  // processor's interrupt flag.
  MaskInterrupts(); // masked elsewhere, behind the protocol's back
  ASSERT_EQ(cpu->GetInterruptState(cpu, &state), EFI_SUCCESS);
  EXPECT_EQ(state, 1);

  EXPECT_EQ(cpu->DisableInterrupt(cpu), EFI_SUCCESS);
  ASSERT_EQ(cpu->GetInterruptState(cpu, &state), EFI_SUCCESS);
  EXPECT_EQ(state, 0);
  // The first Cli is the direct masking above, the second is DisableInterrupt; reading the state
  // adds no event.
  EXPECT_EQ(Since(), (std::vector<sim::Event>{sim::ev::Sti(), sim::ev::Cli(), sim::ev::Cli()}));
  EXPECT_EQ(cpu->GetInterruptState(cpu, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CpuArch, InitIsUnsupported) {
  EXPECT_EQ(cpu->Init(cpu, EfiCpuInit), EFI_UNSUPPORTED);
  EXPECT_TRUE(Since().empty());
}

TEST_F(CpuArch, RegisterInterruptHandlerStatuses) {
  struct Step {
    EFI_EXCEPTION_TYPE vector;
    EFI_CPU_INTERRUPT_HANDLER handler;
    EFI_STATUS status;
  };
  // The steps share one handler table, so their order matters. Vector 0x40 goes from empty to
  // HandlerA, refuses HandlerB while occupied, is emptied by a null handler, refuses a second
  // removal, and ends with HandlerB.
  const Step steps[] = {
      {-1, HandlerA, EFI_UNSUPPORTED},
      {256, HandlerA, EFI_UNSUPPORTED},
      {2, HandlerA, EFI_UNSUPPORTED}, // kept by the earlier phase
      {0x40, nullptr, EFI_INVALID_PARAMETER},
      {0x40, HandlerA, EFI_SUCCESS},
      {0x40, HandlerB, EFI_ALREADY_STARTED},
      {0x40, nullptr, EFI_SUCCESS},
      {0x40, nullptr, EFI_INVALID_PARAMETER},
      {0x40, HandlerB, EFI_SUCCESS},
      {255, HandlerA, EFI_SUCCESS},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, s.vector, s.handler), s.status) << "vector " << s.vector;
  }
  EXPECT_EQ(ExceptionState.Handlers[0x40], HandlerB);
  EXPECT_EQ(ExceptionState.Handlers[255], HandlerA);
  EXPECT_EQ(ExceptionState.Handlers[2], nullptr);
}

TEST_F(CpuArch, GetTimerValueRejectsBadArgumentsWritingNothing) {
  UINT64 value = 0x1111, period = 0x2222;
  EXPECT_EQ(cpu->GetTimerValue(cpu, 1, &value, &period), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu->GetTimerValue(cpu, 0, nullptr, &period), EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0x1111u);
  EXPECT_EQ(period, 0x2222u);
  // Still 0, so the arguments are rejected before a period is worked out.
  EXPECT_EQ(Core.TimerPeriodCache, 0u);
}

TEST_F(CpuArch, GetTimerValueWithoutPeriodDoesNotMeasure) {
  UINT64 first = 0, second = 0;
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &first, nullptr), EFI_SUCCESS);
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &second, nullptr), EFI_SUCCESS);
  EXPECT_GT(second, first);
  EXPECT_EQ(Core.TimerPeriodCache, 0u);
  EXPECT_EQ(TscFrequencyCache, 0u) << "no frequency was asked for";
}

TEST_F(CpuArch, TimerPeriodIsFemtosecondsPerTickOfTheKnownFrequency) {
  // One second is 10^15 fs, and 10^15 / 2 400 000 000 = 416 666.67, which is cut to 416 666.
  TscFrequencyCache = 2400000000; // 2.4 GHz: 416 666 fs per tick
  UINT64 value = 0, period = 0;
  const uint64_t pausesBefore = fw->Bsp().pauseCount;
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &value, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 416666u);
  EXPECT_EQ(Core.TimerPeriodCache, 416666u);
  // No stall: a late end of a timed window would only shorten the period.
  EXPECT_EQ(fw->Bsp().pauseCount, pausesBefore);
  TscFrequencyCache = 1000000000; // a later change of frequency does not move the cached period
  UINT64 again = 0;
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &value, &again), EFI_SUCCESS);
  EXPECT_EQ(again, 416666u);
}

TEST_F(CpuArch, WithoutAnyFrequencyThePeriodIsTimedOverAStall) {
  // No CPUID frequency leaves and nothing answering on the PIT ports: the frequency is 0.
  ASSERT_EQ(TimestampFrequency(), 0u);
  fw->Bsp().ticksPerRdtsc = 10;
  UINT64 value = 0, period = 0;
  ASSERT_EQ(cpu->GetTimerValue(cpu, 0, &value, &period), EFI_SUCCESS);
  EXPECT_GT(period, 0u);
  // The two reads are at least 10 ticks apart, so a window of 10^11 fs (100 µs) gives at most
  // 10^10 fs per tick.
  EXPECT_LE(period, 100000000000ull / 10) << "t1 - t0 spans at least one RDTSC step";
}
