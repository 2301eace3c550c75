// The whole entry point on the simulated DXE phase: what the driver costs the boot on the host
// side of the work (the simulator's own bookkeeping included).
#include <benchmark/benchmark.h>

#include "common/startup_fixture.h"

namespace {
class EntryRun : public StartupFixture {
public:
  void TestBody() override {}
  void Prepare() { SetUp(); }
  void Finish() { TearDown(); }
  using StartupFixture::RunEntry;
};
} // namespace

static void DriverEntryOnSimulator(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    EntryRun run;
    run.Prepare();
    state.ResumeTiming();
    benchmark::DoNotOptimize(run.RunEntry());
    state.PauseTiming();
    run.Finish();
    state.ResumeTiming();
  }
}
BENCHMARK(DriverEntryOnSimulator)->Unit(benchmark::kMicrosecond);
