// Copy and fill primitives: they also serve as memcpy and memset in the image, so the IDT
// copy, the GDT copy and every structure copy go through them.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/memory.h"

static void CopyForward(benchmark::State &state) {
  std::vector<UINT8> src(state.range(0), 0x5A), dst(state.range(0));
  for (auto _ : state) {
    CopyBytes(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CopyForward)->Arg(72)->Arg(4096)->Arg(1 << 20);

static void CopyOverlappingBackward(benchmark::State &state) {
  std::vector<UINT8> buf(state.range(0) + 8, 0x5A);
  for (auto _ : state) {
    CopyBytes(buf.data() + 8, buf.data(), state.range(0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(CopyOverlappingBackward)->Arg(4096);

static void Fill64(benchmark::State &state) {
  std::vector<UINT64> buf(state.range(0) / 8);
  for (auto _ : state) {
    FillWords64(buf.data(), buf.size(), 0xFFFFFFFFFFFFFFFFULL);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Fill64)->Arg(4096);
