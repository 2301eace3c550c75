// The start-up sequence as a whole: what it writes to the processor, in which order, and what it
// leaves installed in the firmware.
#include <cstring>

#include "core/boot_gdt.h"
#include "core/core_state.h"
#include "core/startup_sequence.h"
#include "core/status_code_report.h"
#include "common/startup_fixture.h"

using sim::ev::Cli;
using sim::ev::Lgdt;
using sim::ev::Lidt;
using sim::ev::LoadDataSegments;
using sim::ev::PortOut;
using sim::ev::ReloadCs;
using sim::ev::Sti;
using sim::ev::StartFloatingPoint;
using sim::ev::WriteCr0;

namespace {
const EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
const EFI_GUID MpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
const EFI_GUID IdleGroup = IDLE_LOOP_EVENT_GROUP_GUID;
const EFI_GUID DriverGuid = X64CPU_DRIVER_GUID;
} // namespace

using StartupSequence = StartupFixture;

TEST_F(StartupSequence, WritesTheProcessorInOrder) {
  const uint64_t cr0 = fw->Bsp().cr0;
  ASSERT_TRUE(cr0 & (1ull << 16)) << "fixture starts with CR0.WP set";
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  const uint64_t gdtBase = fw->Bsp().gdtr.base;
  const uint64_t idtBase = fw->Bsp().idtr.base;
  const std::vector<sim::Event> expected = {
      // Only the PIT could tell the TSC frequency here, so its edge timing begins first; no
      // timer answers (port 0x61 floats high), and port 0x61 is put back at once.
      Cli(),
      PortOut(0x61, 0xFD),
      PortOut(0x43, 0xA0),
      PortOut(0x42, 0xFF),
      PortOut(0x61, 0xFF),
      Sti(),
      Cli(),                         // interrupts off whenever write protection is
      WriteCr0(cr0 & ~(1ull << 16)), // write protection off while the page-table pool is marked
      Cli(),                         // the marking's own bracket, WP already off
      WriteCr0(cr0),                 // and on again
      Sti(),                         // the entry's interrupt flag back
      StartFloatingPoint(),
      Cli(),
      Lgdt(gdtBase, 0x47),
      ReloadCs(0x38),
      LoadDataSegments(0x30),
      Lidt(idtBase, 0xFFF),
  };
  // What follows is the multiprocessor start-up (APIC set-up, INIT and start-up IPIs).
  const std::vector<sim::Event> all = fw->Bsp().log.All();
  ASSERT_GE(all.size(), expected.size()) << fw->Bsp().log.Dump();
  EXPECT_EQ(std::vector<sim::Event>(all.begin(), all.begin() + expected.size()), expected) << fw->Bsp().log.Dump();
  EXPECT_FALSE(fw->Bsp().InterruptsEnabled()) << "interrupts stay masked after the entry returns";
}

TEST_F(StartupSequence, WithoutPagingTheWriteProtectBitIsLeftAlone) {
  fw->Bsp().cr0 &= ~(1ull << 31); // CR0.PG clear: no page tables, so no pool
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->Bsp().log.Count(sim::Op::WriteCr0), 0u);
  // The first write after the look for a timer (interrupts masked around its port accesses).
  std::vector<sim::Event> writes;
  for (const sim::Event &e : fw->Bsp().log.All())
    if (e.op != sim::Op::PortOut && e.op != sim::Op::Cli && e.op != sim::Op::Sti) writes.push_back(e);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), StartFloatingPoint());
}

TEST_F(StartupSequence, LoadsTheGdtTemplateIntoRuntimeMemoryBelow4G) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const sim::Processor &bsp = fw->Bsp();
  static const uint64_t expected[9] = {
      0x0000000000000000, 0x00CF92000000FFFF, 0x00CF9F000000FFFF, 0x00CF93000000FFFF, 0x00CF9A000000FFFF,
      0x008F9A000000FFFF, 0x00CF92000000FFFF, 0x00AF9A000000FFFF, 0x0000000000000000,
  };
  ASSERT_EQ(bsp.gdtr.limit, 0x47);
  ASSERT_LT(bsp.gdtr.base, 0x100000000ull);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(bsp.gdtr.base), expected, sizeof(expected)), 0);
  EXPECT_EQ(std::memcmp(BootGdtTemplate, expected, sizeof(expected)), 0);
  auto page = fw->FindPageAllocation(bsp.gdtr.base);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->type, EfiRuntimeServicesData);
  EXPECT_EQ(page->base, bsp.gdtr.base);
  EXPECT_EQ(bsp.cs, 0x38);
  for (uint16_t selector : {bsp.ss, bsp.ds, bsp.es, bsp.fs, bsp.gs}) EXPECT_EQ(selector, 0x30);
}

TEST_F(StartupSequence, GdtPageRefusedKeepsTheFirmwareSelectors) {
  // The first allocation is the page-table pool's (step 1), the second the GDT page.
  fw->FailOn(sim::Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->Bsp().log.Count(sim::Op::Lgdt), 0u);
  EXPECT_EQ(fw->Bsp().log.Count(sim::Op::ReloadCs), 0u);
  EXPECT_EQ(fw->Bsp().cs, sim::reset::Cs);
}

TEST_F(StartupSequence, InstallsEachProtocolOnItsOwnNewHandle) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  auto cpuHandles = fw->HandlesWith(CpuArchGuid);
  auto mpHandles = fw->HandlesWith(MpServicesGuid);
  ASSERT_EQ(cpuHandles.size(), 1u);
  ASSERT_EQ(mpHandles.size(), 1u);
  EXPECT_NE(cpuHandles[0], mpHandles[0]);
  EXPECT_NE(cpuHandles[0], fw->ImageHandle());
  EXPECT_EQ(fw->ProtocolsOn(cpuHandles[0]).size(), 1u);
  EXPECT_EQ(fw->ProtocolsOn(mpHandles[0]).size(), 1u);

  auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw->FindProtocol(CpuArchGuid));
  EXPECT_EQ(cpu->NumberOfTimers, 1u);
  EXPECT_EQ(cpu->DmaBufferAlignment, 4u);
  auto *mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(fw->FindProtocol(MpServicesGuid));
  UINTN total = 0, enabled = 0;
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(enabled, 1u);
}

TEST_F(StartupSequence, FailingIdleEventIsReportedAndTheEntryStillSucceeds) {
  // Both protocols and the gates point into the image by then: a failing entry would have the
  // DXE core unload the image under them.
  ProvideVectorStubs();
  fw->FailOn(sim::Service::CreateEventEx, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->HandlesWith(CpuArchGuid).size(), 1u);
  EXPECT_EQ(fw->HandlesWith(MpServicesGuid).size(), 1u);
  EXPECT_EQ(GateOffset(CurrentIdt()[0]), StubAddress(0));
  EXPECT_EQ(Core.IdleEvent, nullptr);
  ASSERT_EQ(fw->StatusCodes().size(), 1u);
  const sim::StatusCodeReport &report = fw->StatusCodes()[0];
  EXPECT_EQ(report.type, 0x40000002u) << "EFI_ERROR_CODE | EFI_ERROR_MINOR";
  EXPECT_EQ(report.value, 0x03050009u) << "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_START_ERROR";
  EXPECT_EQ(report.instance, 0u);
  EXPECT_TRUE(report.hasCallerId);
  EXPECT_TRUE(GuidEquals(report.callerId, DriverGuid));
  EXPECT_EQ(report.data, nullptr);
}

TEST_F(StartupSequence, FailingInstallsAreIgnored) {
  fw->FailFrom(sim::Service::InstallMultipleProtocolInterfaces, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::InstallMultipleProtocolInterfaces), 2u);
  EXPECT_EQ(fw->CallCount(sim::Service::CreateEventEx), 1u) << "the sequence went on to its end";
  ASSERT_EQ(fw->StatusCodes().size(), 2u) << "each failed installation is reported";
  for (const sim::StatusCodeReport &report : fw->StatusCodes()) {
    EXPECT_EQ(report.type, 0x40000002u) << "EFI_ERROR_CODE | EFI_ERROR_MINOR";
    EXPECT_EQ(report.value, 0x03050009u) << "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_START_ERROR";
  }
}

TEST_F(StartupSequence, EachIdleSignalHaltsOnce) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_NE(Core.IdleEvent, nullptr);
  auto info = fw->Event(Core.IdleEvent);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(info->notifyTpl, TPL_NOTIFY);
  ASSERT_TRUE(info->hasGroup);
  EXPECT_TRUE(GuidEquals(info->group, IdleGroup));
  const uint64_t before = fw->Bsp().haltCount;
  fw->SignalGroup(IdleGroup);
  fw->SignalGroup(IdleGroup);
  EXPECT_EQ(fw->Bsp().haltCount, before + 2);
}

TEST_F(StartupSequence, CachesTheFirmwareTables) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(Firmware.SystemTable, fw->SystemTable());
  EXPECT_EQ(Firmware.BootServices, fw->BootServices());
  EXPECT_EQ(Firmware.DxeServices, fw->DxeServices());
  EXPECT_EQ(Firmware.HobListHead, fw->HobList());
}

// With CR4.CET set the processor refuses to clear CR0.WP (#GP): marking the page-table pool
// clears CET around the edit, with interrupts masked, and gives both back.
TEST_F(StartupSequence, StartsUnderCetWithoutAControlRegisterFault) {
  fw->Bsp().cr4 |= sim::bits::Cr4Cet;
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->Bsp().controlRegisterFaults, 0u) << fw->Bsp().log.Dump();
  EXPECT_NE(fw->Bsp().cr4 & sim::bits::Cr4Cet, 0u);
  EXPECT_NE(fw->Bsp().cr0 & sim::bits::Cr0Wp, 0u);
  EXPECT_EQ(fw->Bsp().writeProtectOffWithInterruptsOn, 0u);
}
