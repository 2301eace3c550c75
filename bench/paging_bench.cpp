// Page-attribute changes and the mapping engine on host memory. Figures per 4 KiB entry are in
// the "ns_per_entry" counter; the mapping engine also reports the tables it made.
#include <benchmark/benchmark.h>

#include <memory>

#include "paging/page_attributes.h"
#include "paging/page_mapping.h"
#include "paging/page_table_oracle.h"
#include "sim/sim.h"

namespace {

oracle::TablePages *BenchPages;
VOID *TakeBenchPage(UINTN Pages) { return Pages == 1 ? BenchPages->NewTable() : nullptr; }

// 1 GiB at 1 GiB mapped by 2 MiB leaves.
struct TwoMegTables {
  explicit TwoMegTables(oracle::TablePages &pages) : tables(pages, 4) {
    for (uint64_t a = 0; a < oracle::GiB1; a += oracle::MiB2) tables.Map2M(oracle::GiB1 + a);
    snapshot.MachineType = PagingMachineX64;
    snapshot.PageTableRoot = tables.Root();
    snapshot.PagingFlags = PagingFlagPae | PagingFlagNx | PagingFlagWriteProtect;
  }
  oracle::IdentityTables tables;
  PAGING_SNAPSHOT snapshot{};
};

constexpr double EntriesPerGiB = oracle::GiB1 / oracle::KiB4;

// Splits included: every 2 MiB leaf becomes a table of 512 entries, each made read-only.
void ReadOnly1GiBIn4KPages(benchmark::State &state) {
  sim::Machine machine;
  for (auto _ : state) {
    state.PauseTiming();
    auto pages = std::make_unique<oracle::TablePages>();
    BenchPages = pages.get();
    TwoMegTables t(*pages);
    state.ResumeTiming();
    // Every page but the last of each 2 MiB page, so that every leaf must be split.
    for (uint64_t a = 0; a < oracle::GiB1; a += oracle::MiB2) {
      benchmark::DoNotOptimize(ChangePageAttributes(&t.snapshot, oracle::GiB1 + a, oracle::MiB2 - 0x1000,
                                                    EFI_MEMORY_RO, AttrActionAdd, TakeBenchPage, nullptr, nullptr));
    }
    state.PauseTiming();
    pages.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_entry"] = benchmark::Counter(EntriesPerGiB * 511 / 512, benchmark::Counter::kIsIterationInvariantRate |
                                                                                       benchmark::Counter::kInvert);
}
BENCHMARK(ReadOnly1GiBIn4KPages)->Unit(benchmark::kMillisecond);

// The same range again: every entry rewritten, none changed.
void ReapplyReadOnly1GiBIn4KPages(benchmark::State &state) {
  sim::Machine machine;
  oracle::TablePages pages;
  BenchPages = &pages;
  TwoMegTables t(pages);
  for (uint64_t a = 0; a < oracle::GiB1; a += oracle::MiB2)
    ChangePageAttributes(&t.snapshot, oracle::GiB1 + a, oracle::MiB2 - 0x1000, EFI_MEMORY_RO, AttrActionAdd,
                         TakeBenchPage, nullptr, nullptr);
  // Now all 4 KiB leaves: one call over the whole GiB.
  ChangePageAttributes(&t.snapshot, oracle::GiB1, oracle::GiB1, EFI_MEMORY_RO, AttrActionAdd, TakeBenchPage, nullptr,
                       nullptr);
  for (auto _ : state) {
    BOOLEAN modified = FALSE;
    benchmark::DoNotOptimize(ChangePageAttributes(&t.snapshot, oracle::GiB1, oracle::GiB1, EFI_MEMORY_RO, AttrActionAdd,
                                                  TakeBenchPage, nullptr, &modified));
    if (modified) state.SkipWithError("re-applying changed an entry");
  }
  state.counters["ns_per_entry"] =
      benchmark::Counter(EntriesPerGiB, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ReapplyReadOnly1GiBIn4KPages)->Unit(benchmark::kMillisecond);

// 64 GiB one-to-one into a new hierarchy: the counting call and the writing call.
void Map64GiB(benchmark::State &state) {
  const UINT32 mode = static_cast<UINT32>(state.range(0));
  uint64_t tables = 0;
  for (auto _ : state) {
    state.PauseTiming();
    oracle::TablePages pages;
    state.ResumeTiming();
    UINT64 root = 0;
    UINTN size = 0;
    const MAPPING_BITS attribute{0x3}, mask{~0ull};
    MapLinearRange(&root, mode, nullptr, &size, 0, 64 * oracle::GiB1, &attribute, &mask);
    tables = size / 0x1000;
    state.PauseTiming();
    void *buffer = pages.NewBuffer(size);
    state.ResumeTiming();
    benchmark::DoNotOptimize(MapLinearRange(&root, mode, buffer, &size, 0, 64 * oracle::GiB1, &attribute, &mask));
    state.PauseTiming();
    if (size != 0) state.SkipWithError("the count and the tables written differ");
    state.ResumeTiming();
  }
  state.counters["tables"] = static_cast<double>(tables);
}
BENCHMARK(Map64GiB)->Arg(PagingMode4Level2M)->Arg(PagingMode4Level1G)->Unit(benchmark::kMicrosecond);

} // namespace
