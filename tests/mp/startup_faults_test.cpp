// Start-up and wake-up cases in which a literal reading of the processor rules goes wrong: a BSP
// whose live APIC ID is not its initial one, APIC IDs above 255 before the x2APIC switch, an AP
// re-enabled after MTRR changes, INITs in halt mode with a disabled AP, a monitor line reported
// as 0, processors beyond the slots and processors that arrive after the count ended.
#include "mp_fixture.h"
#include "mp/launch_block.h"
#include "mtrr/mtrr_registers.h"
#include "platform/cpu.h"
#include "platform/msr_index.h"

namespace {

VOID EFIAPI EmptyProcedure(VOID *) {}

constexpr uint32_t Physbase0 = 0x200;
constexpr uint64_t ApicBaseExtd = 1ull << 10;

class StartupFaults : public MpFixture {};

TEST_F(StartupFaults, BspFoundByItsLiveApicIdWhenTheInitialOneDiffers) {
  MpOptions options;
  options.apicIds = {5, 1, 3};
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(options);
  apic->SetApicId(0, 7); // firmware renumbered the BSP: ID register 7, CPUID still says 5
  ASSERT_EQ(CpuDriverEntry(fw->ImageHandle(), fw->SystemTable()), EFI_SUCCESS);
  mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(fw->FindProtocol(MpServicesGuid));
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(Control().BspIndex, 2u); // live IDs sorted: 1, 3, 7
  UINTN total = 0, enabled = 0, me = 99;
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(mp->WhoAmI(mp, &me), EFI_SUCCESS);
  EXPECT_EQ(me, 2u);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
}

// Halt mode wakes by INIT, so the x2APIC switch itself sends the APs through the trampoline's
// table walk while they are still in xAPIC mode: it must match 32-bit IDs, not leaf 1's 8 bits.
TEST_F(StartupFaults, ApicIdAbove255SwitchesEveryProcessorToX2apicInHaltMode) {
  MpOptions options;
  options.apicIds = {0, 1, 300, 2};
  options.sleepMode = SLEEP_HALT;
  Boot(options);
  EXPECT_TRUE(Faults().empty());
  ASSERT_EQ(Control().ProcessorCount, 4u);
  const UINT32 ids[] = {0, 1, 2, 300};
  for (UINTN n = 0; n < 4; ++n) {
    EXPECT_EQ(Entry(n).LiveApicId, ids[n]) << n;
    EXPECT_EQ(Record(n).State, AP_IDLE) << n;
  }
  EXPECT_NE(fw->Bsp().msr.Peek(IA32_APIC_BASE) & ApicBaseExtd, 0u);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 3, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
}

class SleepModeFaults : public MpFixture, public ::testing::WithParamInterface<uint8_t> {};

// INIT keeps an AP's MTRRs: one disabled while the BSP's changed must get the new ones when it
// is enabled again.
TEST_P(SleepModeFaults, ReenabledApTakesTheBspsCurrentMtrrs) {
  MpOptions options;
  options.sleepMode = GetParam();
  Boot(options);
  ASSERT_EQ(mp->EnableDisableAP(mp, 1, FALSE, nullptr), EFI_SUCCESS);
  const uint64_t changed = 0x80000006; // 2 GiB, write-back
  fw->Bsp().msr.Define(Physbase0, changed);
  ASSERT_NE(CpuOf(1).msr.Peek(Physbase0), changed);
  ASSERT_EQ(mp->EnableDisableAP(mp, 1, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CpuOf(1).msr.Peek(Physbase0), changed);
  EXPECT_EQ(Record(1).State, AP_IDLE);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Faults().empty());
}

// A wake word slot of the monitor-line size; a reported size of 0 must not put every wake word
// at one address (waking one AP would then be taken by another).
TEST_P(SleepModeFaults, MonitorLineOfZeroGivesSeparateWakeWords) {
  MpOptions options;
  options.sleepMode = GetParam();
  options.monitorMwait = true;
  options.monitorLineBytes = 0;
  Boot(options);
  // Sorting moves wake words between records: the slot is the smallest distance between two.
  UINT64 slot = ~0ull;
  for (UINTN a = 0; a < 4; ++a) {
    for (UINTN b = 0; b < 4; ++b) {
      const UINT64 wa = reinterpret_cast<UINT64>(Record(a).WakeWord), wb = reinterpret_cast<UINT64>(Record(b).WakeWord);
      if (wa < wb && wb - wa < slot) slot = wb - wa;
    }
  }
  EXPECT_EQ(slot, GetParam() == SLEEP_MONITOR ? 64u : 4u);
  for (UINTN n = 1; n < 4; ++n) {
    EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, n, nullptr, 0, nullptr, nullptr), EFI_SUCCESS) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(SleepModes, SleepModeFaults, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         [](const auto &info) {
                           return std::string(info.param == SLEEP_HALT      ? "Halt"
                                              : info.param == SLEEP_MONITOR ? "Monitor"
                                                                            : "Spin");
                         });

// In halt mode every wake-up is an INIT; a disabled AP left out of a batch gets none, so it
// cannot still be in the start-up code when the BSP goes on.
TEST_F(StartupFaults, HaltModeBatchSendsNoInitToADisabledAp) {
  MpOptions options;
  options.sleepMode = SLEEP_HALT;
  Boot(options);
  ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  std::vector<uint32_t> before(4, 0);
  for (uint32_t i = 1; i < 4; ++i) before[i] = system->Inits(i);
  ASSERT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  for (uint32_t i = 1; i < 4; ++i) {
    const bool disabled = apic->ApicId(i) == Entry(2).LiveApicId;
    EXPECT_EQ(system->Inits(i), before[i] + (disabled ? 0u : 1u)) << "processor " << i;
  }
  EXPECT_EQ(Record(2).State, AP_DISABLED);
}

// A loader may move the GDT and the page-table root above 4 GiB before ExitBootServices. Every
// INIT-based wake-up after that (halt mode, an enable) must still reach the AP: the mode switch
// uses the launch block's own GDT and the driver's low identity map, and the BSP's whole GDTR
// and CR3 are loaded only in long mode.
TEST_F(StartupFaults, TablesMovedAboveFourGibStillWakeApsByInit) {
  MpOptions options;
  options.sleepMode = SLEEP_HALT;
  Boot(options);
  constexpr uint64_t HighGdt = 0x1234567000ull, HighRoot = 0x2345678000ull;
  sim::Processor &bsp = fw->Bsp();
  bsp.gdtr.base = HighGdt;
  bsp.cr3 = HighRoot;
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 2, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mp->EnableDisableAP(mp, 3, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mp->EnableDisableAP(mp, 3, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 3, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  const std::vector<std::string> faults = Faults();
  EXPECT_TRUE(faults.empty()) << faults.front();
  const LAUNCH_BLOCK &b = *Control().Launch;
  // The BSP's registers whole, for long mode; the mode switch only on what lies below 4 GiB.
  // (Packed fields: compared as copies.)
  const uint64_t gdtBase = b.Gdtr.Base, root = b.Cr3, switchGdt = b.SwitchGdtr.Base, switchRoot = b.SwitchCr3;
  const uint16_t protectedSelector = b.ProtectedEntry.Selector, longSelector = b.LongEntry.Selector,
                 bspSelector = b.BspCodeEntry.Selector;
  EXPECT_EQ(gdtBase, HighGdt);
  EXPECT_EQ(root, HighRoot);
  EXPECT_EQ(switchGdt, reinterpret_cast<uint64_t>(b.SwitchGdt));
  EXPECT_NE(switchRoot, 0u);
  EXPECT_EQ(switchRoot, Control().SwitchPageTable);
  EXPECT_EQ(protectedSelector, SWITCH_CODE32_SELECTOR);
  EXPECT_EQ(longSelector, SWITCH_CODE64_SELECTOR);
  EXPECT_EQ(bspSelector, bsp.cs);
}

// The map the start-up code turns paging on with: every address below 4 GiB to itself, writable,
// 4 KiB pages in the first 2 MiB (fixed-range MTRRs), 2 MiB pages above; nothing from 4 GiB up.
TEST_F(StartupFaults, SwitchPageTableIdentityMapsTheLowFourGib) {
  Boot();
  const uint64_t root = Control().SwitchPageTable;
  ASSERT_NE(root, 0u);
  ASSERT_LT(root, 0x100000000ull);
  struct Case {
    uint64_t address;
    uint64_t pageBytes; // 0: not mapped
  };
  const Case cases[] = {{0, 0x1000},          {0x9F123, 0x1000},      {0x1FFFFF, 0x1000},
                        {0x200000, 0x200000}, {0x7FFFF000, 0x200000}, {0xC0001000, 0x200000},
                        {0xFFFFFFFF, 0x200000}, {0x100000000, 0},     {0x7F0000000000, 0}};
  for (const Case &c : cases) {
    uint64_t table = root, pageBytes = 0, frame = 0;
    for (int level = 4; level >= 1; --level) {
      const int shift = 12 + 9 * (level - 1);
      const uint64_t entry = reinterpret_cast<const uint64_t *>(table)[(c.address >> shift) & 511];
      if ((entry & 1) == 0) break;
      EXPECT_NE(entry & 2, 0u) << "writable, level " << level << " for 0x" << std::hex << c.address;
      frame = entry & 0x000FFFFFFFFFF000ull;
      if (level == 1 || (entry & 0x80) != 0) {
        pageBytes = 1ull << shift;
        break;
      }
      table = frame;
    }
    EXPECT_EQ(pageBytes, c.pageBytes) << "page size at 0x" << std::hex << c.address;
    if (pageBytes != 0) EXPECT_EQ(frame, c.address & ~(pageBytes - 1)) << "frame of 0x" << std::hex << c.address;
  }
}

TEST_F(StartupFaults, ProcessorsBeyondTheSlotsAreHeldBack) {
  MpOptions options;
  options.apicIds.clear();
  for (uint32_t id = 0; id < 34; ++id) options.apicIds.push_back(id);
  Boot(options);
  ASSERT_EQ(Control().ProcessorCount, MaxProcessors);
  uint32_t parked = 0;
  for (uint32_t i = 1; i < 34; ++i) parked += system->Place(i) == sim::ApPlace::Parked;
  EXPECT_EQ(parked, 2u);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Faults().empty());
}

// The expected count ends the counting early; a processor that starts afterwards finds the
// count closed and holds itself back: it is not counted and takes no slot.
TEST_F(StartupFaults, ProcessorArrivingAfterAnEarlyEndIsNotCounted) {
  MpOptions options;
  options.expectedProcessors = 3;
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(options);
  system->SetArrival(3, sim::Arrival::Delayed, 10'000'000); // 10 ms after the start-up IPI
  ASSERT_EQ(CpuDriverEntry(fw->ImageHandle(), fw->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(MpControl->ProcessorCount, 3u);
  fw->AdvanceTime(20'000'000);
  for (int i = 0; i < 16; ++i) SpinPause(); // the BSP's next steps let the late processor go
  ASSERT_TRUE(system->WaitQuiescent());
  EXPECT_EQ(system->Place(3), sim::ApPlace::Parked);
  EXPECT_EQ(MpControl->ProcessorCount, 3u);
  mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(fw->FindProtocol(MpServicesGuid));
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
}

} // namespace

namespace {

// The start-up report covers every processor: the HOB's word for an APIC ID wins over the one
// the processor brought, and each failing processor gives one report.
TEST_F(StartupFaults, SelfTestReportCoversEveryProcessor) {
  MpOptions options;
  options.apicIds = {0, 4, 8, 12};
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(options);
  system->SetSelfTestWord(1, 0x10); // APIC ID 4 fails on its own, the HOB clears it
  system->SetSelfTestWord(3, 0x20); // APIC ID 12 fails, not in the HOB
  fw->InstallHobList(sim::HobBuilder().AddSelfTest2({{4, 0}, {8, 0x30}, {0, 0x40}}));
  ASSERT_EQ(CpuDriverEntry(fw->ImageHandle(), fw->SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(MpControl->ProcessorCount, 4u);
  // APIC IDs 0 and 8 (from the HOB) and 12 (its own word); not 4 (cleared by the HOB).
  EXPECT_EQ(fw->StatusCodes().size(), 3u);
  for (const sim::StatusCodeReport &report : fw->StatusCodes()) {
    EXPECT_EQ(report.type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
    EXPECT_EQ(report.value, EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_SELF_TEST);
  }
}

} // namespace

namespace {

bool IsMtrrIndex(uint64_t Index) {
  return (Index >= 0x200 && Index <= 0x21F) || Index == 0x250 || Index == 0x258 || Index == 0x259 ||
         (Index >= 0x268 && Index <= 0x26F) || Index == 0x2FF;
}

size_t MtrrWrites(const sim::Processor &Cpu) {
  size_t writes = 0;
  for (const sim::Event &e : Cpu.log.Only(sim::Op::WriteMsr)) writes += IsMtrrIndex(e.a) ? 1 : 0;
  return writes;
}

// The start-up gives every AP the BSP's MTRRs. An AP that already holds them is left
// unwritten (no update bracket); one that differs in a variable pair, or only in the default
// type, gets them all and ends equal to the BSP.
TEST_F(StartupFaults, StartupWritesMtrrsOnlyOnApsWhoseMtrrsDiffer) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(MpOptions{});
  fw->machine.Cpu(2).msr.Define(Physbase0, 0x80000006);
  fw->machine.Cpu(3).msr.Define(0x2FF, 0x806);
  Run();
  ASSERT_TRUE(system->WaitQuiescent());
  ASSERT_EQ(Control().ProcessorCount, 4u);
  const sim::Processor &bsp = fw->Bsp();
  for (uint32_t i = 1; i < 4; ++i) {
    const sim::Processor &cpu = fw->machine.Cpu(i);
    for (uint32_t index = 0x200; index <= 0x20F; ++index) EXPECT_EQ(cpu.msr.Peek(index), bsp.msr.Peek(index)) << i;
    EXPECT_EQ(cpu.msr.Peek(0x2FF), bsp.msr.Peek(0x2FF)) << i;
  }
  EXPECT_EQ(MtrrWrites(fw->machine.Cpu(1)), 0u) << fw->machine.Cpu(1).log.Dump();
  EXPECT_GT(MtrrWrites(fw->machine.Cpu(2)), 0u);
  EXPECT_GT(MtrrWrites(fw->machine.Cpu(3)), 0u);
  EXPECT_TRUE(Faults().empty());
}

} // namespace
