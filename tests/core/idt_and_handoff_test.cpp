// IDT growth to 256 gates and the vector hand-off rules applied before the gates are taken.
#include <cstring>

#include "core/core_state.h"
#include "common/startup_fixture.h"

namespace {
// Runs the entry point over interrupt tables of different sizes and over different vector hand-off
// tables, then reads back the gates, the hook records and the IDT register. The old gates carry
// their index in their offset (0x1000 + 16 × vector in the fixture's table), so a copied, replaced
// or untouched gate is recognised by its offset. Stubs and hand-off entries have to be in place
// before the entry point runs, because the gates are taken there. When taking them is abandoned,
// start-up is still expected to succeed, but handler registration is refused.
const EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
const EFI_GUID MpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;

EFI_VECTOR_HANDOFF_INFO Handoff(uint32_t vector, uint32_t attribute) { return {vector, attribute, {}}; }

bool IsZero(const IDT_GATE &gate) {
  static const IDT_GATE zero{};
  return std::memcmp(&gate, &zero, sizeof(gate)) == 0;
}
} // namespace

using IdtGrowth = StartupFixture;

// The limit is the table's size in bytes minus one and a gate has 16 bytes, so a replaced table
// yields (limit + 1) / 16 copied gates: 0x01FF gives 512 / 16 = 32. For a table kept in place the
// copied count is not looked at.
struct IdtCase {
  const char *name;
  uint16_t limit;
  size_t copied;   // gates copied from the old table
  bool keptInPlace; // no new table is loaded
};
// CTest names each case after this.
[[maybe_unused]] static void PrintTo(const IdtCase &c, std::ostream *out) { *out << c.name; }


class IdtGrowthCases : public StartupFixture, public ::testing::WithParamInterface<IdtCase> {};

TEST_P(IdtGrowthCases, GrowsOrKeeps) {
  const IdtCase &c = GetParam();
  // 4096 gates of 16 bytes are 65536 bytes, which backs even the largest limit tested, 0xFFFF,
  // with real memory.
  std::vector<IDT_GATE> table(4096, IDT_GATE{});
  for (size_t i = 0; i < table.size(); ++i) SetGateOffset(table[i], 0x5000 + i);
  SetIdt(table.data(), c.limit);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const sim::Processor &bsp = fw->Bsp();
  // Keeping the table means the register is never reloaded, not merely that it ends with the same
  // value.
  if (c.keptInPlace) {
    EXPECT_EQ(bsp.log.Count(sim::Op::Lidt), 0u);
    EXPECT_EQ(bsp.idtr.base, reinterpret_cast<uint64_t>(table.data()));
    EXPECT_EQ(bsp.idtr.limit, c.limit);
    return;
  }
  // 256 gates of 16 bytes are 4096 bytes, hence the limit 0xFFF.
  ASSERT_EQ(bsp.idtr.limit, 0xFFF);
  ASSERT_NE(bsp.idtr.base, reinterpret_cast<uint64_t>(table.data()));
  auto pool = fw->FindPool(reinterpret_cast<void *>(bsp.idtr.base));
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->type, EfiBootServicesData);
  EXPECT_EQ(pool->size, 4096u);
  const IDT_GATE *grown = CurrentIdt();
  for (size_t i = 0; i < c.copied; ++i) EXPECT_EQ(GateOffset(grown[i]), 0x5000 + i) << "gate " << i;
  // The source table has non-zero offsets beyond the limit too, so copying too many gates would
  // show here, as would pool memory left uncleared.
  for (size_t i = c.copied; i < 256; ++i) EXPECT_TRUE(IsZero(grown[i])) << "gate " << i;
}

// The limits sit at the edges: no complete gate, one gate short of 256, exactly 256, and the
// maximum, where limit + 1 = 0x10000 would become 0 if held in 16 bits.
INSTANTIATE_TEST_SUITE_P(Limits, IdtGrowthCases,
                         ::testing::Values(IdtCase{"Limit0GivesAFreshZeroedTable", 0x0000, 0, false},
                                           IdtCase{"ThirtyTwoGatesAreCopied", 0x01FF, 32, false},
                                           IdtCase{"TwoHundredFiftyFiveGatesAreCopied", 0x0FEF, 255, false},
                                           IdtCase{"FullTableStays", 0x0FFF, 0, true},
                                           IdtCase{"Limit0xFFFFIs4096GatesAndStays", 0xFFFF, 0, true}),
                         [](const ::testing::TestParamInfo<IdtCase> &info) { return std::string(info.param.name); });

TEST_F(IdtGrowth, NoPoolForTheTableKeepsTheOldOneAndOnlyItsVectors) {
  ProvideVectorStubs();
  // Only the first pool request fails, and that is the one for the new table; later requests
  // succeed, so start-up can go on with the old table.
  fw->FailOn(sim::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->Bsp().idtr.base, reinterpret_cast<uint64_t>(firmwareIdt.data()));
  EXPECT_EQ(fw->Bsp().log.Count(sim::Op::Lidt), 0u);
  // The 32-gate table bounds the vectors taken (a write beyond it would be caught by ASan).
  EXPECT_EQ(ExceptionState.VectorCount, 32u);
  // The last gate that exists in the old table is still taken.
  EXPECT_EQ(GateOffset(firmwareIdt[31]), StubAddress(31));
}

using VectorHandoff = StartupFixture;

TEST_F(VectorHandoff, WithoutAHandoffTableEveryGateGetsItsStub) {
  ProvideVectorStubs();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const IDT_GATE *idt = CurrentIdt();
  for (size_t v = 0; v < 256; ++v) {
    ASSERT_EQ(GateOffset(idt[v]), StubAddress(v)) << "vector " << v;
    // The firmware's gates had selector 0x18, and those past the first 32 were zero; all must end
    // up with the same selector and type.
    ASSERT_EQ(idt[v].Selector, 0x38) << "vector " << v;
    ASSERT_EQ(idt[v].TypeAttributes, 0x8E) << "vector " << v;
  }
  EXPECT_EQ(ExceptionState.VectorCount, 256u);
  // The reset leaves this lock at 0, so the 1 shows that start-up put it in its released state.
  EXPECT_EQ(ExceptionState.DumpLock, 1u);
}

TEST_F(VectorHandoff, AttributesDecideWhichGatesAreTaken) {
  ProvideVectorStubs();
  fw->InstallVectorHandoffTable({
      Handoff(2, EFI_VECTOR_HANDOFF_DO_NOT_HOOK),
      Handoff(3, EFI_VECTOR_HANDOFF_HOOK_BEFORE),
      Handoff(4, EFI_VECTOR_HANDOFF_HOOK_AFTER),
      Handoff(5, EFI_VECTOR_HANDOFF_DO_NOT_HOOK),
      Handoff(5, EFI_VECTOR_HANDOFF_HOOK_BEFORE), // a later entry for a vector wins
      Handoff(256, EFI_VECTOR_HANDOFF_DO_NOT_HOOK), // beyond the vectors: ignored
      Handoff(0xFFFFFFFF, EFI_VECTOR_HANDOFF_HOOK_AFTER),
  });
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const IDT_GATE *idt = CurrentIdt();
  const VECTOR_HOOK_RECORD *records = ExceptionState.HookRecords;

  // Do not hook: the firmware's handler and type stay, only the selector follows the new CS.
  EXPECT_EQ(GateOffset(idt[2]), 0x1000u + 2 * 0x10);
  EXPECT_EQ(idt[2].Selector, 0x38);
  EXPECT_EQ(records[2].HandoffAttribute, EFI_VECTOR_HANDOFF_DO_NOT_HOOK);

  // Hook before: the previous owner is remembered, the gate points at the stub.
  EXPECT_EQ(records[3].PreviousHandler, 0x1000u + 3 * 0x10);
  EXPECT_EQ(GateOffset(idt[3]), StubAddress(3));
  EXPECT_EQ(records[5].HandoffAttribute, EFI_VECTOR_HANDOFF_HOOK_BEFORE);
  EXPECT_EQ(records[5].PreviousHandler, 0x1000u + 5 * 0x10);

  // Hook after: also a released lock and a chain-return stub naming the vector.
  EXPECT_EQ(records[4].PreviousHandler, 0x1000u + 4 * 0x10);
  EXPECT_EQ(records[4].HookLock, 1u);
  EXPECT_EQ(std::memcmp(records[4].ChainReturnStub, chainTemplate.data(), VectorStubVectorByte), 0);
  EXPECT_EQ(records[4].ChainReturnStub[VectorStubVectorByte], 4);
  EXPECT_EQ(std::memcmp(records[4].ChainReturnStub + VectorStubVectorByte + 1, chainTemplate.data() + VectorStubVectorByte + 1,
                        VectorStubSize - VectorStubVectorByte - 1),
            0);
  EXPECT_EQ(GateOffset(idt[4]), StubAddress(4));

  // Vectors no entry names.
  EXPECT_EQ(records[6].HandoffAttribute, 0xFFFFFFFFu);
  EXPECT_EQ(records[6].PreviousHandler, ~0ull) << "records start as 0xFF bytes";
  EXPECT_EQ(GateOffset(idt[255]), StubAddress(255));
}

TEST_F(VectorHandoff, UnknownAttributeSkipsTheStubsButNotTheRestOfStartup) {
  ProvideVectorStubs();
  // The unknown attribute, 3, sits between two valid entries to show what happens before and after
  // it.
  fw->InstallVectorHandoffTable({
      Handoff(3, EFI_VECTOR_HANDOFF_HOOK_BEFORE),
      Handoff(7, 3),
      Handoff(9, EFI_VECTOR_HANDOFF_DO_NOT_HOOK),
  });
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const IDT_GATE *idt = CurrentIdt();
  for (size_t v = 0; v < firmwareIdt.size(); ++v) {
    EXPECT_EQ(GateOffset(idt[v]), 0x1000u + v * 0x10) << "vector " << v;
    // Even the selector stays, unlike that of a do-not-hook gate in a successful run, which
    // becomes 0x38.
    EXPECT_EQ(idt[v].Selector, 0x18) << "vector " << v;
  }
  // The entry read before the bad one has already changed its record, and that is not undone; only
  // the gates are left alone.
  EXPECT_EQ(ExceptionState.HookRecords[3].HandoffAttribute, EFI_VECTOR_HANDOFF_HOOK_BEFORE);
  EXPECT_EQ(ExceptionState.HookRecords[9].HandoffAttribute, 0xFFFFFFFFu) << "entries after the bad one are not read";
  EXPECT_EQ(fw->HandlesWith(CpuArchGuid).size(), 1u);
  EXPECT_EQ(fw->HandlesWith(MpServicesGuid).size(), 1u);
  EXPECT_NE(Core.IdleEvent, nullptr);
}

// After the reset the stub address is 0, and no test code replaces it here.
TEST_F(VectorHandoff, ImageWithoutStubsLeavesTheGates) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const IDT_GATE *idt = CurrentIdt();
  for (size_t v = 0; v < firmwareIdt.size(); ++v) EXPECT_EQ(GateOffset(idt[v]), 0x1000u + v * 0x10);
}

namespace {
VOID EFIAPI UnusedHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}
} // namespace

// Each flag sets up one condition; a case without stubs needs no other reason for the gates to
// stay untaken.
struct NoGatesCase {
  const char *name;
  bool stubs;
  bool unknownAttribute;
  bool noPages;
};
[[maybe_unused]] static void PrintTo(const NoGatesCase &c, std::ostream *out) { *out << c.name; }

class HandlersWithoutGates : public StartupFixture, public ::testing::WithParamInterface<NoGatesCase> {};

// A handler registered on a vector whose gate is not the driver's could never run: every vector
// is refused, and the firmware's gates stay as they were.
TEST_P(HandlersWithoutGates, EveryVectorIsRefused) {
  const NoGatesCase &c = GetParam();
  if (c.stubs) ProvideVectorStubs();
  if (c.unknownAttribute) fw->InstallVectorHandoffTable({Handoff(3, EFI_VECTOR_HANDOFF_HOOK_BEFORE), Handoff(7, 3)});
  // Pool requests still work, so the table can grow; only the pages for the hook records are
  // refused.
  if (c.noPages) fw->FailFrom(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw->FindProtocol(CpuArchGuid));
  ASSERT_NE(cpu, nullptr);
  // Covers vectors inside the firmware's 32 gates, among them the two the hand-off entries name,
  // and vectors that only the grown table has.
  for (EFI_EXCEPTION_TYPE v : {0, 3, 7, 14, 31, 0x40, 255}) {
    EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, v, UnusedHandler), EFI_UNSUPPORTED) << "vector " << v;
    // On a usable vector with no handler, null gives EFI_INVALID_PARAMETER; here the vector is
    // refused first.
    EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, v, nullptr), EFI_UNSUPPORTED) << "vector " << v;
    EXPECT_EQ(ExceptionState.Handlers[v], nullptr) << "vector " << v;
  }
  const IDT_GATE *idt = CurrentIdt();
  for (size_t v = 0; v < firmwareIdt.size(); ++v) EXPECT_EQ(GateOffset(idt[v]), 0x1000u + v * 0x10) << "vector " << v;
}

INSTANTIATE_TEST_SUITE_P(
    SetUpAbandoned, HandlersWithoutGates,
    ::testing::Values(NoGatesCase{"UnknownHandoffAttribute", true, true, false},
                      NoGatesCase{"NoMemoryForTheVectorRecords", true, false, true},
                      NoGatesCase{"ImageWithoutStubs", false, false, false}),
    [](const ::testing::TestParamInfo<NoGatesCase> &info) { return std::string(info.param.name); });

TEST_F(VectorHandoff, RecordsAndTheirChainReturnStubsLiveInBootServicesCode) {
  ProvideVectorStubs();
  fw->InstallVectorHandoffTable({Handoff(4, EFI_VECTOR_HANDOFF_HOOK_AFTER)});
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const VECTOR_HOOK_RECORD *records = ExceptionState.HookRecords;
  auto page = fw->FindPageAllocation(reinterpret_cast<uint64_t>(records));
  ASSERT_TRUE(page.has_value()) << "the records are not in pages the firmware handed out";
  EXPECT_EQ(page->type, EfiBootServicesCode);
  EXPECT_EQ(page->base, reinterpret_cast<uint64_t>(records));
  EXPECT_GE(page->pages * EFI_PAGE_SIZE, 256 * sizeof(VECTOR_HOOK_RECORD));
  EXPECT_EQ(records[4].ChainReturnStub[VectorStubVectorByte], 4);
  EXPECT_EQ(records[4].OwnerApicId, NoHookOwner);
  auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw->FindProtocol(CpuArchGuid));
  EXPECT_EQ(cpu->RegisterInterruptHandler(cpu, 4, UnusedHandler), EFI_SUCCESS);
}
