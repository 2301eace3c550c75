/*
 * Builds the processors, attaches the UART to its ports and makes the BSP current on the calling
 * thread, remembering the earlier current processor for the destructor.
 */
#include "sim/machine.h"

#include "sim/cpu_presets.h"

namespace sim {

Machine::Machine(const MachineConfig &config)
    : clock(config.tscFrequencyHz), preset_(config.preset), previousCurrent_(Current()) {
  ports.Attach(Uart16550::DefaultBase, 8, uart);
  // At least one processor must exist, since Bsp() reads element 0.
  uint32_t count = config.processors == 0 ? 1 : config.processors;
  for (uint32_t i = 0; i < count; ++i) AddProcessor();
  SetCurrent(&Bsp());
}

Machine::~Machine() {
  // Restore only if a processor of this machine is still current here.
  Processor *now = Current();
  for (auto &p : processors_) {
    if (p.get() == now) {
      SetCurrent(previousCurrent_);
      break;
    }
  }
}

Processor &Machine::AddProcessor() {
  // The count before insertion becomes the index, so the BSP gets 0.
  processors_.push_back(std::make_unique<Processor>(*this, static_cast<uint32_t>(processors_.size())));
  Processor &cpu = *processors_.back();
  if (preset_ == CpuPreset::GenericIntel) ApplyGenericIntel(cpu);
  return cpu;
}

} // namespace sim
