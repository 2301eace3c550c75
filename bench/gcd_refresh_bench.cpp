// The GCD map's refresh at start-up, from the MTRRs (cache types) and from the page tables
// (access attributes), on the map of a large server: 1 TiB of memory in NUMA-sized pieces with
// reserved holes, the PCI windows below 4 GiB in many pieces, a few hundred descriptors, and the
// page tables an earlier phase leaves (1 GiB pages above 4 GiB, 2 MiB pages below, the first
// 2 MiB in 4 KiB pages, a scattering of read-only and no-execute pages). Each iteration starts
// from a fresh simulated firmware (not timed); the "ns_per_descriptor" counter divides by the
// map's descriptors.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/driver_reset.h"
#include "mtrr/mtrr_support.h"
#include "mtrr/mtrr_machine.h"
#include "paging/page_attributes.h"
#include "paging/page_table_pool.h"
#include "paging/page_table_oracle.h"
#include "platform/firmware.h"
#include "sim/sim.h"

namespace {

constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20, TiB = 1ull << 40;
constexpr uint64_t CacheCaps = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;

struct ServerMap {
  explicit ServerMap(bool Large) : tables(pages, 4) {
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    config.gcdAddressBits = 42;
    fw = std::make_unique<sim::Firmware>(config);
    CacheFirmwareTables(fw->SystemTable());
    sim::Processor &cpu = fw->Bsp();
    cpu.cpuid.SetAddressSizes(46, 48);
    // MTRRs: WB below 1 TiB but the 32-bit PCI window [3 GiB, 4 GiB) UC, default UC.
    mtrrtest::SetVariableCount(cpu, 10);
    cpu.msr.Define(mtrrtest::DefTypeMsr, mtrrtest::DefTypeE | mtrrtest::DefTypeFe | UC);
    mtrrtest::SetAllFixed(cpu, WB);
    mtrrtest::SetVariable(cpu, 0, 0, TiB, WB, 46);
    mtrrtest::SetVariable(cpu, 1, 3 * GiB, GiB, UC, 46);

    // Below 4 GiB: 40 pieces of system memory and reserved ranges up to 3 GiB, then 96 PCI
    // windows (MMIO) up to 4 GiB.
    for (uint64_t i = 0, at = 0; i < 40; ++i, at += 3 * GiB / 40)
      Add(i % 2 ? EfiGcdMemoryTypeReserved : EfiGcdMemoryTypeSystemMemory, at, 3 * GiB / 40, CacheCaps);
    for (uint64_t i = 0, at = 3 * GiB; i < 96; ++i, at += GiB / 96 / 0x1000 * 0x1000)
      Add(i % 2 ? EfiGcdMemoryTypeMemoryMappedIo : EfiGcdMemoryTypeReserved, at,
          i == 95 ? 4 * GiB - at : GiB / 96 / 0x1000 * 0x1000, EFI_MEMORY_UC);
    // Above: 1 TiB less the low 4 GiB in 200 pieces, a reserved piece of 64 MiB after each.
    const uint64_t step = (TiB - 4 * GiB) / 200 / GiB * GiB;
    for (uint64_t i = 0, at = 4 * GiB; i < 200; ++i, at += step) {
      Add(EfiGcdMemoryTypeSystemMemory, at, step - 64 * MiB, CacheCaps);
      Add(EfiGcdMemoryTypeReserved, at + step - 64 * MiB, 64 * MiB, CacheCaps);
    }
    descriptors = fw->Gcd().Descriptors().size();

    // The tables: 4 KiB pages for the first 2 MiB (page 0 not present), 2 MiB pages to 4 GiB
    // (every 64th no-execute), 1 GiB pages to 1 TiB (every 16th read-only); on a processor
    // without 1 GiB pages, 2 MiB pages there too (half a million entries).
    for (uint64_t a = 0x1000; a < 2 * MiB; a += 0x1000) tables.Map4K(a, a < 0xA0000 ? oracle::P | oracle::RW : oracle::P);
    for (uint64_t a = 2 * MiB; a < 4 * GiB; a += 2 * MiB)
      tables.Map2M(a, (a / (2 * MiB)) % 64 ? oracle::P | oracle::RW : oracle::P | oracle::RW | oracle::XD);
    for (uint64_t a = 4 * GiB; a < TiB; a += GiB) {
      const uint64_t bits = (a / GiB) % 16 ? oracle::P | oracle::RW : oracle::P;
      if (Large) {
        tables.Map1G(a, bits);
      } else {
        for (uint64_t m = 0; m < GiB; m += 2 * MiB) tables.Map2M(a + m, bits);
      }
    }
    cpu.cr3 = tables.Root();
  }
  ~ServerMap() {
    fw.reset();
    ResetDriverState();
  }
  void Add(EFI_GCD_MEMORY_TYPE type, uint64_t base, uint64_t length, uint64_t caps) {
    if (fw->Gcd().Add(type, base, length, caps) != EFI_SUCCESS) std::abort();
  }

  oracle::TablePages pages;
  oracle::IdentityTables tables;
  std::unique_ptr<sim::Firmware> fw;
  size_t descriptors = 0;
};

// Again: a map the page tables have refreshed once already, so that the timed refresh finds
// every page as the map has it and changes nothing (the walk and the capability calls alone).
void Refresh(benchmark::State &state, bool Mtrrs, bool Pages, bool Again = false) {
  size_t descriptors = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<ServerMap>(state.range(0) == 1);
    if (Again) SyncGcdFromPageTables();
    descriptors = map->fw->Gcd().Descriptors().size();
    state.ResumeTiming();
    if (Mtrrs) SyncGcdFromMtrrs();
    if (Pages) SyncGcdFromPageTables();
    state.PauseTiming();
    after = map->fw->Gcd().Descriptors().size();
    map.reset();
    state.ResumeTiming();
  }
  state.counters["descriptors"] = static_cast<double>(descriptors);
  state.counters["descriptors_after"] = static_cast<double>(after);
  state.counters["ns_per_descriptor"] = benchmark::Counter(static_cast<double>(descriptors),
                                                           benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

void GcdRefreshServerMap(benchmark::State &state) { Refresh(state, true, true); }
void GcdRefreshServerMapFromMtrrs(benchmark::State &state) { Refresh(state, true, false); }
void GcdRefreshServerMapFromPageTables(benchmark::State &state) { Refresh(state, false, true); }
void GcdRefreshServerMapFromPageTablesAgain(benchmark::State &state) { Refresh(state, false, true, true); }
// Argument 1: 1 GiB pages above 4 GiB; 0: 2 MiB pages only.
BENCHMARK(GcdRefreshServerMap)->ArgName("large_pages")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(GcdRefreshServerMapFromMtrrs)->Unit(benchmark::kMicrosecond)->Arg(1);
BENCHMARK(GcdRefreshServerMapFromPageTables)->ArgName("large_pages")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(GcdRefreshServerMapFromPageTablesAgain)->ArgName("large_pages")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
