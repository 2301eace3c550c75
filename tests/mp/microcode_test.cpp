// Microcode: the patch checks (sizes, checksums, extended signature table), the region scan
// and the load on one processor (thread 0 only, BSP's choice reused, Intel only).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "microcode_patch_builder.h"
#include "mp/microcode.h"
#include "mp/mp_control.h"
#include "sim/sim.h"

namespace {

using fixture::BuildPatch;
using fixture::PatchFields;

constexpr MICROCODE_CPU_ID Cpu{0x000506E3, 1};

UINT64 Address(const std::vector<uint8_t> &bytes) { return reinterpret_cast<UINT64>(bytes.data()); }

bool Fits(const std::vector<uint8_t> &p, UINT32 minimum = 0, bool verify = true, UINT64 available = 0,
          UINTN count = 1) {
  return MicrocodePatchFits(Address(p), available == 0 ? p.size() : available, minimum, &Cpu, count, verify);
}

struct FitCase {
  const char *rule;
  PatchFields fields;
  bool fits;
};

PatchFields With(void (*edit)(PatchFields &)) {
  PatchFields s;
  edit(s);
  return s;
}

TEST(MicrocodePatchFits, HeaderAndSizeChecks) {
  const FitCase cases[] = {
      {"well formed, header match", PatchFields{}, true},
      {"header version must be 1", With([](PatchFields &s) { s.headerVersion = 2; }), false},
      {"loader revision must be 1", With([](PatchFields &s) { s.loaderRevision = 0; }), false},
      {"data size a multiple of 4", With([](PatchFields &s) { s.dataSize = 974; s.totalSize = 1024; }), false},
      {"total size a multiple of 1 KiB", With([](PatchFields &s) { s.totalSize = 1500; }), false},
      {"data size 0 means 2000 + 48 = 2048", With([](PatchFields &s) { s.dataSize = 0; }), true},
      {"wrong checksum", With([](PatchFields &s) { s.badChecksum = true; }), false},
      {"platform bit not in the flags", With([](PatchFields &s) { s.flags = 0x1; }), false},
      {"other signature, no extended table", With([](PatchFields &s) { s.signature = 0x906EA; }), false},
      // A total size of 0 with a non-zero data size: the scan would step by 0 for ever.
      {"total size 0, data size not 0",
       With([](PatchFields &s) { s.totalSize = 0; s.keepTotalSize = true; }), false},
      // A data size larger than total - 48 makes the extended-table size wrap.
      {"data larger than total - 48", With([](PatchFields &s) { s.dataSize = 1000; s.totalSize = 1024; }), false},
  };
  for (const FitCase &c : cases) {
    std::vector<uint8_t> p = BuildPatch(c.fields);
    if (p.size() < 2048) p.resize(2048, 0); // room beyond the patch, as in a region
    EXPECT_EQ(MicrocodePatchFits(Address(p), p.size(), 0, &Cpu, 1, true), c.fits) << c.rule;
  }
}

TEST(MicrocodePatchFits, RevisionAvailableBytesAndVerify) {
  const std::vector<uint8_t> p = BuildPatch(PatchFields{});
  EXPECT_TRUE(Fits(p, 0x0F));
  EXPECT_FALSE(Fits(p, 0x10)) << "the revision must be strictly above the minimum";
  EXPECT_FALSE(Fits(p, 0, true, 1023)) << "total size beyond the bytes available";
  EXPECT_FALSE(Fits(p, 0, true, 47)) << "not even a header";
  const std::vector<uint8_t> bad = BuildPatch(With([](PatchFields &s) { s.badChecksum = true; }));
  EXPECT_TRUE(Fits(bad, 0, false)) << "checksums are only checked with verify";
  const std::vector<uint8_t> other = BuildPatch(With([](PatchFields &s) { s.signature = 0x906EA; }));
  EXPECT_TRUE(Fits(other, 0, true, 0, 0)) << "no ids: any well-formed patch fits";
  // A region that would run past the top of the address space is refused before any read.
  EXPECT_FALSE(MicrocodePatchFits(~0ULL - 100, 1024, 0, &Cpu, 1, true));
}

TEST(MicrocodePatchFits, ExtendedSignatureTable) {
  auto extended = [](std::vector<fixture::ExtendedEntry> entries) {
    PatchFields s;
    s.signature = 0x906EA; // the header names another processor
    s.dataSize = 1000;
    s.extended = entries;
    return BuildPatch(s);
  };
  EXPECT_TRUE(Fits(extended({{0x906EB, 0x2}, {Cpu.Signature, 0x2}}))) << "second entry matches";
  EXPECT_FALSE(Fits(extended({{Cpu.Signature, 0x1}}))) << "entry flags lack the platform bit";
  EXPECT_FALSE(Fits(extended({{Cpu.Signature, 0x2, true}}))) << "entry checksum wrong";
  EXPECT_TRUE(Fits(extended({{Cpu.Signature, 0x2, true}}), 0, false)) << "entry checksum not verified";
  EXPECT_FALSE(Fits(extended({}))) << "no table";

  // Table sizes: a count whose entries do not fit in the table, an absurd count, count 0.
  std::vector<uint8_t> p = extended({{Cpu.Signature, 0x2}});
  const size_t table = 48 + 1000;
  for (uint32_t count : {0u, 0x5000000u, 0x15555556u, 100u}) {
    std::vector<uint8_t> q = p;
    fixture::Put32(q, table, count);
    EXPECT_FALSE(MicrocodePatchFits(Address(q), q.size(), 0, &Cpu, 1, false)) << count;
  }
  // Too little room after the data for a table header (E < 20).
  std::vector<uint8_t> tight = BuildPatch(With([](PatchFields &s) {
    s.signature = 0x906EA;
    s.dataSize = 968;
    s.totalSize = 1024;
  }));
  EXPECT_FALSE(Fits(tight));
}

// A region of patches at 1 KiB boundaries with garbage between them.
struct Region {
  std::vector<uint8_t> bytes;
  void Add(const std::vector<uint8_t> &patch) { bytes.insert(bytes.end(), patch.begin(), patch.end()); }
  void Garbage(size_t kib, uint8_t value) { bytes.insert(bytes.end(), kib * 1024, value); }
  UINT64 Base() const { return Address(bytes); }
};

TEST(FindMicrocodePatch, HighestRevisionWinsWhereverItLies) {
  for (bool highFirst : {false, true}) {
    Region r;
    const auto low = BuildPatch(With([](PatchFields &s) { s.revision = 0x20; }));
    const auto high = BuildPatch(With([](PatchFields &s) { s.revision = 0x30; s.dataSize = 2000; s.totalSize = 3072; }));
    r.Garbage(1, 0x11);
    r.Add(highFirst ? high : low);
    r.Garbage(2, 0xFF);
    r.Add(highFirst ? low : high);
    UINT32 revision = 0;
    const UINT64 found = FindMicrocodePatch(r.Base(), r.bytes.size(), Cpu, &revision);
    EXPECT_EQ(revision, 0x30u) << highFirst;
    EXPECT_EQ(found, r.Base() + (highFirst ? 1024 : 1024 + 1024 + 2048)) << highFirst;
  }
}

TEST(FindMicrocodePatch, MalformedAndShortRegionsEndTheScan) {
  UINT32 revision = 99;
  std::vector<uint8_t> tiny(47, 0);
  EXPECT_EQ(FindMicrocodePatch(Address(tiny), tiny.size(), Cpu, &revision), 0u);
  EXPECT_EQ(revision, 0u);
  // A patch with total size 0 (and a higher revision) is stepped over like garbage, never
  // chosen; the good one after it is found.
  Region r;
  r.Add(BuildPatch(With([](PatchFields &s) {
    s.keepTotalSize = true;
    s.totalSize = 0;
    s.revision = 0x50;
  })));
  r.bytes.resize(1024);
  r.Add(BuildPatch(With([](PatchFields &s) { s.revision = 0x44; })));
  EXPECT_EQ(FindMicrocodePatch(r.Base(), r.bytes.size(), Cpu, &revision), r.Base() + 1024);
  EXPECT_EQ(revision, 0x44u);
}

// ---- LoadMicrocode on a simulated processor ---------------------------------------------

class LoadMicrocodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::MachineConfig config;
    config.preset = sim::CpuPreset::GenericIntel;
    config.processors = 2;
    machine = std::make_unique<sim::Machine>(config);
    for (uint32_t i = 0; i < 2; ++i) SetUpProcessor(machine->Cpu(i));
    records.assign(2, AP_RECORD{});
    control = MP_CONTROL_BLOCK{};
    control.ApRecords = records.data();
    control.ProcessorCount = 2;
    control.BspIndex = 0;
  }

  // Signature 0x506E3, platform id 1, revision 0x10 in force; a write of the update trigger
  // makes the patch's revision the one in force, as the processor does after a good update.
  void SetUpProcessor(sim::Processor &cpu) {
    cpu.cpuid.Edit(1).eax = Cpu.Signature;
    cpu.msr.Define(0x17, 1ull << 50);
    cpu.msr.Define(0x79, 0);
    cpu.msr.Define(0x8B, 0);
    cpu.msr.OnRead(0x8B, [this](sim::Processor &, uint32_t, uint64_t) { return uint64_t{inForce} << 32; });
    cpu.msr.OnWrite(0x79, [this](sim::Processor &, uint32_t, uint64_t value) {
      inForce = fixture::Get32(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(value - 48),
                                                     reinterpret_cast<const uint8_t *>(value - 48) + 8),
                               4);
    });
  }

  void Region(const std::vector<uint8_t> &bytes) {
    region = bytes;
    control.MicrocodeBase = Address(region);
    control.MicrocodeSize = region.size();
  }

  void Load(uint32_t processor) {
    sim::CurrentProcessorScope scope(machine->Cpu(processor));
    records[processor].Signature = Cpu.Signature;
    records[processor].PlatformBits = Cpu.PlatformBits;
    LoadMicrocode(&control, processor);
  }

  std::vector<sim::Event> UpdateWrites(uint32_t processor) {
    std::vector<sim::Event> out;
    for (const sim::Event &e : machine->Cpu(processor).log.Only(sim::Op::WriteMsr)) {
      if (e.a == 0x79) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<sim::Machine> machine;
  std::vector<AP_RECORD> records;
  MP_CONTROL_BLOCK control{};
  std::vector<uint8_t> region;
  uint32_t inForce = 0x10;
};

TEST_F(LoadMicrocodeTest, LoadsOnlyAHigherRevisionAndRecordsTheLevel) {
  Region(BuildPatch(With([](PatchFields &s) { s.revision = 0x20; })));
  Load(0);
  EXPECT_EQ(records[0].MicrocodePatch, region.data());
  ASSERT_EQ(UpdateWrites(0).size(), 1u);
  EXPECT_EQ(UpdateWrites(0)[0].b, Address(region) + 48);
  EXPECT_EQ(records[0].MicrocodeLevel, 0x20u);

  // Same patch again: chosen and recorded, but not loaded (the revision is not higher).
  records[0] = AP_RECORD{};
  machine->Cpu(0).log.Clear();
  Load(0);
  EXPECT_EQ(records[0].MicrocodePatch, region.data());
  EXPECT_TRUE(UpdateWrites(0).empty());
  EXPECT_EQ(records[0].MicrocodeLevel, 0x20u);
}

TEST_F(LoadMicrocodeTest, PatchFoundOnlyThroughTheExtendedTableIsLoaded) {
  PatchFields s;
  s.signature = 0x906EA;
  s.dataSize = 1000;
  s.revision = 0x21;
  s.extended = {{Cpu.Signature, 0x2}};
  Region(BuildPatch(s));
  Load(0);
  EXPECT_EQ(UpdateWrites(0).size(), 1u);
  EXPECT_EQ(records[0].MicrocodeLevel, 0x21u);
}

TEST_F(LoadMicrocodeTest, ApReusesTheBspChoiceWithoutScanning) {
  // The BSP chose a patch that is not in the region; the region holds a newer one.
  const std::vector<uint8_t> bspPatch = BuildPatch(With([](PatchFields &s) { s.revision = 0x20; }));
  Region(BuildPatch(With([](PatchFields &s) { s.revision = 0x30; })));
  records[0].Signature = Cpu.Signature;
  records[0].PlatformBits = Cpu.PlatformBits;
  records[0].MicrocodePatch = const_cast<uint8_t *>(bspPatch.data());
  Load(1);
  EXPECT_EQ(records[1].MicrocodePatch, bspPatch.data());
  ASSERT_EQ(UpdateWrites(1).size(), 1u);
  EXPECT_EQ(UpdateWrites(1)[0].b, Address(bspPatch) + 48);

  // An AP with other platform bits scans for itself.
  records[1] = AP_RECORD{};
  records[0].PlatformBits = 4;
  Load(1);
  EXPECT_EQ(records[1].MicrocodePatch, region.data());
}

TEST_F(LoadMicrocodeTest, SecondThreadOfACoreAndNoRegionTouchNothing) {
  Region(BuildPatch(PatchFields{}));
  // Thread 1 of core 0: leaf 0xB gives one SMT bit, and the initial APIC ID is 1.
  sim::Processor &cpu = machine->Cpu(1);
  cpu.cpuid.Edit(1).edx |= 1u << 28;
  cpu.cpuid.SetSub(0xB, 0, {1, 2, 0x100, 1});
  cpu.cpuid.SetSub(0xB, 1, {1, 2, 0x201, 1});
  Load(1);
  EXPECT_EQ(records[1].MicrocodePatch, nullptr);
  EXPECT_EQ(records[1].MicrocodeLevel, 0u);
  EXPECT_TRUE(cpu.log.Only(sim::Op::WriteMsr).empty());

  control.MicrocodeSize = 0;
  Load(0);
  EXPECT_TRUE(machine->Cpu(0).log.Only(sim::Op::WriteMsr).empty());
}

TEST_F(LoadMicrocodeTest, AmdProcessorIsLeftAlone) {
  // Without the Intel MSRs, any access to them would fault.
  sim::Processor &cpu = machine->Cpu(0);
  cpu.cpuid.SetVendor("AuthenticAMD", 0xB);
  for (uint32_t msr : {0x17u, 0x79u, 0x8Bu}) cpu.msr.Remove(msr);
  Region(BuildPatch(PatchFields{}));
  Load(0);
  EXPECT_EQ(cpu.msr.FaultCount(), 0u);
  EXPECT_EQ(records[0].MicrocodePatch, nullptr);
}

} // namespace
