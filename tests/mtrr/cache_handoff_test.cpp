// SetMemoryAttributes on the MTRR hand-offs other firmware leaves: MTRRs disabled, fixed
// ranges disabled, fixed bytes of any value, APs with more variable MTRRs than the BSP; and
// calls whose page half cannot be done. Every call goes through the GCD, as the DXE core makes
// it; results are judged by the independent MTRR evaluator on every processor, by the
// page-table walker, and a refused call must leave the GCD map, every processor's MTRRs and
// every page entry as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "common/driver_reset.h"
#include "core/core_state.h"
#include "core/cpu_arch_protocol.h"
#include "mtrr/fake_mp_services.h"
#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_oracle.h"
#include "paging/page_attributes.h"
#include "paging/page_table_oracle.h"
#include "platform/firmware.h"
#include "sim/sim.h"

using namespace mtrrtest;

namespace {

const EFI_GUID MpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
const EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
constexpr uint64_t CacheCaps = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;
constexpr uint64_t AccessCaps = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
constexpr uint32_t Width = 36;
constexpr uint64_t Top = 1ull << Width;

oracle::Registers RegistersOf(const sim::Processor &cpu, uint32_t vcnt) {
  oracle::Registers r;
  r.width = Width;
  r.defType = cpu.msr.Peek(DefTypeMsr);
  for (uint32_t i = 0; i < FixedRangeCount; ++i) r.fixed[i] = cpu.msr.Peek(FixedRangeTable[i].Msr);
  for (uint32_t n = 0; n < vcnt; ++n) r.variable.push_back({cpu.msr.Peek(PhysBaseMsr(n)), cpu.msr.Peek(PhysMaskMsr(n))});
  return r;
}

// The effective map the oracle reads from the registers (types at every boundary).
oracle::TypeMap EffectiveMap(const oracle::Registers &r) {
  oracle::TypeMap map;
  for (uint64_t point : oracle::Boundaries(r, {Top})) {
    if (point >= Top) break;
    map[point] = oracle::EffectiveType(r, point);
  }
  map[Top] = -2;
  return map;
}

std::map<uint32_t, uint64_t> MtrrValues(const sim::Processor &cpu, uint32_t vcnt) {
  std::map<uint32_t, uint64_t> values = {{DefTypeMsr, cpu.msr.Peek(DefTypeMsr)}};
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) values[row.Msr] = cpu.msr.Peek(row.Msr);
  for (uint32_t n = 0; n < vcnt; ++n) {
    values[PhysBaseMsr(n)] = cpu.msr.Peek(PhysBaseMsr(n));
    values[PhysMaskMsr(n)] = cpu.msr.Peek(PhysMaskMsr(n));
  }
  return values;
}

struct Handoff {
  const char *what;
  uint64_t defType;
  uint8_t fixedType;
};
// Disabled, fixed ranges disabled, and fully enabled with a default of WB; each with the fixed
// bytes all UC and all WB, and [0, 2 GiB) WB in slot 0.
const Handoff Handoffs[] = {
    {"DEF_TYPE 0x000, fixed bytes UC", 0x000, UC}, {"DEF_TYPE 0x000, fixed bytes WB", 0x000, WB},
    {"DEF_TYPE 0x800, fixed bytes UC", 0x800, UC}, {"DEF_TYPE 0x800, fixed bytes WB", 0x800, WB},
    {"DEF_TYPE 0xC06, fixed bytes UC", 0xC06, UC}, {"DEF_TYPE 0xC06, fixed bytes WB", 0xC06, WB},
};

// Three processors, the BSP with VCNT 8 and the APs with bspVcnt or apVcnt; the GCD holds
// system memory [0, 4 GiB) and MMIO up to 64 GiB, and calls the driver's SetMemoryAttributes.
class CacheHandoff : public ::testing::Test {
protected:
  void Build(const Handoff &h, uint32_t apVcnt = 8) {
    fw.reset();
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    config.machine.processors = 3;
    fw = std::make_unique<sim::Firmware>(config);
    CacheFirmwareTables(fw->SystemTable());
    vcnt[0] = 8;
    vcnt[1] = vcnt[2] = apVcnt;
    for (uint32_t i = 0; i < 3; ++i) {
      sim::Processor &cpu = fw->machine.Cpu(i);
      SetVariableCount(cpu, vcnt[i]);
      cpu.cpuid.SetAddressSizes(Width, 48);
      cpu.msr.Define(DefTypeMsr, h.defType);
      SetAllFixed(cpu, h.fixedType);
      SetVariable(cpu, 0, 0, 2 * GiB, WB, Width);
    }
    fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, 0, 4 * GiB, CacheCaps | AccessCaps);
    fw->Gcd().Add(EfiGcdMemoryTypeMemoryMappedIo, 4 * GiB, Top - 4 * GiB, CacheCaps | AccessCaps);
    fw->InstallProtocol(CpuArchGuid, &CpuArchProtocol);
    mp.protocol = EFI_MP_SERVICES_PROTOCOL{};
    mp.protocol.StartupAllAPs = FakeMpServices::StartupAllAPs;
    mp.machine = &fw->machine;
    mp.answer = EFI_SUCCESS;
    mp.calls.clear();
    mp.snapshots.clear();
    fw->InstallProtocol(MpServicesGuid, &mp);
  }
  void TearDown() override {
    fw.reset();
    ResetDriverState();
  }

  EFI_STATUS ThroughGcd(uint64_t base, uint64_t length, uint64_t attributes) {
    return fw->DxeServices()->SetMemorySpaceAttributes(base, length, attributes);
  }
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdMap() const { return fw->Gcd().Descriptors(); }
  oracle::Translation At(uint64_t va) const { return oracle::Translate(fw->Bsp().cr3, 4, va); }

  // The whole state a refused call must leave alone.
  struct State {
    std::vector<std::map<uint32_t, uint64_t>> mtrrs;
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd;
    std::vector<uint64_t> leaves; // raw leaf entries at the probes
    std::vector<unsigned> leafSizes;
  };
  State Capture(const std::vector<uint64_t> &probes) const {
    State s;
    for (uint32_t i = 0; i < 3; ++i) s.mtrrs.push_back(MtrrValues(fw->machine.Cpu(i), vcnt[i]));
    s.gcd = GcdMap();
    for (uint64_t p : probes) {
      s.leaves.push_back(At(p).leaf);
      s.leafSizes.push_back(static_cast<unsigned>(At(p).leafSize));
    }
    return s;
  }
  void ExpectUnchanged(const State &before, const std::vector<uint64_t> &probes, const std::string &what) const {
    const State after = Capture(probes);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(after.mtrrs[i], before.mtrrs[i]) << what << ": processor " << i;
    ASSERT_EQ(after.gcd.size(), before.gcd.size()) << what;
    for (size_t i = 0; i < after.gcd.size(); ++i) {
      EXPECT_EQ(after.gcd[i].BaseAddress, before.gcd[i].BaseAddress) << what;
      EXPECT_EQ(after.gcd[i].Length, before.gcd[i].Length) << what;
      EXPECT_EQ(after.gcd[i].Attributes, before.gcd[i].Attributes) << what << ": descriptor " << i;
    }
    EXPECT_EQ(after.leaves, before.leaves) << what << ": a page entry changed";
    EXPECT_EQ(after.leafSizes, before.leafSizes) << what << ": a page was split";
  }

  std::unique_ptr<sim::Firmware> fw;
  FakeMpServices mp;
  uint32_t vcnt[3] = {8, 8, 8};
};

struct Request {
  const char *what;
  uint64_t base, length, attribute;
  uint8_t type;
};
const Request Requests[] = {
    {"WB above 2 GiB", 2 * GiB, 1 * GiB, EFI_MEMORY_WB, WB},
    {"UC for the VGA hole", 0xA0000, 0x20000, EFI_MEMORY_UC, UC},
    {"WT above 1 MiB only", 1 * GiB, 16 * MiB, EFI_MEMORY_WT, WT},
    {"WT across 1 MiB", 0xC0000, 0x140000, EFI_MEMORY_WT, WT},
    {"WC in the MMIO", 8 * GiB, 2 * MiB, EFI_MEMORY_WC, WC},
    {"WP in the MMIO", 6 * GiB, 1 * GiB, EFI_MEMORY_WP, WP},
};

} // namespace

// Each hand-off, each request: the oracle's map of every processor afterwards is the map that
// was in force (E clear: all UC; FE clear: the variable MTRRs below 1 MiB) with the request
// written into it, E is set, FE is set whenever the fixed MTRRs are in use, and the GCD holds
// the new type.
TEST_F(CacheHandoff, EveryHandoffGetsExactlyTheTypeAskedAndKeepsTheRest) {
  for (const Handoff &h : Handoffs) {
    for (const Request &q : Requests) {
      Build(h);
      const std::string what = std::string(h.what) + ", " + q.what;
      oracle::TypeMap expected = EffectiveMap(RegistersOf(fw->Bsp(), 8));
      oracle::Assign(expected, q.base, q.base + q.length, q.type);
      ASSERT_EQ(ThroughGcd(q.base, q.length, q.attribute), EFI_SUCCESS) << what;
      // With the MTRRs off, UC is in force everywhere and nothing needs enabling.
      const bool nothingToDo = (h.defType & DefTypeE) == 0 && q.type == UC;
      for (uint32_t i = 0; i < 3; ++i) {
        const oracle::Registers after = RegistersOf(fw->machine.Cpu(i), 8);
        const std::string difference = oracle::Compare(after, expected, Top);
        EXPECT_TRUE(difference.empty()) << what << ", processor " << i << ": " << difference;
        EXPECT_EQ(after.defType & (DefTypeE | DefTypeFe), nothingToDo ? 0 : DefTypeE | DefTypeFe)
            << what << ", processor " << i;
      }
      EXPECT_EQ(MtrrTypeAtAddress(q.base), q.type) << what;
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
      ASSERT_EQ(fw->DxeServices()->GetMemorySpaceDescriptor(q.base, &d), EFI_SUCCESS);
      EXPECT_EQ(d.Attributes & CacheCaps, q.attribute) << what;
    }
  }
}

// FE clear with a variable MTRR that ends inside a fixed sub-range: no fixed byte can hold both
// types, so the first MiB stays with the variable MTRRs, FE stays clear, and a change above and
// one below 1 MiB both keep every other address's type.
TEST_F(CacheHandoff, FixedRangesOffWithAFinerVariableMapStayOff) {
  for (const Request &q : Requests) {
    Build({"DEF_TYPE 0x800", 0x800, WB});
    for (uint32_t i = 0; i < 3; ++i) SetVariable(fw->machine.Cpu(i), 1, 0x41000, 0x1000, UC, Width);
    oracle::TypeMap expected = EffectiveMap(RegistersOf(fw->Bsp(), 8));
    oracle::Assign(expected, q.base, q.base + q.length, q.type);
    ASSERT_EQ(ThroughGcd(q.base, q.length, q.attribute), EFI_SUCCESS) << q.what;
    for (uint32_t i = 0; i < 3; ++i) {
      const oracle::Registers after = RegistersOf(fw->machine.Cpu(i), 8);
      const std::string difference = oracle::Compare(after, expected, Top);
      EXPECT_TRUE(difference.empty()) << q.what << ", processor " << i << ": " << difference;
      EXPECT_EQ(after.defType & (DefTypeE | DefTypeFe), DefTypeE) << q.what;
    }
  }
}

// Refused page halves: beyond the mapped space, across an unmapped hole, a split without
// memory. The call fails with the status of the page half and changes nothing anywhere.
TEST_F(CacheHandoff, ARefusedPageHalfChangesNoMtrrNoEntryAndNoGcdAttribute) {
  struct Case {
    const char *what;
    uint64_t base, length, attributes;
    EFI_STATUS status;
    bool hole, noMemory;
  };
  const Case cases[] = {
      {"beyond the mapped space", Top - 2 * MiB, 4 * MiB, EFI_MEMORY_WC | EFI_MEMORY_XP, EFI_UNSUPPORTED, false, false},
      {"across an unmapped hole", 3 * GiB, 6 * MiB, EFI_MEMORY_WB | EFI_MEMORY_RO, EFI_UNSUPPORTED, true, false},
      {"a split without memory", 2 * GiB + 0x1000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RO, EFI_OUT_OF_RESOURCES,
       false, true},
  };
  for (const Handoff &h : Handoffs) {
    for (const Case &c : cases) {
      Build(h);
      const std::string what = std::string(h.what) + ", " + c.what;
      if (c.hole) {
        // The 2 MiB page at 3 GiB + 2 MiB is not mapped.
        uint64_t *pml4 = reinterpret_cast<uint64_t *>(fw->Bsp().cr3);
        uint64_t *pdpt = reinterpret_cast<uint64_t *>(pml4[0] & oracle::Frame);
        uint64_t *pd = reinterpret_cast<uint64_t *>(pdpt[3] & oracle::Frame);
        pd[1] = 0;
      }
      if (c.noMemory) fw->FailFrom(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
      const std::vector<uint64_t> probes = {c.base, c.base + c.length - 0x1000, 3 * GiB, 2 * GiB};
      const State before = Capture(probes);
      // The cache type alone would be accepted; only the page half refuses.
      EXPECT_EQ(ThroughGcd(c.base, c.length, c.attributes), c.status) << what;
      ExpectUnchanged(before, probes, what);
      fw->ClearFailures();
    }
  }
}

// When the cache half fails, the access half is not done: no page entry changes, also for a
// range whose split pages were already set aside.
TEST_F(CacheHandoff, ARefusedCacheHalfChangesNoPageEntry) {
  struct Case {
    const char *what;
    uint64_t base, length, attributes;
    EFI_STATUS status;
    EFI_STATUS mpAnswer;
  };
  const Case cases[] = {
      {"off the fixed sub-ranges", 0xC0800, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RO, EFI_UNSUPPORTED, EFI_SUCCESS},
      {"an AP busy", 2 * GiB + 0x1000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_XP, EFI_OUT_OF_RESOURCES, EFI_NOT_READY},
      {"more MTRRs than the firmware's share", 2 * GiB + 0x3000, 0x5000, EFI_MEMORY_WC | EFI_MEMORY_RP,
       EFI_OUT_OF_RESOURCES, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    Build(Handoffs[5]);
    // Five WT blocks in use leave the firmware no room for the three a WC run needs.
    if (c.base == 2 * GiB + 0x3000) {
      for (uint32_t n = 1; n < 6; ++n) {
        for (uint32_t i = 0; i < 3; ++i) SetVariable(fw->machine.Cpu(i), n, n * 16 * GiB / 4, 1 * GiB, WT, Width);
      }
    }
    mp.answer = c.mpAnswer;
    // The range was read-only and non-executable before.
    ASSERT_EQ(ApplyPageAttributes(nullptr, c.base & ~0x1FFFFFull, 2 * MiB, EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_SUCCESS);
    const std::vector<uint64_t> probes = {c.base, c.base + c.length - 0x1000, c.base & ~0x1FFFFFull};
    const State before = Capture(probes);
    EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, c.base, c.length, c.attributes), c.status) << c.what;
    ExpectUnchanged(before, probes, c.what);
  }
}

// A request with only a cache type leaves exactly no access protection (present, writable,
// executable), whatever the pages had, also when the MTRRs had the type already.
TEST_F(CacheHandoff, ACacheTypeAloneLeavesThePagesPresentWritableExecutable) {
  const uint64_t before[] = {EFI_MEMORY_RO, EFI_MEMORY_RP, EFI_MEMORY_XP, EFI_MEMORY_RO | EFI_MEMORY_RP | EFI_MEMORY_XP};
  const Request requests[] = {
      {"a new type", 6 * GiB, 4 * MiB, EFI_MEMORY_WT, WT},
      {"the type in force", 1 * GiB, 4 * MiB, EFI_MEMORY_WB, WB},
      {"a new type, split pages", 2 * GiB + 0x3000, 0x2000, EFI_MEMORY_UC, UC},
  };
  for (const Request &q : requests) {
    for (uint64_t access : before) {
      Build(Handoffs[5]);
      const uint64_t from = (q.base & ~0x1FFFFFull) - 2 * MiB;
      const uint64_t to = ((q.base + q.length + 0x1FFFFF) & ~0x1FFFFFull) + 2 * MiB;
      ASSERT_EQ(ApplyPageAttributes(nullptr, from, to - from, access), EFI_SUCCESS);
      ASSERT_EQ(SetMemoryAttributes(&CpuArchProtocol, q.base, q.length, q.attribute), EFI_SUCCESS) << q.what;
      for (uint64_t a = q.base; a < q.base + q.length; a += 0x1000) {
        const oracle::Translation t = At(a);
        EXPECT_TRUE(t.present && t.writable && !t.executeDisable)
            << q.what << std::hex << ", access before 0x" << access << ", page 0x" << a;
      }
      // Pages outside the range keep what they had.
      const oracle::Translation outside = At(q.base + q.length);
      EXPECT_EQ(outside.writable, (access & EFI_MEMORY_RO) == 0) << q.what;
      EXPECT_EQ(MtrrTypeAtAddress(q.base), q.type);
    }
  }
}

namespace {
// Leaves a recognisable pattern where the next call's stack frames will lie.
[[gnu::noinline]] void DirtyTheStack() {
  volatile uint8_t junk[32768];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}
} // namespace

// APs with VCNT 10 under a BSP with VCNT 8: the broadcast snapshot holds zero past the BSP's
// pairs, so the APs' two extra pairs end disabled, not filled from the BSP's stack.
TEST_F(CacheHandoff, ApsWithMoreVariableMtrrsGetTheirExtraPairsDisabled) {
  Build(Handoffs[5], 10);
  for (uint32_t i = 1; i < 3; ++i) {
    SetVariable(fw->machine.Cpu(i), 8, 32 * GiB, 1 * GiB, WB, Width);
    SetVariable(fw->machine.Cpu(i), 9, 40 * GiB, 1 * GiB, WC, Width);
  }
  DirtyTheStack();
  ASSERT_EQ(SetMemoryAttributes(&CpuArchProtocol, 2 * GiB, 1 * GiB, EFI_MEMORY_UC), EFI_SUCCESS);
  ASSERT_EQ(mp.snapshots.size(), 1u);
  for (uint32_t n = 8; n < VariableMtrrLimit; ++n) {
    EXPECT_EQ(mp.snapshots[0].VariablePairs[n].PhysBase, 0u) << "pair " << n;
    EXPECT_EQ(mp.snapshots[0].VariablePairs[n].PhysMask, 0u) << "pair " << n;
  }
  const oracle::TypeMap bsp = EffectiveMap(RegistersOf(fw->Bsp(), 8));
  for (uint32_t i = 1; i < 3; ++i) {
    sim::Processor &ap = fw->machine.Cpu(i);
    EXPECT_EQ(ap.msr.Peek(PhysMaskMsr(8)) & 0x800, 0u) << "AP " << i;
    EXPECT_EQ(ap.msr.Peek(PhysMaskMsr(9)) & 0x800, 0u) << "AP " << i;
    EXPECT_EQ(ap.msr.Peek(PhysBaseMsr(8)), 0u);
    EXPECT_EQ(ap.msr.Peek(PhysMaskMsr(9)), 0u);
    const std::string difference = oracle::Compare(RegistersOf(ap, 10), bsp, Top);
    EXPECT_TRUE(difference.empty()) << "AP " << i << ": " << difference;
  }
}

// A plan whose block needs more than the 16 KiB stack scratch is done with a larger scratch
// from the pool: the valid request succeeds on every processor.
TEST_F(CacheHandoff, APlanLargerThanTheStackScratchIsDoneFromThePool) {
  Build(Handoffs[4]);
  for (uint32_t i = 0; i < 3; ++i) {
    sim::Processor &cpu = fw->machine.Cpu(i);
    SetVariableCount(cpu, 32);
    cpu.cpuid.SetAddressSizes(46, 48);
    cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | UC);
    SetAllFixed(cpu, WB);
    for (uint32_t n = 0; n < 28; ++n) SetVariable(cpu, n, 1 * GiB + 0x1000 + n * 0x3F000, 4 * KiB, WT, 46);
    SetVariable(cpu, 28, 1 * GiB, 1 * GiB, WB, 46);
  }
  vcnt[0] = vcnt[1] = vcnt[2] = 32;
  oracle::Registers r = RegistersOf(fw->Bsp(), 32);
  r.width = 46;
  oracle::TypeMap expected;
  for (uint64_t point : oracle::Boundaries(r, {1ull << 46})) {
    if (point >= (1ull << 46)) break;
    expected[point] = oracle::EffectiveType(r, point);
  }
  expected[1ull << 46] = -2;
  oracle::Assign(expected, 1 * GiB + 0x800000, 1 * GiB + 0x801000, UC);
  const uint64_t pools = fw->CallCount(sim::Service::AllocatePool);
  ASSERT_EQ(SetMemoryAttributes(&CpuArchProtocol, 1 * GiB + 0x800000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_GT(fw->CallCount(sim::Service::AllocatePool), pools) << "the scratch came from the pool";
  for (uint32_t i = 0; i < 3; ++i) {
    oracle::Registers after = RegistersOf(fw->machine.Cpu(i), 32);
    after.width = 46;
    const std::string difference = oracle::Compare(after, expected, 1ull << 46);
    EXPECT_TRUE(difference.empty()) << "processor " << i << ": " << difference;
  }
  // Without pool memory the request is refused as a lack of resources, with nothing changed.
  const State before = Capture({});
  fw->FailFrom(sim::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, 1 * GiB + 0x900000, 0x1000, EFI_MEMORY_UC), EFI_OUT_OF_RESOURCES);
  ExpectUnchanged(before, {}, "no pool");
}

// FE clear at hand-off, variable MTRRs that overlap below 1 MiB: WT over WB at 512-768 KiB and
// UC over WB at 768-832 KiB, the WT and UC pairs in slots before the WB one and after it. The
// first change fills the fixed bytes by the processor's precedence (UC over all, WT over WB),
// whichever slot comes first, so every address below 1 MiB keeps its type.
TEST_F(CacheHandoff, OverlappingVariableMtrrsFillTheFixedBytesByPrecedence) {
  for (const bool wbFirst : {false, true}) {
    Build({"DEF_TYPE 0x800", 0x800, UC});
    const uint32_t wb = wbFirst ? 0 : 2, wt = wbFirst ? 1 : 0, uc = wbFirst ? 2 : 1;
    for (uint32_t i = 0; i < 3; ++i) {
      sim::Processor &cpu = fw->machine.Cpu(i);
      SetVariable(cpu, wb, 0, 2 * GiB, WB, Width);
      SetVariable(cpu, wt, 0x80000, 0x40000, WT, Width);
      SetVariable(cpu, uc, 0xC0000, 0x10000, UC, Width);
    }
    const std::string what = wbFirst ? "WB in the first slot" : "WB in the last slot";
    ASSERT_EQ(ThroughGcd(1 * GiB, 16 * MiB, EFI_MEMORY_WT), EFI_SUCCESS) << what;
    const oracle::Registers after = RegistersOf(fw->Bsp(), 8);
    EXPECT_NE(after.defType & DefTypeFe, 0u) << what << ": the fixed ranges in use";
    for (uint64_t a = 0; a < 0x100000; a += 0x1000) {
      const int expected = a >= 0x80000 && a < 0xC0000 ? WT : a >= 0xC0000 && a < 0xD0000 ? UC : WB;
      ASSERT_EQ(oracle::EffectiveType(after, a), expected) << what << std::hex << ", address 0x" << a;
    }
  }
}
