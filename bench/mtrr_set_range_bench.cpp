// MtrrSetRangeType on the simulated processor (its MSR bookkeeping included): a typical map,
// the worked requests, and an adversarial map whose largest planning block has 112 vertices,
// the most the 16 KiB scratch holds. Each iteration starts from the same registers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_planner.h"
#include "mtrr/mtrr_set_range.h"
#include "mtrr/range_map.h"

using namespace mtrrtest;

namespace {

struct Slot {
  uint64_t base, length;
  uint8_t type;
};

struct Setup {
  uint32_t vcnt, width;
  uint8_t defaultType;
  std::vector<Slot> slots;
  uint64_t base, length;
  uint8_t type;
};

class Bench {
public:
  explicit Bench(const Setup &s) : machine(sim::MachineConfig{1, sim::CpuPreset::GenericIntel}), cpu(machine.Bsp()) {
    SetVariableCount(cpu, s.vcnt);
    cpu.cpuid.SetAddressSizes(s.width, 48);
    cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | s.defaultType);
    SetAllFixed(cpu, WB);
    for (size_t n = 0; n < s.slots.size(); ++n) {
      SetVariable(cpu, static_cast<uint32_t>(n), s.slots[n].base, s.slots[n].length, s.slots[n].type, s.width);
    }
    initial = cpu.msr.Values();
  }
  void Restore() {
    for (const auto &[index, value] : initial) cpu.msr.Define(index, value);
    cpu.log.Clear();
  }
  sim::Machine machine;
  sim::Processor &cpu;
  std::map<uint32_t, uint64_t> initial;
};

uint64_t LargestBlockNeed(const Setup &s);

void Run(benchmark::State &state, Setup (*make)()) {
  const Setup setup = make();
  Bench bench(setup);
  EFI_STATUS status = EFI_SUCCESS;
  for (auto _ : state) {
    state.PauseTiming();
    bench.Restore();
    state.ResumeTiming();
    status = MtrrSetRangeType(setup.base, setup.length, setup.type);
    benchmark::DoNotOptimize(status);
  }
  if (EFI_ERROR(status)) state.SkipWithError("MtrrSetRangeType failed");
  state.counters["largest_block_bytes"] = static_cast<double>(LargestBlockNeed(setup));
}

// A PC-like map: RAM WB below 3 GiB and from 4 GiB, a WC frame buffer in the hole, a WT
// window, about eight ranges; the request makes another range WC.
Setup Typical(uint32_t width) {
  return {10, width, UC,
          {{0, 2 * GiB, WB}, {2 * GiB, 1 * GiB, WB}, {4 * GiB, 4 * GiB, WB}, {8 * GiB, 1 * GiB, WB},
           {0xE0000000, 256 * MiB, WC}, {0x40000000, 0x1000000, WT}},
          0xD0000000, 128 * MiB, WC};
}

// The largest block the planner meets for the map MtrrSetRangeType builds from these
// registers and request: asked with no scratch at all, it reports the largest need.
uint64_t LargestBlockNeed(const Setup &s) {
  const uint64_t top = 1ull << s.width;
  std::vector<CACHE_RANGE> mtrrs;
  for (const Slot &slot : s.slots) mtrrs.push_back({slot.base, slot.length, slot.type});
  CACHE_RANGE map[66] = {{0, top, s.defaultType}};
  uint64_t count = 1;
  OverlayVariableMtrrs(mtrrs.data(), static_cast<uint32_t>(mtrrs.size()), map, 66, &count);
  SetTypeInRangeMap(map, 66, &count, 0, 0x100000, UC);
  // As the setter does: the variable part starts at 1 MiB, and there is none below it.
  const uint64_t base = s.base < 0x100000 ? 0x100000 : s.base;
  if (s.base + s.length <= base) return 0;
  if (SetTypeInRangeMap(map, 66, &count, base, s.base + s.length - base, s.type) != EFI_SUCCESS) return 0;
  uint64_t size = 0;
  CACHE_RANGE list[64];
  uint32_t planned = 0;
  alignas(8) static uint8_t scratch[1];
  if (PlanVariableMtrrs(s.defaultType, top / 2, map, count, scratch, &size, list, 64, &planned) !=
      EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  return size;
}

// WT pages at odd offsets inside a WB gibibyte, searched (deterministically) for a map whose
// largest block needs exactly 112 vertices (16128 bytes) and that VCNT 32 can hold.
Setup Adversarial() {
  std::mt19937_64 rng(112);
  for (int attempt = 0; attempt < 200000; ++attempt) {
    Setup s{32, 46, UC, {{1 * GiB, 1 * GiB, WB}}, 0, 0, WT};
    const int pages = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < pages; ++i) s.slots.push_back({1 * GiB + ((rng() % (1 * GiB)) & ~0xFFFull), 4 * KiB, WT});
    s.base = 3 * GiB + ((rng() % (1 * GiB)) & ~0xFFFull);
    s.length = ((rng() % (64 * MiB)) & ~0xFFFull) + 4 * KiB;
    if (LargestBlockNeed(s) != 112 * 32 + 112 * 112) continue;
    Bench probe(s);
    if (MtrrSetRangeType(s.base, s.length, s.type) == EFI_SUCCESS) return s;
  }
  std::fprintf(stderr, "no adversarial map found\n");
  return Typical(46);
}

Setup Typical36() { return Typical(36); }
Setup Typical46() { return Typical(46); }
Setup ZeroTo2GiB() { return {8, 36, UC, {}, 0, 2 * GiB, WB}; }
Setup OneMibTo3_5GiB() { return {8, 36, UC, {}, 1 * MiB, 3 * GiB + 512 * MiB - 1 * MiB, WB}; }
Setup VgaHole() { return {8, 36, UC, {}, 0xA0000, 0x20000, UC}; }
Setup TwoPagesWp() { return {8, 36, UC, {}, 0xC1000, 0x2000, WP}; }
Setup ThreeTypesInOneBlock() {
  return {8, 36, UC, {{0, 2 * GiB, WB}, {1 * GiB + 256 * MiB, 256 * MiB, WT}}, 1 * GiB, 256 * MiB, UC};
}

} // namespace

BENCHMARK_CAPTURE(Run, typical_width36, Typical36)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, typical_width46, Typical46)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, example_0_to_2GiB_WB, ZeroTo2GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, example_1MiB_to_3_5GiB_WB, OneMibTo3_5GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, example_vga_hole_UC, VgaHole)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, example_C1000_WP, TwoPagesWp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, example_three_types_in_one_block, ThreeTypesInOneBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Run, adversarial_112_vertices, Adversarial)->Unit(benchmark::kMicrosecond);
