// A simulated processor with MTRRs, set up per test: the number of variable pairs, the
// physical-address width, the default type and the enable bits. MSRs a test did not declare
// fault, and the fixture turns every fault into a test failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "mtrr/mtrr_registers.h"
#include "sim/sim.h"

// CACHE_RANGE in expectations and failure messages.
inline bool operator==(const CACHE_RANGE &a, const CACHE_RANGE &b) {
  return a.Base == b.Base && a.Length == b.Length && a.Type == b.Type;
}
inline std::ostream &operator<<(std::ostream &out, const CACHE_RANGE &r) {
  return out << "{0x" << std::hex << r.Base << ", 0x" << r.Length << ", " << std::dec << r.Type << "}";
}

namespace mtrrtest {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

constexpr uint32_t DefTypeMsr = 0x2FF;
constexpr uint32_t CapMsr = 0xFE;
constexpr uint64_t DefTypeE = 1ull << 11;
constexpr uint64_t DefTypeFe = 1ull << 10;

inline uint32_t PhysBaseMsr(uint32_t n) { return 0x200 + 2 * n; }
inline uint32_t PhysMaskMsr(uint32_t n) { return 0x201 + 2 * n; }

// Declares vcnt variable pairs (all 0) and removes the preset's others, so that an access past
// VCNT faults.
inline void SetVariableCount(sim::Processor &cpu, uint32_t vcnt, bool fixedSupported = true) {
  cpu.msr.Define(CapMsr, 0x400 | (fixedSupported ? 0x100 : 0) | vcnt);
  for (uint32_t i = 0x200; i < 0x300; ++i) {
    if (i != DefTypeMsr) cpu.msr.Remove(i);
  }
  for (uint32_t n = 0; n < vcnt && n < 128; ++n) {
    cpu.msr.Define(PhysBaseMsr(n), 0);
    cpu.msr.Define(PhysMaskMsr(n), 0);
  }
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) cpu.msr.Define(row.Msr, 0);
}

// 2^width - 1 with bits 11:0 clear.
inline uint64_t PageMaskFor(uint32_t width) { return ((1ull << width) - 1) & ~0xFFFull; }

// Writes variable slot n as the MTRR {base, length, type} (length a power of two).
inline void SetVariable(sim::Processor &cpu, uint32_t n, uint64_t base, uint64_t length, uint8_t type,
                        uint32_t width) {
  cpu.msr.Define(PhysBaseMsr(n), base | type);
  cpu.msr.Define(PhysMaskMsr(n), (~(length - 1) & PageMaskFor(width)) | 0x800);
}

inline void SetAllFixed(sim::Processor &cpu, uint8_t type) {
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) cpu.msr.Define(row.Msr, 0x0101010101010101ull * type);
}

class MtrrMachine : public ::testing::Test {
protected:
  MtrrMachine() : machine(sim::MachineConfig{1, sim::CpuPreset::GenericIntel}), cpu(machine.Bsp()) {
    cpu.msr.onFault = [](sim::Processor &, uint32_t index, bool isWrite) {
      ADD_FAILURE() << (isWrite ? "WRMSR" : "RDMSR") << " of undeclared MSR 0x" << std::hex << index;
    };
  }

  // VCNT, width, default type; MTRRs and fixed MTRRs enabled; every MTRR clear.
  void Configure(uint32_t vcnt, uint32_t width, uint8_t defaultType) {
    SetVariableCount(cpu, vcnt);
    cpu.cpuid.SetAddressSizes(width, 48);
    cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | defaultType);
    this->width = width;
  }

  std::vector<sim::Event> MsrWrites(size_t mark) const { return cpu.log.Only(sim::Op::WriteMsr, mark); }

  sim::Machine machine;
  sim::Processor &cpu;
  uint32_t width = 36;
};

} // namespace mtrrtest
