// The simulator's application processors: INIT and start-up IPIs through the simulated ICR,
// the trampoline's long-mode behaviour (numbers, stack slots, self-test words, the table walk,
// holding back), INIT at wait points, arrivals, and the clock that waits for busy APs. The
// launch block here is filled by the test, and the entry is a test routine, not the driver's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <mutex>

#include "mp/launch_block.h"
#include "mp/mp_control.h"
#include "mp/trampoline.h"
#include "platform/cpu.h"
#include "sim/mp_system.h"
#include "sim/sim.h"
#include "support/apic_ipi.h"
#include "support/timestamp_timer.h"

namespace {

// What the test entry saw on each processor.
struct Arrived {
  uint64_t number;
  uint32_t selfTest;
  uint64_t cr3;
  bool fpu;
};
std::mutex g_lock;
std::map<uint32_t, Arrived> g_arrived; // by processor index
std::atomic<uint32_t> g_checkIns{0};
enum class Then { Spin, Halt, Return };
std::atomic<Then> g_then{Then::Halt};

extern "C" void EFIAPI TestEntry(LAUNCH_BLOCK *launch, UINT64 number) {
  sim::Processor &cpu = sim::CurrentOrDie();
  uint64_t top = launch->Phase == LAUNCH_PHASE_COUNTING
                     ? launch->StackBase + (number + 1) * launch->StackSize
                     : reinterpret_cast<const PROCESSOR_ENTRY *>(launch->ProcessorTableAddress)[number].StackTop;
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const void *>(top - 16), 4);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_arrived[cpu.Index()] = {number, word, cpu.cr3, cpu.fpuStarted};
  }
  g_checkIns.fetch_add(1);
  switch (g_then.load()) {
  case Then::Spin:
    sim::SpinUntilReset();
  case Then::Halt:
    for (;;) {
      MaskInterrupts();
      HaltProcessor();
    }
  case Then::Return:
    return;
  }
}

constexpr uint64_t Gdt[] = {0, 0x00CF92000000FFFF, 0x00CF9F000000FFFF, 0, 0, 0, 0x00CF92000000FFFF, 0x00AF9A000000FFFF};

class MpSystemTest : public ::testing::Test {
protected:
  void Build(const std::vector<uint32_t> &apicIds) {
    if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
    g_arrived.clear();
    g_checkIns = 0;
    g_then = Then::Halt;
    TscFrequencyCache = sim::Clock::DefaultFrequencyHz;
    sim::MachineConfig config;
    config.preset = sim::CpuPreset::GenericIntel;
    config.processors = static_cast<uint32_t>(apicIds.size());
    machine = std::make_unique<sim::Machine>(config);
    apic = std::make_unique<sim::LocalApicModel>(*machine);
    for (uint32_t i = 0; i < apicIds.size(); ++i) sim::SetProcessorIdentity(machine->Cpu(i), *apic, apicIds[i], i == 0);
    mp = std::make_unique<sim::MpSystem>(*machine, *apic);

    sim::PhysicalMemory &memory = sim::PhysicalMemory::Instance();
    low = memory.AllocateBelow(0x9FFFF, 1);
    high = memory.AllocateBelow(0xFFFFFFFF, 1);
    gdt = memory.AllocateBelow(0xFFFFFFFF, 1);
    stacks = memory.AllocateBelow(0xFFFFFFFF, StackPages);
    table = memory.AllocateBelow(0xFFFFFFFF, 1);
    map = memory.AllocateBelow(0xFFFFFFFF, MapPages);
    ASSERT_TRUE(low && high && gdt && stacks && table && map);
    // The switch page table: 4 GiB identity-mapped with 2 MiB pages (directories, pointers, PML4).
    std::memset(reinterpret_cast<void *>(map), 0, MapPages * 0x1000);
    auto *entries = reinterpret_cast<uint64_t *>(map);
    for (uint64_t i = 0; i < 4 * 512; ++i) entries[i] = (i << 21) | 0x83;
    for (uint64_t d = 0; d < 4; ++d) entries[4 * 512 + d] = (map + d * 0x1000) | 3;
    entries[5 * 512] = (map + 4 * 0x1000) | 3;
    std::memcpy(reinterpret_cast<void *>(gdt), Gdt, sizeof Gdt);
    std::memcpy(reinterpret_cast<void *>(low), ApTrampoline, TRAMPOLINE_PROTECTED_ENTRY);
    std::memcpy(reinterpret_cast<void *>(high), ApTrampoline + TRAMPOLINE_PROTECTED_ENTRY,
                TRAMPOLINE_SIZE - TRAMPOLINE_PROTECTED_ENTRY);
    LAUNCH_BLOCK &b = Launch();
    std::memset(&b, 0, sizeof b);
    b.StackBase = stacks;
    b.StackSize = 0x8000;
    b.EntryAddress = reinterpret_cast<UINT64>(&TestEntry);
    b.Gdtr = {sizeof Gdt - 1, gdt};
    b.LowPageAddress = low;
    b.LongEntryOffset = TRAMPOLINE_LONG_ENTRY;
    b.CodeSelector = 0x38;
    b.DataSelector = 0x30;
    b.NxEnable = 1;
    b.Cr3 = 0x1234000;
    b.Phase = LAUNCH_PHASE_COUNTING;
    b.ProcessorTableAddress = table;
    b.FpuStartAddress = reinterpret_cast<UINT64>(&StartFloatingPoint);
    b.ProtectedEntry = {static_cast<UINT32>(high), 0x10};
    b.LongEntry = {static_cast<UINT32>(high + TRAMPOLINE_LONG_ENTRY - TRAMPOLINE_PROTECTED_ENTRY), 0x38};
    b.SwitchGdtr = {sizeof Gdt - 1, static_cast<UINT32>(gdt)};
    b.SwitchCr3 = static_cast<UINT32>(map + 5 * 0x1000);
    b.BspCodeEntry = {static_cast<UINT32>(high + TRAMPOLINE_BSP_CODE_ENTRY - TRAMPOLINE_PROTECTED_ENTRY), 0x38};
    b.ProcessorLimit = 32;
  }

  void TearDown() override {
    if (mp) mp->Stop();
    mp.reset();
    apic.reset();
    machine.reset();
    sim::PhysicalMemory &memory = sim::PhysicalMemory::Instance();
    if (low) memory.Free(low, 1);
    if (high) memory.Free(high, 1);
    if (gdt) memory.Free(gdt, 1);
    if (stacks) memory.Free(stacks, StackPages);
    if (table) memory.Free(table, 1);
    if (map) memory.Free(map, MapPages);
    TscFrequencyCache = 0;
  }

  LAUNCH_BLOCK &Launch() { return *reinterpret_cast<LAUNCH_BLOCK *>(low + TRAMPOLINE_PROTECTED_ENTRY); }
  uint32_t Counter() { return static_cast<uint32_t>(Launch().ApCounter); }
  uint32_t Running() { return static_cast<uint32_t>(Launch().ApsRunning); }

  // The BSP waits as the driver does: PAUSE until the count is reached (bounded here).
  bool PauseUntil(uint32_t checkIns, uint64_t pauses = 100000) {
    for (uint64_t i = 0; i < pauses && g_checkIns.load() < checkIns; ++i) SpinPause();
    return g_checkIns.load() >= checkIns;
  }

  Arrived Of(uint32_t processor) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_arrived.at(processor);
  }

  static constexpr uint64_t StackPages = 8 * 33;
  static constexpr uint64_t MapPages = 6;
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::LocalApicModel> apic;
  std::unique_ptr<sim::MpSystem> mp;
  uint64_t low = 0, high = 0, gdt = 0, stacks = 0, table = 0, map = 0;
};

TEST_F(MpSystemTest, CountingGivesNumbersStackSlotsAndSelfTestWords) {
  Build({0, 1, 2, 3});
  mp->SetSelfTestWord(2, 0xBAD);
  LapicWakeAllOthers(low);
  // Arrivals are done before the BSP's clock moves once: the first PAUSE waits for them.
  SpinPause();
  ASSERT_EQ(g_checkIns.load(), 3u);
  std::set<uint64_t> numbers;
  for (uint32_t cpu = 1; cpu < 4; ++cpu) {
    const Arrived a = Of(cpu);
    numbers.insert(a.number);
    EXPECT_EQ(a.selfTest, cpu == 2 ? 0xBADu : 0u) << cpu;
    EXPECT_EQ(a.cr3, 0x1234000u);
    EXPECT_TRUE(a.fpu);
    EXPECT_EQ(mp->Number(cpu), a.number);
    EXPECT_EQ(mp->Place(cpu), sim::ApPlace::InApMain);
    EXPECT_EQ(machine->Cpu(cpu).msr.Peek(0xC0000080) & 0xD00, 0xD00u) << "LME, LMA, NXE";
    EXPECT_EQ(machine->Cpu(cpu).cs, 0x38);
  }
  EXPECT_EQ(numbers, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(Counter(), 3u);
  EXPECT_EQ(Running(), 3u); // the test entry does not decrement it
  EXPECT_TRUE(mp->Faults().empty());
  // Intel: INIT, SIPI, SIPI; the second SIPI finds every AP started and is ignored.
  for (uint32_t cpu = 1; cpu < 4; ++cpu) EXPECT_EQ(mp->Starts(cpu), 1u);
}

TEST_F(MpSystemTest, ProcessorsBeyondTheLimitHoldBackWithoutTouchingAStack) {
  Build({0, 1, 2, 3, 4});
  Launch().ProcessorLimit = 3; // numbers 1 and 2 only
  std::memset(reinterpret_cast<void *>(stacks), 0xEE, StackPages * 4096);
  LapicWakeAllOthers(low);
  SpinPause();
  EXPECT_EQ(g_checkIns.load(), 2u);
  uint32_t parked = 0;
  for (uint32_t cpu = 1; cpu < 5; ++cpu) parked += mp->Place(cpu) == sim::ApPlace::Parked;
  EXPECT_EQ(parked, 2u);
  EXPECT_EQ(Running(), 2u) << "held-back processors take their count back";
  // Slots 3 and up were never written.
  const uint8_t *slot3 = reinterpret_cast<const uint8_t *>(stacks + 3 * 0x8000);
  for (size_t i = 0; i < 0x8000 * 2; ++i) ASSERT_EQ(slot3[i], 0xEE) << i;
}

TEST_F(MpSystemTest, ReadyPhaseFindsTheEntryByApicIdOrParks) {
  // APIC ID 300 is reported by leaf 0xB in xAPIC mode (leaf 1 holds only its low 8 bits).
  Build({0, 7, 300});
  auto *entries = reinterpret_cast<PROCESSOR_ENTRY *>(table);
  entries[0] = {0, 0, 0, stacks + 0x8000};
  entries[1] = {300, 300, 0, stacks + 0x10000};
  Launch().Phase = 3;
  Launch().ProcessorLimit = 2; // processor 7 is not in the table
  LapicWakeAllOthers(low);
  SpinPause();
  EXPECT_EQ(g_checkIns.load(), 1u);
  EXPECT_EQ(Of(2).number, 1u);
  EXPECT_EQ(mp->Place(1), sim::ApPlace::Parked);
  EXPECT_EQ(Counter(), 2u) << "every pass draws from the counter";
}

TEST_F(MpSystemTest, InitTakesEffectAtTheNextPauseAndRestartsTheProcessor) {
  Build({0, 4});
  g_then = Then::Spin;
  LapicWakeOne(4, low);
  SpinPause();
  ASSERT_EQ(g_checkIns.load(), 1u);
  // The spinning AP is reset and starts again with the next counter value.
  LapicWakeOne(4, low);
  ASSERT_TRUE(PauseUntil(2));
  EXPECT_EQ(mp->Starts(1), 2u);
  EXPECT_EQ(mp->Inits(1), 2u) << "one INIT before each start";
  EXPECT_EQ(Of(1).number, 2u);
}

TEST_F(MpSystemTest, ProcessorsThatNeverOrLateArrive) {
  Build({0, 1, 2});
  mp->SetArrival(1, sim::Arrival::Never);
  mp->SetArrival(2, sim::Arrival::Delayed, 1'000'000); // 1 ms after the start-up IPI
  LapicWakeAllOthers(low);
  SpinPause();
  EXPECT_EQ(g_checkIns.load(), 0u);
  const uint64_t sent = machine->clock.Nanoseconds();
  ASSERT_TRUE(PauseUntil(1, 1'000'000));
  EXPECT_GE(machine->clock.Nanoseconds() - sent, 700'000u) << "not before its delay (less the 200 us SIPI gap)";
  EXPECT_EQ(mp->Starts(1), 0u);
  EXPECT_EQ(mp->Place(1), sim::ApPlace::WaitingForSipi);
}

TEST(MpSystemFirmware, AdvancingFirmwareTimeReleasesALateProcessor) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  sim::FirmwareConfig config;
  config.machine.preset = sim::CpuPreset::GenericIntel;
  config.machine.processors = 2;
  sim::Firmware fw(config);
  sim::LocalApicModel apic(fw.machine);
  sim::MpSystem mp(fw.machine, apic);
  mp.SetArrival(1, sim::Arrival::Delayed, 5'000'000);
  const uint64_t page = sim::PhysicalMemory::Instance().AllocateBelow(0x9FFFF, 1);
  ASSERT_NE(page, 0u);
  std::memset(reinterpret_cast<void *>(page), 0, 4096); // not the trampoline: the AP faults
  LapicWakeOne(1, page);
  EXPECT_EQ(mp.Starts(1), 0u);
  fw.AdvanceTime(10'000'000);
  EXPECT_EQ(mp.Starts(1), 1u) << "released and run up to its first wait point";
  EXPECT_EQ(mp.Place(1), sim::ApPlace::Faulted);
  mp.Stop();
  sim::PhysicalMemory::Instance().Free(page, 1);
}

TEST_F(MpSystemTest, TrampolineNotCopiedIsAFault) {
  Build({0, 1});
  std::memset(reinterpret_cast<void *>(low), 0x90, 8); // the real-mode part overwritten
  LapicWakeAllOthers(low);
  SpinPause();
  EXPECT_EQ(g_checkIns.load(), 0u);
  EXPECT_EQ(mp->Place(1), sim::ApPlace::Faulted);
  ASSERT_EQ(mp->Faults().size(), 1u);
  EXPECT_NE(mp->Faults()[0].find("real-mode part"), std::string::npos) << mp->Faults()[0];
}

TEST_F(MpSystemTest, IdleWaitLoopsSeeAStoreWithinAMillisecondOfSimulatedTime) {
  Build({0, 1, 2});
  // An entry that waits for a flag with PAUSE, as a driver wait loop does.
  static std::atomic<uint32_t> flag;
  flag = 0;
  g_then = Then::Return;
  struct Waiter {
    static void EFIAPI Entry(LAUNCH_BLOCK *launch, UINT64 number) {
      while (flag.load() == 0) SpinPause();
      g_checkIns.fetch_add(1);
      for (;;) HaltProcessor();
    }
  };
  Launch().EntryAddress = reinterpret_cast<UINT64>(&Waiter::Entry);
  LapicWakeAllOthers(low);
  for (int i = 0; i < 10000; ++i) SpinPause(); // the APs idle long enough to sleep
  flag = 1;
  const uint64_t stored = machine->clock.Nanoseconds();
  ASSERT_TRUE(PauseUntil(2, 1'000'000));
  EXPECT_LE(machine->clock.Nanoseconds() - stored, 1'100'000u);
}

} // namespace
