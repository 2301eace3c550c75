// Parking the APs when boot services end, on the simulated machine: the reserved block, its page
// table, the one-time parking on either trigger, disabled and busy APs, and the sleep mode
// chosen at start-up.
#include "mp_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "mp/hold_back.h"
#include "mp/parking.h"
#include "paging/page_mapping.h"
#include "platform/control_register_bits.h"
#include "platform/firmware.h"

namespace {

constexpr EFI_GUID ParkNotifyGuid = PARK_NOTIFY_GUID;
constexpr uint64_t Page = 0x1000;

const char *ModeName(uint8_t mode) {
  return mode == SLEEP_HALT ? "Halt" : mode == SLEEP_MONITOR ? "Monitor" : "Spin";
}

VOID EFIAPI SpinForever(VOID *) { sim::SpinUntilReset(); }

// The physical address a linear address maps to in a table of Levels levels, or ~0 when not
// present.
uint64_t Translate(uint64_t root, uint64_t linear, int levels = 4) {
  uint64_t table = root;
  for (int level = levels; level >= 1; --level) {
    const uint64_t entry = reinterpret_cast<const uint64_t *>(table)[(linear >> (12 + 9 * (level - 1))) & 0x1FF];
    if ((entry & 1) == 0) return ~0ULL;
    const uint64_t address = entry & 0xFFFFFFFFFF000ULL;
    if (level == 1 || (level == 2 && (entry & 0x80))) {
      const uint64_t span = 1ULL << (12 + 9 * (level - 1));
      return (level == 1 ? address : address & ~(span - 1)) + (linear & (span - 1));
    }
    table = address;
  }
  return ~0ULL;
}

class Parking_ : public MpFixture {
protected:
  void BootWith(uint8_t mode, std::vector<uint32_t> ids = {0, 1, 2, 3}) {
    MpOptions options;
    options.apicIds = std::move(ids);
    options.sleepMode = mode;
    options.monitorMwait = true;
    Boot(options);
  }
  // An earlier phase's hand-off of Count processors (APIC IDs 0 to Count - 1, the BSP first):
  // the slot count is the earlier phase's, beyond the 32 of a count.
  void BootWithHandoff(uint8_t mode, uint32_t count) {
    if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
    MpOptions options;
    options.apicIds.clear();
    for (uint32_t i = 0; i < count; ++i) options.apicIds.push_back(i);
    options.sleepMode = mode;
    options.monitorMwait = true;
    Build(options);
    sim::PhysicalMemory &memory = sim::PhysicalMemory::Instance();
    const uint64_t block = memory.AllocateBelow(0xFFFFFFFF, 1 + (count * sizeof(PROCESSOR_ENTRY) + Page - 1) / Page);
    const uint64_t stacks = memory.AllocateBelow(0xFFFFFFFF, (count + 1) * 8);
    ASSERT_TRUE(block && stacks);
    std::memset(reinterpret_cast<void *>(block), 0, Page);
    auto *table = reinterpret_cast<PROCESSOR_ENTRY *>(block + Page);
    for (uint32_t i = 0; i < count; ++i) table[i] = {i, i, 0, stacks + (i + 1) * 0x8000};
    const uint32_t bsp = 0;
    std::memcpy(reinterpret_cast<void *>(block + HandoffTableOffset), &table, 8);
    std::memcpy(reinterpret_cast<void *>(block + HandoffCountOffset), &count, 4);
    std::memcpy(reinterpret_cast<void *>(block + HandoffBspOffset), &bsp, 4);
    const EFI_GUID handoff = MP_HANDOFF_GUID;
    fw->InstallHobList(sim::HobBuilder().AddGuidStruct(handoff, block));
    Run();
  }
  std::vector<uint32_t> Inits() {
    std::vector<uint32_t> counts;
    for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i) counts.push_back(system->Inits(i));
    return counts;
  }
  // Every AP runs on the parking table from its own stack slot, and none is still pending.
  void ExpectEveryApParked() {
    EXPECT_EQ(Parking.ParkPendingCount, 0u);
    ASSERT_TRUE(system->WaitQuiescent());
    for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i) {
      EXPECT_EQ(fw->machine.Cpu(i).cr3, Parking.ParkingPageTable) << "processor " << i;
      // It got there with the BSP's control registers, not an image that was never captured.
      EXPECT_EQ(fw->machine.Cpu(i).cr0, fw->Bsp().cr0) << "processor " << i;
    }
    EXPECT_TRUE(Faults().empty());
  }
  bool ParkingEventsLive() {
    for (EFI_EVENT event : fw->Events()) {
      if (fw->Event(event)->notify == ParkAllAps) return true;
    }
    return false;
  }
};

class ParkingModes : public Parking_, public ::testing::WithParamInterface<uint8_t> {};

// Disabled APs are parked too; only halt mode restarts the APs by INIT to get there.
TEST_P(ParkingModes, ExitBootServicesParksEveryApDisabledOnesIncluded) {
  BootWith(GetParam());
  ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  const std::vector<uint32_t> before = Inits();
  ASSERT_TRUE(ParkingEventsLive());
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectEveryApParked();
  const std::vector<uint32_t> after = Inits();
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i] - before[i], GetParam() == SLEEP_HALT ? 1u : 0u) << "processor " << i + 1;
  }
  // Closing an event frees memory, which ExitBootServices forbids: the events stay, and a second
  // signal parks nothing again.
  EXPECT_TRUE(ParkingEventsLive());
  for (EFI_EVENT event : fw->Events()) {
    if (fw->Event(event)->notify == ParkAllAps) ParkAllAps(event, nullptr);
  }
  EXPECT_EQ(Inits(), after);
}

// An AP still inside a non-blocking procedure would never reach the loop through its wake word.
TEST_P(ParkingModes, BusyApIsRestartedByInitAndParked) {
  BootWith(GetParam());
  EFI_EVENT done = nullptr;
  ASSERT_EQ(fw->SystemTable()->BootServices->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  ASSERT_EQ(mp->StartupThisAP(mp, SpinForever, 1, done, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  ASSERT_EQ(Record(1).State, AP_RUNNING);
  const std::vector<uint32_t> before = Inits();
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectEveryApParked();
  EXPECT_GE(system->Inits(1), before[0] + 1);
}

INSTANTIATE_TEST_SUITE_P(SleepModes, ParkingModes, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         [](const auto &info) { return std::string(ModeName(info.param)); });

// The setting may read differently by the time boot services end; the APs still sleep the way
// start-up chose, and are woken that way.
struct ModeChange {
  uint8_t atStartUp, atExit;
};
class ParkingModeChange : public Parking_, public ::testing::WithParamInterface<ModeChange> {};

TEST_P(ParkingModeChange, UsesTheSleepModeChosenAtStartUp) {
  BootWith(GetParam().atStartUp);
  ASSERT_TRUE(system->WaitQuiescent());
  fw->SetApSleepMode(GetParam().atExit);
  const std::vector<uint32_t> before = Inits();
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectEveryApParked();
  const uint32_t inits = GetParam().atStartUp == SLEEP_HALT ? 1u : 0u;
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Inits()[i] - before[i], inits) << "processor " << i + 1;
  EXPECT_EQ(Control().SleepMode, GetParam().atStartUp);
}

INSTANTIATE_TEST_SUITE_P(Changes, ParkingModeChange,
                         ::testing::Values(ModeChange{SLEEP_HALT, SLEEP_SPIN}, ModeChange{SLEEP_SPIN, SLEEP_HALT},
                                           ModeChange{SLEEP_MONITOR, SLEEP_HALT}),
                         [](const auto &info) {
                           return std::string(ModeName(info.param.atStartUp)) + "To" + ModeName(info.param.atExit);
                         });

TEST_F(Parking_, ReservedBlockHoldsTheLoopAndOneStackSlotPerProcessorMappedByItsOwnTable) {
  BootWith(SLEEP_SPIN, {0, 1, 2, 3, 4});
  const uint64_t base = Parking.ParkingCode;
  ASSERT_NE(base, 0u);
  const auto block = fw->FindPageAllocation(base);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->base, base);
  EXPECT_EQ(block->type, EfiReservedMemoryType);
  EXPECT_EQ(block->pages, 1u + (5 * ParkingStackBytes + Page - 1) / Page);
  EXPECT_EQ(Parking.ParkingStackTop, base + block->pages * Page);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(base), ParkingLoop, PARKING_LOOP_SIZE), 0);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR code{};
  ASSERT_EQ(fw->Gcd().GetDescriptor(base, &code), EFI_SUCCESS);
  EXPECT_EQ(code.Attributes & EFI_MEMORY_XP, 0u);

  // One to one over the block, nothing on either side of it; the table itself is reserved too.
  const uint64_t root = Parking.ParkingPageTable;
  ASSERT_NE(root, 0u);
  for (uint64_t a = base; a < Parking.ParkingStackTop; a += Page) EXPECT_EQ(Translate(root, a), a);
  EXPECT_EQ(Translate(root, base - Page), ~0ULL);
  EXPECT_EQ(Translate(root, Parking.ParkingStackTop), ~0ULL);
  const auto table = fw->FindPageAllocation(root);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->type, EfiReservedMemoryType);

  // Each AP's stack slot is its own: processor n's 128 bytes end n * 128 below the top.
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectEveryApParked();
}

// Past 32 handed-over processors the disabled ones stay the ones disabled after parking: each
// processor's state at parking is its own, not a bit of a 32-bit word.
TEST_F(Parking_, DisabledApsPastThirtyTwoKeepTheirStateAfterParking) {
  BootWithHandoff(SLEEP_SPIN, 36);
  ASSERT_EQ(Control().ProcessorCount, 36u);
  ASSERT_EQ(mp->EnableDisableAP(mp, 3, FALSE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(mp->EnableDisableAP(mp, 33, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectEveryApParked();
  UINTN count = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &count, &enabled), EFI_SUCCESS);
  EXPECT_EQ(count, 36u);
  EXPECT_EQ(enabled, 34u);
  std::vector<UINTN> disabled;
  for (UINTN n = 0; n < count; ++n) {
    EFI_PROCESSOR_INFORMATION info = {};
    ASSERT_EQ(mp->GetProcessorInfo(mp, n, &info), EFI_SUCCESS);
    if ((info.StatusFlag & PROCESSOR_ENABLED_BIT) == 0) disabled.push_back(n);
  }
  EXPECT_EQ(disabled, (std::vector<UINTN>{3, 33}));
}

// No parking block; only the hold-back block (and its page table) is reserved: a processor that
// comes after the count found the BSP alone is held back there.
TEST_F(Parking_, SingleProcessorReservesOnlyTheHoldBackBlockAndCreatesNoEvents) {
  BootWith(SLEEP_SPIN, {0});
  EXPECT_EQ(Parking.ParkingCode, 0u);
  EXPECT_EQ(Parking.ParkingPageTable, 0u);
  ASSERT_NE(HoldBack.Block, 0u);
  const uint64_t root = *reinterpret_cast<const uint64_t *>(HoldBack.Block + HOLD_BACK_ROOT);
  const auto table = fw->FindPageAllocation(root);
  ASSERT_TRUE(table.has_value());
  for (const sim::PageAllocation &a : fw->PageAllocations()) {
    if (a.base == HoldBack.Block || a.base == table->base) EXPECT_EQ(a.type, EfiReservedMemoryType);
    else EXPECT_NE(a.type, EfiReservedMemoryType);
  }
  EXPECT_FALSE(ParkingEventsLive());
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
}

TEST_F(Parking_, ParkNotifyProtocolParksOnceAndExitBootServicesDoesNotParkAgain) {
  BootWith(SLEEP_HALT);
  ASSERT_TRUE(system->WaitQuiescent());
  static int marker;
  ASSERT_NE(fw->InstallProtocol(ParkNotifyGuid, &marker), nullptr);
  ExpectEveryApParked();
  EXPECT_FALSE(ParkingEventsLive());
  const std::vector<uint32_t> parked = Inits();
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Inits(), parked);
  EXPECT_EQ(Parking.ParkPendingCount, 0u);
  // A direct second call (both notifications queued before either ran) does nothing either.
  ParkAllAps(nullptr, nullptr);
  EXPECT_EQ(Inits(), parked);
}

// Without the block (its allocation failed) INIT alone takes the APs out of boot-services memory.
TEST_F(Parking_, WithoutParkingMemoryTheApsAreLeftWaitingForStartUp) {
  BootWith(SLEEP_SPIN);
  ASSERT_TRUE(system->WaitQuiescent());
  const uint64_t reserved = Parking.ParkingCode;
  fw->FailOn(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  ReserveParkingMemory(&Control());
  EXPECT_EQ(Parking.ParkingCode, 0u);
  EXPECT_NE(reserved, 0u);
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  // The INIT takes effect at each AP's next wait point.
  for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i) {
    for (int round = 0; round < 2000 && system->Place(i) != sim::ApPlace::WaitingForSipi; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(system->Place(i), sim::ApPlace::WaitingForSipi) << "processor " << i;
  }
}

// The table follows the paging mode of the BSP: five levels with CR4.LA57, four without; a
// block of length 0 gets no table.
struct TableCase {
  bool la57;
  uint64_t base, length;
};
class ParkingPageTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(ParkingPageTable, MapsExactlyTheBlockInTheBspsPagingMode) {
  ResetDriverState();
  sim::Firmware fw;
  CacheFirmwareTables(fw.SystemTable());
  if (GetParam().la57) fw.Bsp().cr4 |= CR4_LA57;
  const uint64_t base = GetParam().base, length = GetParam().length;
  const uint64_t root = BuildParkingPageTable(base, length);
  if (length == 0) {
    EXPECT_EQ(root, 0u);
  } else {
    ASSERT_NE(root, 0u);
    const int levels = GetParam().la57 ? 5 : 4;
    for (uint64_t a = base; a < base + length; a += Page) EXPECT_EQ(Translate(root, a, levels), a);
    EXPECT_EQ(Translate(root, base - Page, levels), ~0ULL);
    EXPECT_EQ(Translate(root, base + length, levels), ~0ULL);
    for (const sim::PageAllocation &a : fw.PageAllocations()) EXPECT_EQ(a.type, EfiReservedMemoryType);
  }
  ResetDriverState();
}

INSTANTIATE_TEST_SUITE_P(Modes, ParkingPageTable,
                         ::testing::Values(TableCase{false, 0x7FF000, 0x3000},   // across a 2 MiB line
                                           TableCase{true, 0x7FF000, 0x3000},
                                           TableCase{false, 0x40000000, 0x1000}, // a 1 GiB line
                                           TableCase{false, 0x1000000, 0}),
                         [](const ::testing::TestParamInfo<TableCase> &info) {
                           char name[64];
                           snprintf(name, sizeof name, "%sLevel_%llX_%llX", info.param.la57 ? "Five" : "Four",
                                    static_cast<unsigned long long>(info.param.base),
                                    static_cast<unsigned long long>(info.param.length));
                           return std::string(name);
                         });

} // namespace

namespace {

// The leaf entry that maps Linear in the 4-level tables at Root, or 0 when not present.
uint64_t LeafEntry(uint64_t Root, uint64_t Linear) {
  uint64_t table = Root;
  for (int level = 4; level >= 1; --level) {
    const uint64_t entry = reinterpret_cast<const uint64_t *>(table)[(Linear >> (12 + 9 * (level - 1))) & 0x1FF];
    if ((entry & 1) == 0) return 0;
    if (level == 1 || (entry & 0x80) != 0) return entry;
    table = entry & 0xFFFFFFFFFF000ULL;
  }
  return 0;
}

constexpr uint64_t ExecuteDisable = 1ULL << 63;

// The loop's page must be executable in the tables in use, which its first instructions run
// on. Where the map and the tables already say so the block's attributes are left alone (no
// GCD call, no split page); where the block starts out no-execute (every page NX, the map
// refreshed from the tables) no-execute is dropped on the code page in both, and only there.
class ParkingCodeAttributes : public Parking_, public ::testing::WithParamInterface<bool> {};

TEST_P(ParkingCodeAttributes, CodePageEndsExecutableAndIsChangedOnlyWhenItWasNot) {
  const bool startsNoExecute = GetParam();
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  MpOptions options;
  options.monitorMwait = true;
  Build(options);
  const uint64_t root = fw->IdentityPageTableRoot();
  ASSERT_NE(root, 0u);
  if (startsNoExecute) {
    uint64_t *pdpt = reinterpret_cast<uint64_t *>(reinterpret_cast<const uint64_t *>(root)[0] & 0xFFFFFFFFFF000ULL);
    for (int d = 0; d < 512 && (pdpt[d] & 1) != 0; ++d) {
      uint64_t *pd = reinterpret_cast<uint64_t *>(pdpt[d] & 0xFFFFFFFFFF000ULL);
      for (int e = 0; e < 512; ++e)
        if (pd[e] & 1) pd[e] |= ExecuteDisable;
    }
  }
  Run();
  const uint64_t base = Parking.ParkingCode;
  ASSERT_NE(base, 0u);
  size_t codeCalls = 0;
  for (const sim::FirmwareCall &c : fw->CallsOf(sim::Service::SetMemorySpaceAttributes))
    codeCalls += c.args[0] == base ? 1 : 0;
  EXPECT_EQ(codeCalls, startsNoExecute ? 1u : 0u);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR code{};
  ASSERT_EQ(fw->Gcd().GetDescriptor(base, &code), EFI_SUCCESS);
  EXPECT_EQ(code.Attributes & EFI_MEMORY_XP, 0u);
  const uint64_t leaf = LeafEntry(fw->Bsp().cr3, base);
  ASSERT_NE(leaf, 0u);
  EXPECT_EQ(leaf & ExecuteDisable, 0u);
  EXPECT_EQ((leaf & 0x80) != 0, !startsNoExecute) << "a 2 MiB page is split only for a change";
  if (startsNoExecute) {
    // Only the code page: the stacks after it stay no-execute.
    EXPECT_NE(LeafEntry(fw->Bsp().cr3, base + Page) & ExecuteDisable, 0u);
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR stacks{};
    ASSERT_EQ(fw->Gcd().GetDescriptor(base + Page, &stacks), EFI_SUCCESS);
    EXPECT_NE(stacks.Attributes & EFI_MEMORY_XP, 0u);
  }
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectEveryApParked();
}

INSTANTIATE_TEST_SUITE_P(Start, ParkingCodeAttributes, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "NoExecute" : "Executable"); });

} // namespace

namespace {

// Every entry of two tables at Level and below: the same entries present, with the same flags,
// and the leaves mapping the same frames (where the tables themselves lie may differ).
void ExpectSameTables(uint64_t A, uint64_t B, int Level, uint64_t Linear = 0) {
  const uint64_t *a = reinterpret_cast<const uint64_t *>(A), *b = reinterpret_cast<const uint64_t *>(B);
  for (uint64_t j = 0; j < 512; ++j) {
    const uint64_t at = Linear | j << (12 + 9 * (Level - 1));
    ASSERT_EQ(a[j] & ~MappingAddressMask, b[j] & ~MappingAddressMask)
        << "flags, level " << Level << " at 0x" << std::hex << at;
    if ((a[j] & 1) == 0) continue;
    if (Level == 1 || (a[j] & 0x80) != 0) {
      ASSERT_EQ(a[j], b[j]) << "leaf, level " << Level << " at 0x" << std::hex << at;
    } else {
      ExpectSameTables(a[j] & MappingAddressMask, b[j] & MappingAddressMask, Level - 1, at);
    }
  }
}

// The parking block's table must be the table the mapping engine makes for the same block, in
// as many pages and in memory that outlives boot services, across every table boundary a block
// can straddle, with four and five levels.
TEST_F(Parking_, ParkingTableEqualsTheMappingEnginesTable) {
  Build(MpOptions{});
  CacheFirmwareTables(fw->SystemTable()); // the entry point would
  struct Case {
    uint64_t base, length;
    bool fiveLevel;
  };
  const Case cases[] = {
      {0x7FE5F000, 0x2000, false},          {0x3FFFF000, 0x2000, false},      // within 2 MiB, across 1 GiB
      {0x1FF000, 0x3000, false},            {0x7FFFFFFFE000, 0x2000, false},  // across 2 MiB, the top of 4 levels
      {0x7FFFFFF000, 0x3000, false},        {0x100000000000, 0x1FF000, false}, // across 512 GiB, just below 2 MiB
      {0x123456789000, 0x1FF000, false},    {0xFFFFFFFFF000, 0x1000, true},   // unaligned near 2 MiB, 5 levels
      {0xFFFFFFFFF000, 0x2000, true},       {0xFFFFFFFFFE000, 0x2000, true},  // across 256 TiB, top of 52 bits
      {0x1FFFFFFFFFFF000, 0x1000, true},                                      // beyond 52 bits: the engine's
  };
  const uint64_t cr4 = fw->Bsp().cr4;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "base 0x" << std::hex << c.base << " length 0x" << c.length
                                      << (c.fiveLevel ? " five levels" : " four levels"));
    fw->Bsp().cr4 = c.fiveLevel ? (cr4 | CR4_LA57) : (cr4 & ~CR4_LA57);
    const uint64_t root = BuildParkingPageTable(c.base, c.length);
    ASSERT_NE(root, 0u);
    const auto block = fw->FindPageAllocation(root);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, EfiReservedMemoryType);

    uint64_t reference = 0;
    const MAPPING_BITS attribute = {c.base | MappingPresent | MappingReadWrite};
    const MAPPING_BITS mask = {~0ULL};
    const UINT32 mode = c.fiveLevel ? PagingMode5Level2M : PagingMode4Level2M;
    UINTN size = 0;
    ASSERT_EQ(MapLinearRange(&reference, mode, nullptr, &size, c.base, c.length, &attribute, &mask),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(block->pages * Page, size);
    void *buffer = std::aligned_alloc(Page, size);
    ASSERT_EQ(MapLinearRange(&reference, mode, buffer, &size, c.base, c.length, &attribute, &mask), EFI_SUCCESS);
    ExpectSameTables(root, reference & MappingAddressMask, c.fiveLevel ? 5 : 4);
    std::free(buffer);
  }
  fw->Bsp().cr4 = cr4;
}

} // namespace
