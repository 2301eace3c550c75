// A simulated machine: its processors, the shared clock, the port and MMIO buses and the
// serial port at 0x3F8. Creating a Machine makes its BSP current on the creating thread until
// the Machine is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/io_bus.h"
#include "sim/processor.h"
#include "sim/uart16550.h"

namespace sim {

class MpSystem;

enum class CpuPreset {
  Empty,       // no CPUID leaves, no MSRs: every fixture says exactly what exists
  GenericIntel // a plain long-mode Intel processor; see cpu_presets.h for its contents
};

struct MachineConfig {
  uint32_t processors = 1;
  CpuPreset preset = CpuPreset::Empty;
  uint64_t tscFrequencyHz = Clock::DefaultFrequencyHz;
};

class Machine {
public:
  explicit Machine(const MachineConfig &config = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  Processor &Bsp() { return *processors_[0]; }
  Processor &Cpu(uint32_t index) { return *processors_.at(index); }
  uint32_t ProcessorCount() const { return static_cast<uint32_t>(processors_.size()); }
  // A new processor (index = previous count) with the machine's CPU preset applied.
  Processor &AddProcessor();

  Clock clock;
  PortBus ports;
  MmioBus mmio;
  Uart16550 uart; // attached at ports [0x3F8, 0x400)
  // The application processors' threads, while an MpSystem is attached (sim/mp_system.h).
  MpSystem *mpSystem = nullptr;

private:
  CpuPreset preset_;
  std::vector<std::unique_ptr<Processor>> processors_;
  Processor *previousCurrent_;
};

} // namespace sim
