// A machine with the simulated local APICs, run once with the processors in xAPIC mode and
// once in x2APIC mode. Register writes are read back from the event log in xAPIC offsets
// whichever way they were made (MMIO at the window or MSR 0x800 + offset / 16).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "sim/devices/local_apic.h"
#include "sim/sim.h"
#include "support/apic_ipi.h"
#include "support/local_apic.h"
#include "support/timestamp_timer.h"

namespace fixture {

struct RegisterWrite {
  uint32_t offset;
  uint64_t value;
  friend bool operator==(const RegisterWrite &, const RegisterWrite &) = default;
};
inline std::ostream &operator<<(std::ostream &out, const RegisterWrite &w) {
  return out << "{0x" << std::hex << w.offset << " = 0x" << w.value << std::dec << "}";
}

class ApicMachine : public testing::TestWithParam<LAPIC_MODE> {
protected:
  static constexpr uint64_t Hz = 2'000'000'000;
  static constexpr uint64_t Base = 0xFEE00000;

  void SetUp() override {
    TscFrequencyCache = Hz;
    LapicForgetIpiSender(); // each machine's facts are learnt afresh
    if (GetParam() == LapicModeX2apic) {
      for (uint32_t i = 0; i < machine.ProcessorCount(); ++i) {
        sim::Processor &p = machine.Cpu(i);
        p.msr.Define(0x1B, p.msr.Peek(0x1B) | (1u << 10));
      }
    }
  }
  void TearDown() override {
    TscFrequencyCache = 0;
    LapicForgetIpiSender();
    // A processor in x2APIC mode never touches the xAPIC window.
    EXPECT_EQ(apic.WrongModeAccesses(), 0u);
  }

  bool X2apic() const { return GetParam() == LapicModeX2apic; }
  sim::Processor &Cpu() { return machine.Bsp(); }

  // Local APIC register writes in the log from mark on.
  std::vector<RegisterWrite> ApicWrites(size_t mark = 0) {
    std::vector<RegisterWrite> writes;
    for (const sim::Event &e : Cpu().log.Since(mark)) {
      if (e.op == sim::Op::MmioWrite && e.a >= Base && e.a < Base + 0x1000) {
        writes.push_back({static_cast<uint32_t>(e.a - Base), e.b});
      } else if (e.op == sim::Op::WriteMsr && e.a >= 0x800 && e.a <= 0x8FF) {
        writes.push_back({static_cast<uint32_t>((e.a - 0x800) << 4), e.b});
      }
    }
    return writes;
  }
  uint32_t Register(uint32_t offset) { return apic.Peek(0, offset); }

  sim::Machine machine{sim::MachineConfig{2, sim::CpuPreset::GenericIntel, Hz}};
  sim::LocalApicModel apic{machine};
};

inline std::string ModeName(const testing::TestParamInfo<LAPIC_MODE> &info) {
  return info.param == LapicModeX2apic ? "x2apic" : "xapic";
}

} // namespace fixture

#define INSTANTIATE_FOR_BOTH_APIC_MODES(suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(Modes, suite, testing::Values(LapicModeXapic, LapicModeX2apic), fixture::ModeName)
