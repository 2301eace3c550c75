// The cache-type half of SetMemoryAttributes: the guard, validation in its order, the skip
// only when the whole range has the type, and the copy of the BSP's MTRRs to the APs after
// every call that changed one, through an EFI_MP_SERVICES_PROTOCOL that runs the procedure on
// the simulated APs (or answers that one is busy).
#include <gtest/gtest.h>

#include <memory>

#include "common/driver_reset.h"
#include "core/core_state.h"
#include "core/cpu_arch_protocol.h"
#include "mtrr/fake_mp_services.h"
#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_registers.h"
#include "paging/page_attributes.h"
#include "platform/firmware.h"
#include "sim/sim.h"

using namespace mtrrtest;

namespace {

const EFI_GUID MpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;

std::vector<uint32_t> MtrrMsrs(uint32_t vcnt) {
  std::vector<uint32_t> msrs = {DefTypeMsr};
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) msrs.push_back(row.Msr);
  for (uint32_t n = 0; n < vcnt; ++n) {
    msrs.push_back(PhysBaseMsr(n));
    msrs.push_back(PhysMaskMsr(n));
  }
  return msrs;
}

// Three processors alike: width 36, VCNT 8, default UC, fixed ranges WB, [0, 2 GiB) WB.
class CacheAttributeRequest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    config.machine.processors = 3;
    fw = std::make_unique<sim::Firmware>(config);
    CacheFirmwareTables(fw->SystemTable());
    for (uint32_t i = 0; i < 3; ++i) {
      sim::Processor &cpu = fw->machine.Cpu(i);
      SetVariableCount(cpu, 8);
      cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | UC);
      SetAllFixed(cpu, WB);
      SetVariable(cpu, 0, 0, 2 * GiB, WB, 36);
    }
    mp.protocol = EFI_MP_SERVICES_PROTOCOL{};
    mp.protocol.StartupAllAPs = FakeMpServices::StartupAllAPs;
    mp.machine = &fw->machine;
    mp.answer = EFI_SUCCESS;
  }
  void TearDown() override {
    fw.reset();
    ResetDriverState();
  }

  void InstallMp() { fw->InstallProtocol(MpServicesGuid, &mp); }
  EFI_STATUS Set(uint64_t base, uint64_t length, uint64_t attributes) {
    return SetMemoryAttributes(&CpuArchProtocol, base, length, attributes);
  }
  std::map<uint32_t, uint64_t> Mtrrs(uint32_t processor) {
    std::map<uint32_t, uint64_t> values;
    for (uint32_t msr : MtrrMsrs(8)) values[msr] = fw->machine.Cpu(processor).msr.Peek(msr);
    return values;
  }
  size_t MtrrWrites(uint32_t processor, size_t mark) {
    return fw->machine.Cpu(processor).log.Count(sim::Op::WriteMsr, mark);
  }

  std::unique_ptr<sim::Firmware> fw;
  FakeMpServices mp;
};

} // namespace

TEST_F(CacheAttributeRequest, RefusalsInOrderChangeNothing) {
  struct Case {
    const char *what;
    uint64_t attributes;
    bool mtrrs;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"UC and WB together", EFI_MEMORY_UC | EFI_MEMORY_WB, true, EFI_INVALID_PARAMETER},
      {"UC and WB together, no MTRRs", EFI_MEMORY_UC | EFI_MEMORY_WB, false, EFI_UNSUPPORTED},
      {"UCE alone", EFI_MEMORY_UCE, true, EFI_INVALID_PARAMETER},
      {"a bit outside both masks: 0x8000", EFI_MEMORY_WB | 0x8000, true, EFI_INVALID_PARAMETER},
      {"a bit outside both masks: 0x10000", 0x10000, true, EFI_INVALID_PARAMETER},
      {"a bit above bit 31, before the MTRR test", EFI_MEMORY_WB | (1ull << 40), false, EFI_INVALID_PARAMETER},
      {"WB on a processor without MTRRs", EFI_MEMORY_WB, false, EFI_UNSUPPORTED},
      {"the setter's own refusal", EFI_MEMORY_WC, true, EFI_UNSUPPORTED},
  };
  InstallMp();
  for (const Case &c : cases) {
    fw->Bsp().cpuid.Edit(1).edx = c.mtrrs ? (fw->Bsp().cpuid.Query(1).edx | 1u << 12) : (fw->Bsp().cpuid.Query(1).edx & ~(1u << 12));
    const size_t mark = fw->Bsp().log.Mark();
    const uint64_t base = c.status == EFI_UNSUPPORTED && c.mtrrs ? 0x1800 : 0x100000;
    EXPECT_EQ(Set(base, 0x100000, c.attributes), c.status) << c.what;
    EXPECT_EQ(MtrrWrites(0, mark), 0u) << c.what;
  }
  EXPECT_TRUE(mp.calls.empty());
}

TEST_F(CacheAttributeRequest, DuringTheStartUpRefreshAnythingSucceedsAndNothingHappens) {
  InstallMp();
  Core.GcdRefreshInProgress = true;
  const size_t mark = fw->Bsp().log.Mark();
  EXPECT_EQ(Set(0x1800, 0, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(Set(2 * GiB, 1 * GiB, EFI_MEMORY_WC), EFI_SUCCESS);
  EXPECT_TRUE(fw->Bsp().log.Since(mark).empty());
  EXPECT_TRUE(mp.calls.empty());
}

// Every call that changed an MTRR reaches the APs, whatever its base: below 1 MiB (fixed
// ranges only), from 0, at exactly 1 MiB, and above.
TEST_F(CacheAttributeRequest, EveryChangeIsCopiedToTheAps) {
  struct Case {
    const char *what;
    uint64_t base, length, attributes;
  };
  const Case cases[] = {
      {"the VGA hole", 0xA0000, 0x20000, EFI_MEMORY_UC},
      {"from 0 into the variable range", 0, 4 * GiB, EFI_MEMORY_WB},
      {"at exactly 1 MiB", 0x100000, 0x100000, EFI_MEMORY_WT},
      {"above 1 MiB", 0x101000, 0x1000, EFI_MEMORY_UC},
  };
  InstallMp();
  for (const Case &c : cases) {
    mp.calls.clear();
    ASSERT_EQ(Set(c.base, c.length, c.attributes), EFI_SUCCESS) << c.what;
    ASSERT_EQ(mp.calls.size(), 1u) << c.what;
    const FakeMpServices::Call &call = mp.calls[0];
    EXPECT_EQ(call.procedure, &WriteAllMtrrs) << c.what;
    EXPECT_EQ(call.singleThread, FALSE);
    EXPECT_EQ(call.waitEvent, nullptr);
    EXPECT_EQ(call.timeout, 0u);
    EXPECT_EQ(call.failedCpuList, nullptr);
    EXPECT_EQ(Mtrrs(1), Mtrrs(0)) << c.what;
    EXPECT_EQ(Mtrrs(2), Mtrrs(0)) << c.what;
  }
}

TEST_F(CacheAttributeRequest, NothingChangedNothingCopied) {
  InstallMp();
  const size_t mark = fw->Bsp().log.Mark();
  EXPECT_EQ(Set(1 * GiB, 1 * GiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(Set(0xC0000, 0x40000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(MtrrWrites(0, mark), 0u);
  EXPECT_TRUE(mp.calls.empty());
}

// [0, 4 GiB) WB when [0, 2 GiB) is WB but [2 GiB, 4 GiB) UC: the base has the type, the range
// does not, so the MTRRs change.
TEST_F(CacheAttributeRequest, OnlyAWholeRangeOfTheTypeIsSkipped) {
  InstallMp();
  ASSERT_EQ(MtrrTypeAtAddress(0), WB);
  ASSERT_EQ(MtrrTypeAtAddress(3 * GiB), UC);
  EXPECT_EQ(Set(0, 4 * GiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(MtrrTypeAtAddress(3 * GiB), WB);
  EXPECT_EQ(mp.calls.size(), 1u);
  EXPECT_EQ(Mtrrs(2), Mtrrs(0));
}

TEST_F(CacheAttributeRequest, BusyApRefusesTheWholeRequest) {
  InstallMp();
  mp.answer = EFI_NOT_READY;
  const auto before = Mtrrs(0);
  EXPECT_EQ(Set(2 * GiB, 1 * GiB, EFI_MEMORY_WB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mp.calls.size(), 1u);
  EXPECT_EQ(Mtrrs(0), before) << "the BSP is put back";
  EXPECT_EQ(Mtrrs(1), before);
  EXPECT_EQ(MtrrTypeAtAddress(2 * GiB), UC);
  // Once the AP is free the same request goes through everywhere.
  mp.answer = EFI_SUCCESS;
  EXPECT_EQ(Set(2 * GiB, 1 * GiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(MtrrTypeAtAddress(2 * GiB), WB);
  EXPECT_EQ(Mtrrs(1), Mtrrs(0));
}

TEST_F(CacheAttributeRequest, WithoutApsTheBspAloneChanges) {
  // No MP services installed yet: the BSP changes and the call succeeds.
  const auto ap = Mtrrs(1);
  EXPECT_EQ(Set(2 * GiB, 1 * GiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(MtrrTypeAtAddress(2 * GiB), WB);
  EXPECT_EQ(Mtrrs(1), ap);
  // MP services with no enabled AP.
  InstallMp();
  mp.answer = EFI_NOT_STARTED;
  EXPECT_EQ(Set(3 * GiB, 1 * GiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(mp.calls.size(), 1u);
}

TEST_F(CacheAttributeRequest, CacheTypeThenAccessBits) {
  InstallMp();
  ASSERT_EQ(Set(2 * GiB, 2 * MiB, EFI_MEMORY_WB | EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(MtrrTypeAtAddress(2 * GiB), WB);
  EXPECT_EQ(Mtrrs(1), Mtrrs(0));
  PAGING_SNAPSHOT paging = {};
  CapturePagingSnapshot(&paging);
  PAGE_LEVEL level = PageLevelNone;
  const UINT64 *entry = FindPageEntry(&paging, 2 * GiB, &level);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(*entry & (1ull << 63), 0u) << "no-execute after the cache type";
  // A refused cache type leaves the page tables alone.
  EXPECT_EQ(Set(4 * GiB, 2 * MiB, EFI_MEMORY_WC | EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(Set(0x1800, 2 * MiB, EFI_MEMORY_WC | EFI_MEMORY_XP), EFI_UNSUPPORTED);
  entry = FindPageEntry(&paging, 0, &level);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry & (1ull << 63), 0u);
}

// A request the variable MTRRs cannot hold, whose access half needs a split the page-table
// pool has no pages for: refused before anything is taken or written. The pool does not grow
// (no allocation, no block marked read-only), no entry changes, and no AP is asked to do
// anything (no StartupAllAPs at all).
TEST_F(CacheAttributeRequest, ARefusalForWantOfMtrrsTakesNothingAndBroadcastsNothing) {
  InstallMp();
  // Six variable MTRRs for the firmware (eight less two): 0-2 GiB WB and five WC ranges above.
  for (uint64_t k = 0; k < 5; ++k) ASSERT_EQ(Set(2 * GiB + k * 16 * MiB, 2 * MiB, EFI_MEMORY_WC), EFI_SUCCESS) << k;
  const size_t calls = mp.calls.size();
  const size_t allocations = fw->PageAllocations().size();
  PAGING_SNAPSHOT paging = {};
  CapturePagingSnapshot(&paging);
  PAGE_LEVEL level = PageLevelNone;
  const UINT64 *entry = FindPageEntry(&paging, 3 * GiB + 0x1000, &level);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(level, PageLevel4K) << "the request must need a split";
  const UINT64 before = *entry;
  const std::map<uint32_t, uint64_t> mtrrs = Mtrrs(0);
  const size_t mark = fw->Bsp().log.Mark();
  EXPECT_EQ(Set(3 * GiB + 0x1000, 0x1000, EFI_MEMORY_WC | EFI_MEMORY_XP), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw->PageAllocations().size(), allocations) << "the page-table pool grew";
  EXPECT_EQ(*FindPageEntry(&paging, 3 * GiB + 0x1000, &level), before);
  EXPECT_EQ(MtrrWrites(0, mark), 0u);
  EXPECT_EQ(Mtrrs(0), mtrrs);
  EXPECT_EQ(mp.calls.size(), calls) << "a refusal broadcast something to the APs";
}
