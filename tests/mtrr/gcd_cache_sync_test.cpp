// The GCD cache attributes from the MTRRs: the default pass, the three variable passes, the
// fixed-range runs, capabilities, the firmware's share of variable MTRRs and the calls made.
#include <gtest/gtest.h>

#include <memory>

#include "common/driver_reset.h"
#include "mtrr/gcd_cache_sync.h"
#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_support.h"
#include "platform/firmware.h"
#include "sim/sim.h"

using namespace mtrrtest;

namespace {

constexpr uint64_t Caps = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP |
                          EFI_MEMORY_XP | EFI_MEMORY_RO;

struct AttributeCall {
  uint64_t base, length, attributes;
  friend bool operator==(const AttributeCall &, const AttributeCall &) = default;
};
std::ostream &operator<<(std::ostream &out, const AttributeCall &c) {
  return out << "{0x" << std::hex << c.base << ", 0x" << c.length << ", 0x" << c.attributes << "}";
}

// A DXE phase with system memory [0, 2 GiB), MMIO [0xFE000000, 4 GiB) that is uncached only,
// the rest non-existent, and no CPU architectural protocol (so attribute calls stay in the GCD).
class GcdCacheSync : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    fw = std::make_unique<sim::Firmware>(config);
    CacheFirmwareTables(fw->SystemTable());
    sim::Processor &cpu = fw->Bsp();
    SetVariableCount(cpu, 8);
    cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | UC);
    SetAllFixed(cpu, WB);
    fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, 0, 2 * GiB, Caps);
    fw->Gcd().Add(EfiGcdMemoryTypeMemoryMappedIo, 0xFE000000, 0x2000000, EFI_MEMORY_UC | EFI_MEMORY_XP);
  }
  void TearDown() override {
    fw.reset();
    ResetDriverState();
  }

  std::vector<AttributeCall> Sync() {
    const size_t mark = fw->CallMark();
    SyncGcdFromMtrrs();
    std::vector<AttributeCall> calls;
    for (size_t i = mark; i < fw->Calls().size(); ++i) {
      const sim::FirmwareCall &c = fw->Calls()[i];
      if (c.service == sim::Service::SetMemorySpaceAttributes) calls.push_back({c.args[0], c.args[1], c.args[2]});
    }
    return calls;
  }
  uint64_t AttributesAt(uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    EXPECT_EQ(fw->Gcd().GetDescriptor(address, &d), EFI_SUCCESS);
    return d.Attributes;
  }

  std::unique_ptr<sim::Firmware> fw;
};

} // namespace

TEST(GcdCacheAttribute, FromCacheType) {
  const std::pair<uint32_t, uint64_t> table[] = {{UC, EFI_MEMORY_UC}, {WC, EFI_MEMORY_WC}, {WT, EFI_MEMORY_WT},
                                                 {WP, EFI_MEMORY_WP}, {WB, EFI_MEMORY_WB}, {2, 0},
                                                 {3, 0},              {7, 0},              {0x106, EFI_MEMORY_WB}};
  for (const auto &[type, attribute] : table) EXPECT_EQ(CacheTypeToEfiAttribute(type), attribute) << type;
}

TEST_F(GcdCacheSync, DefaultThenVariableThenOneFixedRun) {
  SetVariable(fw->Bsp(), 0, 0, 2 * GiB, WB, 36);
  const std::vector<AttributeCall> expected = {
      // Default UC on every existing descriptor, never on non-existent space.
      {0, 2 * GiB, EFI_MEMORY_UC},
      {0xFE000000, 0x2000000, EFI_MEMORY_UC},
      // The WB MTRR.
      {0, 2 * GiB, EFI_MEMORY_WB},
      // The fixed MTRRs, all WB: one run.
      {0, 0x100000, EFI_MEMORY_WB},
  };
  EXPECT_EQ(Sync(), expected);
  EXPECT_EQ(AttributesAt(0x1000), EFI_MEMORY_WB);
  EXPECT_EQ(AttributesAt(0xFF000000), EFI_MEMORY_UC);
}

TEST_F(GcdCacheSync, ThreeFixedRunsInOrder) {
  sim::Processor &cpu = fw->Bsp();
  cpu.msr.Define(0x259, 0);                                         // [0xA0000, 0xC0000) UC
  for (uint32_t i = 3; i < FixedRangeCount; ++i) cpu.msr.Define(FixedRangeTable[i].Msr, 0x0505050505050505);
  std::vector<AttributeCall> calls = Sync();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(std::vector<AttributeCall>(calls.begin() + 2, calls.end()),
            (std::vector<AttributeCall>{{0, 0xA0000, EFI_MEMORY_WB},
                                        {0xA0000, 0x20000, EFI_MEMORY_UC},
                                        {0xC0000, 0x40000, EFI_MEMORY_WP}}));
}

TEST_F(GcdCacheSync, PrecedenceCapabilitiesAndOtherBits) {
  sim::Processor &cpu = fw->Bsp();
  fw->Gcd().SetAttributes(1 * GiB, 0x1000, EFI_MEMORY_XP); // a descriptor of its own, kept XP
  SetVariable(cpu, 0, 1 * GiB, 512 * MiB, UC, 36);     // applied last, whatever its slot
  SetVariable(cpu, 1, 0, 2 * GiB, WB, 36);
  SetVariable(cpu, 2, 1 * GiB, 1 * GiB, WT, 36);       // over WB
  SetVariable(cpu, 3, 0xFE000000, 0x1000000, WB, 36);  // the MMIO is not WB-capable
  const uint64_t p = 1 * GiB + 0x1000;
  EXPECT_EQ(Sync(), (std::vector<AttributeCall>{{0, 1 * GiB, EFI_MEMORY_UC},
                                                {1 * GiB, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_XP},
                                                {p, 1 * GiB - 0x1000, EFI_MEMORY_UC},
                                                {0xFE000000, 0x2000000, EFI_MEMORY_UC},
                                                {0, 1 * GiB, EFI_MEMORY_WB},
                                                {1 * GiB, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_XP},
                                                {p, 1 * GiB - 0x1000, EFI_MEMORY_WB},
                                                {0xFE000000, 0x1000000, 0},
                                                {1 * GiB, 0x1000, EFI_MEMORY_WT | EFI_MEMORY_XP},
                                                {p, 1 * GiB - 0x1000, EFI_MEMORY_WT},
                                                {1 * GiB, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_XP},
                                                {p, 512 * MiB - 0x1000, EFI_MEMORY_UC},
                                                {0, 0x100000, EFI_MEMORY_WB}}));
  EXPECT_EQ(AttributesAt(0xFE000000), 0u) << "no cache attribute where the capability is missing";
  EXPECT_EQ(AttributesAt(0xFF000000), EFI_MEMORY_UC);
  EXPECT_EQ(AttributesAt(1 * GiB), EFI_MEMORY_UC | EFI_MEMORY_XP);
  EXPECT_EQ(AttributesAt(1 * GiB + 512 * MiB), EFI_MEMORY_WT);
}

TEST_F(GcdCacheSync, OnlyTheFirmwaresShareOfVariableMtrrs) {
  sim::Processor &cpu = fw->Bsp();
  SetVariable(cpu, 6, 0, 1 * GiB, WB, 36);
  SetVariable(cpu, 7, 1 * GiB, 1 * GiB, WB, 36);
  EXPECT_EQ(Sync().size(), 3u) << "default twice and the fixed run: slots 6 and 7 are ignored";

  SetVariableCount(cpu, 1);
  SetAllFixed(cpu, WB);
  SetVariable(cpu, 0, 0, 1 * GiB, WB, 36);
  // The first refresh has split off [0, 1 MiB) in the GCD map.
  EXPECT_EQ(Sync(), (std::vector<AttributeCall>{{0, 0x100000, EFI_MEMORY_UC},
                                                {0x100000, 2 * GiB - 0x100000, EFI_MEMORY_UC},
                                                {0xFE000000, 0x2000000, EFI_MEMORY_UC},
                                                {0, 0x100000, EFI_MEMORY_WB}}))
      << "VCNT 1: the default type and the fixed MTRRs only";
}

TEST_F(GcdCacheSync, MtrrWhoseLastByteLiesInNoDescriptorChangesNothing) {
  sim::Processor &cpu = fw->Bsp();
  cpu.cpuid.SetAddressSizes(39, 48); // the GCD covers 2^36 only
  SetVariable(cpu, 0, 32 * GiB, 64 * GiB, WB, 39);
  EXPECT_EQ(Sync().size(), 3u);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR map[1] = {{0, 2 * GiB, Caps, 0, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr}};
  EXPECT_EQ(SetGcdCacheAttribute(map, 1, 1 * GiB, 2 * GiB, EFI_MEMORY_WB), EFI_NOT_FOUND);
}

TEST_F(GcdCacheSync, NoMapNoRefresh) {
  fw->FailOn(sim::Service::GetMemorySpaceMap, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Sync().empty());
}

// The GCD takes the types in force: with the MTRRs disabled every existing descriptor is UC,
// whatever the stale pairs and fixed bytes say; with only the fixed ranges disabled the variable
// MTRRs decide below 1 MiB too.
TEST_F(GcdCacheSync, DisabledHandoffsGiveTheTypesInForce) {
  struct Case {
    const char *what;
    uint64_t defType;
    uint64_t atFirstPage, atOneGib;
  };
  const Case cases[] = {
      {"DEF_TYPE 0x000: all UC", 0x000, EFI_MEMORY_UC, EFI_MEMORY_UC},
      {"DEF_TYPE 0x006: all UC, default ignored", 0x006, EFI_MEMORY_UC, EFI_MEMORY_UC},
      {"DEF_TYPE 0x800: the variable MTRRs below 1 MiB", 0x800, EFI_MEMORY_WT, EFI_MEMORY_WB},
      {"DEF_TYPE 0xC00: the fixed bytes below 1 MiB", 0xC00, EFI_MEMORY_WB, EFI_MEMORY_WB},
  };
  for (const Case &c : cases) {
    sim::Processor &cpu = fw->Bsp();
    cpu.msr.Define(DefTypeMsr, c.defType);
    SetVariable(cpu, 0, 0, 2 * GiB, WB, 36);
    SetVariable(cpu, 1, 0, 0x100000, WT, 36); // WT over WB below 1 MiB
    Sync();
    EXPECT_EQ(AttributesAt(0x1000), c.atFirstPage) << c.what;
    EXPECT_EQ(AttributesAt(1 * GiB), c.atOneGib) << c.what;
    EXPECT_EQ(AttributesAt(0xFF000000), EFI_MEMORY_UC) << c.what;
  }
}
