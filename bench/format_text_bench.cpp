// The formatter prints the context dump of an unhandled exception: about thirty lines of
// register values, so its cost per line bounds how fast a dying processor reports.
#include <benchmark/benchmark.h>

#include "support/format_text.h"

static void FormatRegisterLine(benchmark::State &state) {
  char buffer[256];
  const UINT64 slots[] = {0xFFFFFFFF80001234ULL, 0x10, 0x0000000000202ULL};
  FORMAT_ARGUMENTS args = {slots, 3, nullptr};
  for (auto _ : state) {
    args.Slots = slots;
    benchmark::DoNotOptimize(
        FormatText(buffer, sizeof(buffer), 0, "RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", &args));
  }
}
BENCHMARK(FormatRegisterLine);

static void FormatDecimalWithSeparators(benchmark::State &state) {
  char buffer[64];
  const UINT64 slots[] = {1234567890123ULL};
  FORMAT_ARGUMENTS args = {slots, 1, nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(FormatText(buffer, sizeof(buffer), 0, "%,ld", &args));
}
BENCHMARK(FormatDecimalWithSeparators);
