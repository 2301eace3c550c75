// A simulated DXE phase whose processor runs on page tables: the simulator's identity tables
// (2 MiB pages over 64 GiB) or, with OwnTables, a hierarchy the test builds (1 GiB pages).
#pragma once

#include "paging/paging_fixture.h"
#include "platform/firmware.h"

namespace paging_test {

class LiveTables : public ::testing::Test {
protected:
  void Start(bool simulatorTables = true) {
    fw.reset();
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    config.identityPageTables = simulatorTables;
    fw = std::make_unique<sim::Firmware>(config);
    CacheFirmwareTables(fw->SystemTable());
    TestAllocator = TEST_ALLOCATOR{&pages, 0, ~0ull};
  }
  void SetUp() override { Start(); }
  void TearDown() override {
    fw.reset();
    ResetDriverState();
  }
  // Identity tables of 1 GiB pages over [0, 4 GiB) as the processor's tables.
  oracle::IdentityTables &OwnTables() {
    own = std::make_unique<oracle::IdentityTables>(pages, 4);
    for (uint64_t g = 0; g < 4; ++g) own->Map1G(g << 30);
    fw->Bsp().cr3 = own->Root();
    return *own;
  }
  uint64_t Root() const { return fw->Bsp().cr3; }
  oracle::Translation At(uint64_t va) const { return oracle::Translate(fw->Bsp().cr3, 4, va); }
  sim::Processor &Cpu() { return fw->Bsp(); }
  // A 4 KiB page of the main arena, away from where pool blocks land.
  uint64_t SomePage() const { return sim::PhysicalMemory::MainBase + 0x123000; }

  oracle::TablePages pages;
  std::unique_ptr<oracle::IdentityTables> own;
  std::unique_ptr<sim::Firmware> fw;
};

} // namespace paging_test
