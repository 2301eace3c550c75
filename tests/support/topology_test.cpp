// APIC ID splitting: leaf 0xB, the legacy leaf 1/4 counts, the AMD topology extensions and
// leaf 0x1F, on hand-built CPUID and on CPUID recorded from QEMU guests.
#include <gtest/gtest.h>

#include "cpuid_fixture.h"
#include "qemu_cpuid.h"
#include "sim/sim.h"
#include "support/topology.h"

namespace {

using fixture::SetLeaf1;
using fixture::SetLevels;
using fixture::SourceOf;

struct Location {
  UINT32 package = ~0u, core = ~0u, thread = ~0u;
  friend bool operator==(const Location &, const Location &) = default;
};
std::ostream &operator<<(std::ostream &out, const Location &l) {
  return out << "{package " << l.package << ", core " << l.core << ", thread " << l.thread << "}";
}

Location Split(const sim::CpuidTable &table, UINT32 id) {
  Location l;
  ApicIdToLocation(SourceOf(table), id, &l.package, &l.core, &l.thread);
  return l;
}

struct ExtendedLocation {
  UINT32 package = ~0u, die = ~0u, tile = ~0u, module = ~0u, core = ~0u, thread = ~0u;
  friend bool operator==(const ExtendedLocation &, const ExtendedLocation &) = default;
};
std::ostream &operator<<(std::ostream &out, const ExtendedLocation &l) {
  return out << "{package " << l.package << ", die " << l.die << ", tile " << l.tile << ", module " << l.module
             << ", core " << l.core << ", thread " << l.thread << "}";
}

ExtendedLocation SplitExtended(const sim::CpuidTable &table, UINT32 id) {
  ExtendedLocation l;
  ApicIdToExtendedLocation(SourceOf(table), id, &l.package, &l.die, &l.tile, &l.module, &l.core, &l.thread);
  return l;
}

sim::CpuidTable Intel(uint32_t maxBasic) {
  sim::CpuidTable t;
  t.SetVendor("GenuineIntel", maxBasic);
  t.SetMaxExtendedLeaf(0x80000008);
  return t;
}

sim::CpuidTable Amd(uint32_t maxBasic, uint32_t maxExtended) {
  sim::CpuidTable t;
  t.SetVendor("AuthenticAMD", maxBasic);
  t.SetMaxExtendedLeaf(maxExtended);
  return t;
}

// AMD topology extensions: 0x80000001 ECX bit 22, ApicIdCoreIdSize in 0x80000008 ECX 15:12 and
// threads per core minus one in 0x8000001E EBX 15:8.
void SetAmdTopology(sim::CpuidTable &t, bool topoext, uint32_t coreIdSize, uint32_t threadsPerCore) {
  t.Edit(0x80000001).ecx = topoext ? 1u << 22 : 0;
  t.Edit(0x80000008).ecx = coreIdSize << 12;
  t.Set(0x8000001E, {0, (threadsPerCore - 1) << 8, 0, 0});
}

TEST(ApicIdToLocation, WithoutHttEverythingIsZero) {
  sim::CpuidTable t = Intel(0x1E);
  SetLeaf1(t, 16, false);
  SetLevels(t, 0xB, {{1, 1}, {4, 2}});
  for (UINT32 id : {0x25u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Split(t, id), (Location{0, 0, 0})) << id;
    EXPECT_EQ(SplitExtended(t, id), (ExtendedLocation{0, 0, 0, 0, 0, 0})) << id;
  }
}

TEST(ApicIdToLocation, Leaf0BSplitsBySmtAndCoreShifts) {
  sim::CpuidTable t = Intel(0xB);
  SetLeaf1(t, 0, true);
  SetLevels(t, 0xB, {{1, 1}, {4, 2}});
  EXPECT_EQ(Split(t, 0x25), (Location{2, 2, 1}));
  // A level before the core level is skipped; a walk ending without one leaves no core bits.
  SetLevels(t, 0xB, {{1, 1}, {2, 3}, {5, 2}});
  EXPECT_EQ(Split(t, 0x25), (Location{1, 2, 1}));
  SetLevels(t, 0xB, {{1, 1}});
  EXPECT_EQ(Split(t, 0x25), (Location{0x12, 0, 1}));
}

TEST(ApicIdToLocation, Leaf0BWalkIsBoundedWhenNoLevelEnds) {
  sim::CpuidTable t = Intel(0xB);
  SetLeaf1(t, 0, true);
  t.Set(0xB, {1, 1, 1u << 8, 0}); // every sub-leaf answers "SMT"
  EXPECT_EQ(Split(t, 0x25), (Location{0x12, 0, 1}));
}

TEST(ApicIdToLocation, LegacyCountsWhenLeaf0BReportsNothing) {
  sim::CpuidTable t = Intel(0xB);
  SetLeaf1(t, 16, true);
  t.SetSub(0xB, 0, {1, 0, 0x100, 0}); // EBX 0: leaf 0xB unusable
  t.SetSub(0x4, 0, {1u << 14 | 0x121, 0, 0, 0}); // bits 25:14 = 1: K = 2
  // L 16, K 2: t = width(7) = 3, c = width(1) = 1.
  EXPECT_EQ(Split(t, 0x1D), (Location{1, 1, 5}));
  LOCATION_WIDTHS w = LocationWidths(SourceOf(t));
  EXPECT_EQ(w.ThreadBits, 3u);
  EXPECT_EQ(w.CoreBits, 1u);
  // Leaf 4 EAX 0 (and a maximum leaf below 4) keeps K = 1.
  t.SetSub(0x4, 0, {0, 0, 0, 0});
  EXPECT_EQ(Split(t, 0x1D), (Location{1, 0, 0xD}));
}

struct AmdCase {
  const char *what;
  bool topoext;
  uint32_t maxExtended, coreIdSize, threadsPerCore, logicalLeaf1;
  uint32_t threadBits, coreBits;
};

const AmdCase AmdCases[] = {
    {"topology extensions: L 16, K 8", true, 0x8000001E, 4, 2, 0, 1, 3},
    {"one thread per core", true, 0x8000001E, 3, 1, 0, 0, 3},
    {"no topology extensions: leaf 1 count, K 1", false, 0x8000001E, 4, 2, 8, 3, 0},
    {"leaf 0x8000001E beyond the maximum", true, 0x80000008, 4, 2, 8, 3, 0},
    // More threads per core than the core-ID field holds gives no whole core: one core, the
    // field taken as thread bits, and no division by zero.
    {"core count 0, core-ID size 0", true, 0x8000001E, 0, 2, 0, 0, 0},
    {"core count 0, core-ID size 1", true, 0x8000001E, 1, 4, 0, 1, 0},
};

TEST(ApicIdToLocation, AmdTopologyExtensionCounts) {
  for (const AmdCase &c : AmdCases) {
    sim::CpuidTable t = Amd(0x1, c.maxExtended);
    SetLeaf1(t, c.logicalLeaf1, true);
    SetAmdTopology(t, c.topoext, c.coreIdSize, c.threadsPerCore);
    const LOCATION_WIDTHS w = LocationWidths(SourceOf(t));
    EXPECT_EQ(w.ThreadBits, c.threadBits) << c.what;
    EXPECT_EQ(w.CoreBits, c.coreBits) << c.what;
    const UINT32 id = 0x1D;
    const Location expected = {id >> (c.threadBits + c.coreBits), (id >> c.threadBits) & ((1u << c.coreBits) - 1),
                               id & ((1u << c.threadBits) - 1)};
    EXPECT_EQ(Split(t, id), expected) << c.what;
  }
}

TEST(ApicIdToLocation, FieldWidthOf32TakesNoBits) {
  // HTT with a logical count of 0: t = width(0 - 1) = 32, which the 32-bit shift takes as 0.
  sim::CpuidTable t = Intel(0x1);
  SetLeaf1(t, 0, true);
  EXPECT_EQ(Split(t, 0x25), (Location{0x25, 0, 0}));
}

TEST(ApicIdToLocation, NullOutputsAreNotWritten) {
  sim::CpuidTable t = Intel(0xB);
  SetLeaf1(t, 0, true);
  SetLevels(t, 0xB, {{1, 1}, {4, 2}});
  UINT32 core = ~0u;
  ApicIdToLocation(SourceOf(t), 0x25, nullptr, &core, nullptr);
  EXPECT_EQ(core, 2u);
  UINT32 die = ~0u, thread = ~0u;
  ApicIdToExtendedLocation(SourceOf(t), 0x25, nullptr, &die, nullptr, nullptr, nullptr, &thread);
  EXPECT_EQ(die, 0u);
  EXPECT_EQ(thread, 1u);
}

struct ExtendedCase {
  const char *what;
  std::vector<fixture::Level> levels;
  UINT32 id;
  ExtendedLocation expected;
};

const ExtendedCase ExtendedCases[] = {
    // Only SMT and core: module, tile and die take no bits; the package is id >> 3.
    {"SMT 1, core 3", {{1, 1}, {3, 2}}, 0xFFFFFFFF, {0x1FFFFFFF, 0, 0, 0, 3, 1}},
    {"every level", {{1, 1}, {3, 2}, {4, 3}, {6, 4}, {7, 5}}, 0x2F5, {5, 1, 3, 0, 2, 1}},
    {"levels out of order", {{7, 5}, {3, 2}, {1, 1}}, 0x2F5, {5, 14, 0, 0, 2, 1}},
    {"level types above 6 are ignored", {{1, 1}, {9, 7}, {3, 2}}, 0x25, {4, 0, 0, 0, 2, 1}},
    {"no level at all", {}, 0x25, {0, 0, 0, 0, 0, 0}},
};

TEST(ApicIdToExtendedLocation, Leaf1FSplitsEveryLevel) {
  for (const ExtendedCase &c : ExtendedCases) {
    sim::CpuidTable t = Intel(0x1F);
    SetLeaf1(t, 0, false); // not looked at when leaf 0x1F exists
    SetLevels(t, 0x1F, c.levels);
    EXPECT_EQ(SplitExtended(t, c.id), c.expected) << c.what;
  }
}

TEST(ApicIdToExtendedLocation, WithoutLeaf1FUsesTheThreeLevelSplit) {
  sim::CpuidTable t = Intel(0x1E);
  SetLeaf1(t, 0, true);
  SetLevels(t, 0xB, {{1, 1}, {4, 2}});
  SetLevels(t, 0x1F, {{2, 1}, {5, 2}}); // beyond the maximum leaf: ignored
  EXPECT_EQ(SplitExtended(t, 0x25), (ExtendedLocation{2, 0, 0, 0, 2, 1}));
}

// QEMU guests with two packages of two cores of two threads.
class QemuTopology : public testing::TestWithParam<const qemu::CpuModel *> {};

TEST_P(QemuTopology, SplitsEveryApicIdOfTheMachine) {
  sim::CpuidTable t;
  qemu::Load(*GetParam(), t);
  for (UINT32 id = 0; id < 8; ++id) {
    EXPECT_EQ(Split(t, id), (Location{id >> 2, (id >> 1) & 1, id & 1})) << id;
    EXPECT_EQ(SplitExtended(t, id), (ExtendedLocation{id >> 2, 0, 0, 0, (id >> 1) & 1, id & 1})) << id;
  }
}

TEST_P(QemuTopology, LegacyCountsWithoutLeaf0B) {
  sim::CpuidTable t;
  qemu::Load(*GetParam(), t);
  t.Edit(0).eax = 0xA;
  // Only KVM's EPYC has the AMD topology extensions; the others see four logical processors
  // of one core (leaf 4 of the Skylake model counts the threads sharing its L1 cache: 1).
  const bool topoext = GetParam() == &qemu::KvmEpyc;
  const LOCATION_WIDTHS w = LocationWidths(SourceOf(t));
  EXPECT_EQ(w.ThreadBits, topoext ? 1u : 2u);
  EXPECT_EQ(w.CoreBits, topoext ? 1u : 0u);
  EXPECT_EQ(Split(t, 6).package, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, QemuTopology, testing::ValuesIn(qemu::AllModels),
                         [](const testing::TestParamInfo<const qemu::CpuModel *> &info) { return info.param->name; });

TEST(ApicIdToLocation, LiveFormReadsTheCurrentProcessor) {
  sim::Machine machine;
  qemu::Load(qemu::TcgSkylakeClient, machine.Bsp().cpuid);
  Location l;
  ApicIdToLocation(5, &l.package, &l.core, &l.thread);
  EXPECT_EQ(l, (Location{1, 0, 1}));
  ExtendedLocation e;
  ApicIdToExtendedLocation(7, &e.package, &e.die, &e.tile, &e.module, &e.core, &e.thread);
  EXPECT_EQ(e, (ExtendedLocation{1, 0, 0, 0, 1, 1}));
}

} // namespace
