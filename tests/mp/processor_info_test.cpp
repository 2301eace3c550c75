// GetProcessorInfo, GetNumberOfProcessors and EnableDisableAP on the simulated machine: the
// extended location with bit 24, self-test words and the health bit, the enabled count; and
// microcode loaded on every processor at start-up.
#include <cstring>

#include "microcode_patch_builder.h"
#include "mp_fixture.h"
#include "mp_procedures.h"
#include "mp/microcode.h"

namespace {

// Checks what the MP services report about each processor and how start-up fills those reports in.
// The tests that prepare CPUID leaves, self-test words or a microcode HOB call Build first, change
// the simulated hardware, and only then call Run; the others can use Boot. Afterwards they compare
// protocol results with the driver's own entries and records, which are indexed by processor
// number and not by machine index.
class ProcessorInfo : public MpFixture {};

// Carries the result from the AP to the test body. It is global, so a test must reset it before
// using it.
std::atomic<uint32_t> g_refused{0};
VOID EFIAPI CallMembersFromAnAp(VOID *argument) {
  auto *mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(argument);
  UINTN total = 0, enabled = 0;
  // The calls are chained, so the counter moves only if all three are refused; one wrong status
  // leaves it at 0.
  if (mp->GetNumberOfProcessors(mp, &total, &enabled) == EFI_DEVICE_ERROR &&
      mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr) == EFI_DEVICE_ERROR &&
      mp->EnableDisableAP(mp, 1, FALSE, nullptr) == EFI_DEVICE_ERROR) {
    g_refused.fetch_add(1);
  }
}

TEST_F(ProcessorInfo, ExtendedLocationOnlyWithBit24) {
  MpOptions options;
  options.apicIds = {0, 0x25, 0x12};
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(options);
  // Leaf 0xB: one SMT bit, core field up to bit 4; leaf 1 with HTT.
  for (uint32_t i = 0; i < 3; ++i) {
    sim::Processor &cpu = fw->machine.Cpu(i);
    cpu.cpuid.Edit(1).edx |= 1u << 28;
    const uint32_t id = apic->ApicId(i);
    // Each level gives the shift to the next one: 1 bit of thread, then everything below bit 4. ID
    // 0x25 is binary 10 0101, so the thread is 1, the core is (0x25 >> 1) & 7 = 2 and the package
    // is 0x25 >> 4 = 2. Subleaf 2 has level type 0, which ends the enumeration.
    cpu.cpuid.SetSub(0xB, 0, {1, 2, 0x100, id});
    cpu.cpuid.SetSub(0xB, 1, {4, 8, 0x201, id});
    cpu.cpuid.SetSub(0xB, 2, {0, 0, 2, id});
  }
  Run();
  EFI_PROCESSOR_INFORMATION info;
  // The fill pattern makes a field that the call leaves alone recognisable, which a zeroed
  // structure would not.
  std::memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(mp->GetProcessorInfo(mp, 2, &info), EFI_SUCCESS); // sorted: 0, 0x12, 0x25
  EXPECT_EQ(info.ProcessorId, 0x25u);
  EXPECT_EQ(info.Location.Package, 2u);
  EXPECT_EQ(info.Location.Core, 2u);
  EXPECT_EQ(info.Location.Thread, 1u);
  EXPECT_EQ(info.ExtendedInformation.Location2.Package, 0xAAAAAAAAu) << "not written without bit 24";

  ASSERT_EQ(mp->GetProcessorInfo(mp, 2 | CPU_V2_EXTENDED_TOPOLOGY, &info), EFI_SUCCESS);
  const EFI_CPU_PHYSICAL_LOCATION2 &l2 = info.ExtendedInformation.Location2;
  EXPECT_EQ(l2.Package, 2u);
  EXPECT_EQ(l2.Core, 2u);
  EXPECT_EQ(l2.Thread, 1u);
  EXPECT_EQ(l2.Die | l2.Tile | l2.Module, 0u);
  // Bit 24 must be removed before the range check; number 3 is then the first one past the three
  // processors.
  EXPECT_EQ(mp->GetProcessorInfo(mp, 3 | CPU_V2_EXTENDED_TOPOLOGY, &info), EFI_NOT_FOUND);
}

TEST_F(ProcessorInfo, SelfTestFailureClearsHealthAndEnableDisableMovesTheCounts) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(MpOptions{});
  system->SetSelfTestWord(3, 0x40);
  Run();
  auto flags = [this](UINTN n) {
    EFI_PROCESSOR_INFORMATION info{};
    EXPECT_EQ(mp->GetProcessorInfo(mp, n, &info), EFI_SUCCESS);
    return info.StatusFlag;
  };
  for (UINTN n = 0; n < 4; ++n) {
    // The word was set by machine index, while n is a processor number, so the failing processor
    // is picked out by its live APIC ID.
    const bool failed = Entry(n).LiveApicId == 3;
    EXPECT_EQ(Entry(n).SelfTestWord, failed ? 0x40u : 0u) << n;
    EXPECT_EQ((flags(n) & PROCESSOR_HEALTH_STATUS_BIT) != 0, !failed) << n;
  }
  EXPECT_EQ(flags(0), PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT);

  UINT32 health = 0;
  // The health argument is an input: 0 clears the health bit along with the disable, and passing
  // the bit at the later enable restores it.
  ASSERT_EQ(mp->EnableDisableAP(mp, 1, FALSE, &health), EFI_SUCCESS);
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  // The BSP counts as enabled, so disabling one of three APs leaves 3 of 4.
  EXPECT_EQ(enabled, 3u);
  EXPECT_EQ(flags(1), 0u) << "disabled and unhealthy";
  health = PROCESSOR_HEALTH_STATUS_BIT;
  ASSERT_EQ(mp->EnableDisableAP(mp, 1, TRUE, &health), EFI_SUCCESS);
  EXPECT_EQ(flags(1), PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT);
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, 4u);
  EXPECT_EQ(Record(1).State, AP_IDLE);
  // Refusals.
  EXPECT_EQ(mp->EnableDisableAP(mp, 0, FALSE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->EnableDisableAP(mp, 4, FALSE, nullptr), EFI_NOT_FOUND);
  // The refused attempt to disable the BSP must not have touched its flag.
  EXPECT_EQ(flags(0) & PROCESSOR_ENABLED_BIT, PROCESSOR_ENABLED_BIT);
}

TEST_F(ProcessorInfo, WhoAmIOnEveryAp) {
  Boot(MpOptions{});
  ProcedureLog log;
  log.mp = mp;
  // Single-thread mode starts the APs one after another in number order, so the log can be
  // compared without sorting.
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, TRUE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{1, 2, 3}));
  EXPECT_EQ(log.unknownCallers.load(), 0u);
  // Members that must run on the BSP refuse an AP caller.
  g_refused = 0;
  // A null event makes the call blocking, so the counter is final when it returns.
  ASSERT_EQ(mp->StartupThisAP(mp, CallMembersFromAnAp, 2, nullptr, 0, mp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(g_refused.load(), 1u);
}

// Microcode at start-up: the BSP scans the region, every AP with the same signature and
// platform bits takes the BSP's patch, and each records the revision in force afterwards.
TEST_F(ProcessorInfo, MicrocodeIsLoadedOnEveryProcessor) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(MpOptions{});
  fixture::PatchFields fields;
  fields.revision = 0x2A;
  fields.signature = fw->Bsp().cpuid.Query(1).eax;
  fields.flags = 1; // platform id 0
  // 1024 bytes of filler put the patch at a non-zero offset, so the scan has to step over them to
  // find it.
  std::vector<uint8_t> region(1024, 0xFF);
  const std::vector<uint8_t> patch = fixture::BuildPatch(fields);
  region.insert(region.end(), patch.begin(), patch.end());
  // Taken only after the insert, which may move the vector's storage.
  const uint64_t base = reinterpret_cast<uint64_t>(region.data());
  for (uint32_t i = 0; i < 4; ++i) {
    sim::Processor &cpu = fw->machine.Cpu(i);
    // One revision per processor, shared by its two MSR handlers; the shared pointer keeps it
    // alive after this iteration ends.
    auto inForce = std::make_shared<uint32_t>(0);
    cpu.msr.OnRead(0x8B, [inForce](sim::Processor &, uint32_t, uint64_t) { return uint64_t{*inForce} << 32; });
    // The trigger is written with the address of the update data, 48 bytes past the patch header.
    // Going back 48 and forward 4 reaches the header's revision, 0x2A, which a read of 0x8B then
    // returns in its upper half.
    cpu.msr.OnWrite(0x79, [inForce](sim::Processor &, uint32_t, uint64_t data) {
      std::memcpy(inForce.get(), reinterpret_cast<const void *>(data - 48 + 4), 4);
    });
  }
  struct {
    uint64_t base, size;
  } hob{base, region.size()};
  const EFI_GUID microcodeGuid = {0xd178f11d, 0x8716, 0x418e, {0xa1, 0x31, 0x96, 0x7d, 0x2a, 0xc4, 0x28, 0x43}};
  fw->InstallHobList(sim::HobBuilder().AddGuidStruct(microcodeGuid, hob));
  Run();
  for (UINTN n = 0; n < 4; ++n) {
    // An address comparison: the record must point at the patch inside the region.
    EXPECT_EQ(Record(n).MicrocodePatch, region.data() + 1024) << n;
    EXPECT_EQ(Record(n).MicrocodeLevel, 0x2Au) << n;
    const auto updates = CpuOf(n).log.Only(sim::Op::WriteMsr);
    size_t triggers = 0;
    // Counts only trigger writes that carry this patch's data address, so a second load or a wrong
    // address fails the check.
    for (const auto &e : updates) triggers += e.a == 0x79 && e.b == base + 1024 + 48;
    EXPECT_EQ(triggers, 1u) << n;
  }
}

} // namespace
