// A simulated processor with identity tables of our own making in host memory, and a
// page-table allocator that counts what it hands out.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/driver_reset.h"
#include "paging/page_attributes.h"
#include "paging/page_table_pool.h"
#include "paging/page_entry.h"
#include "paging/page_table_oracle.h"
#include "sim/sim.h"

namespace paging_test {

// The allocator ChangePageAttributes is given in these tests: fresh host pages, counted, and
// refused once the limit is reached.
struct TEST_ALLOCATOR {
  oracle::TablePages *pages = nullptr;
  uint64_t handedOut = 0;
  uint64_t limit = ~0ull;
};
inline TEST_ALLOCATOR TestAllocator;
inline VOID *TakeTestPage(UINTN Pages) {
  if (Pages != 1 || TestAllocator.handedOut >= TestAllocator.limit) return nullptr;
  ++TestAllocator.handedOut;
  return TestAllocator.pages->NewTable();
}

inline PAGING_SNAPSHOT SnapshotOf(const oracle::IdentityTables &tables, bool nx) {
  PAGING_SNAPSHOT s{};
  s.MachineType = PagingMachineX64;
  s.PageTableRoot = tables.Root();
  s.PagingFlags = PagingFlagPae | PagingFlagPage1G | PagingFlagWriteProtect;
  if (nx) s.PagingFlags |= PagingFlagNx;
  if (tables.Levels() == 5) s.PagingFlags |= PagingFlagLevel5;
  return s;
}

class PagingFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    machine = std::make_unique<sim::Machine>();
    TestAllocator = TEST_ALLOCATOR{&pages, 0, ~0ull};
  }
  void TearDown() override {
    machine.reset();
    ResetDriverState();
  }
  sim::Processor &Cpu() { return machine->Bsp(); }

  std::unique_ptr<sim::Machine> machine;
  oracle::TablePages pages;
};

} // namespace paging_test
