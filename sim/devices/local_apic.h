// The local APICs of a simulated machine: one register file per processor, reached through
// the xAPIC window on the MMIO bus (the processor making the access is sim::Current()) and
// through the x2APIC MSRs 0x800-0x8FF of each processor, which exist only while that
// processor's IA32_APIC_BASE has EXTD set. The mode is read from IA32_APIC_BASE on every
// access, so a processor switches by writing that MSR as on hardware.
//
// Modelled: ID (xAPIC bits 31:24, x2APIC 32 bits), version, TPR, EOI, spurious vector, ICR
// (xAPIC delivery-status bit, IPIs recorded with sender, destination and time), LVT timer,
// LINT0, LINT1, error, timer initial and current count (counting down from the machine clock
// at timerHz / divisor, one-shot or periodic) and divide configuration. Any other register
// offset simply keeps what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "sim/io_bus.h"
#include "sim/machine.h"

namespace sim {

class LocalApicModel : public IoDevice {
public:
  static constexpr uint64_t DefaultBase = 0xFEE00000;
  static constexpr uint32_t Version = 0x00050014; // version 0x14, six LVT entries
  static constexpr uint64_t DefaultTimerHz = 100'000'000;

  struct Ipi {
    uint32_t sender;      // processor index
    uint32_t icrLow;      // the ICR low value written
    uint32_t destination; // ICR destination field: xAPIC bits 63:56 >> 56, x2APIC bits 63:32
    bool x2apic;          // sent through MSR 0x830
    uint64_t tick;        // machine clock when sent
    friend bool operator==(const Ipi &, const Ipi &) = default;
  };

  // Attaches the xAPIC window at `base`, the x2APIC MSR range of every processor present, and
  // defines IA32_APIC_BASE (base, enabled, BSP flag on processor 0) where it is not defined.
  // Each processor's APIC ID is its index until SetApicId.
  explicit LocalApicModel(Machine &machine, uint64_t base = DefaultBase);
  ~LocalApicModel() override;
  LocalApicModel(const LocalApicModel &) = delete;
  LocalApicModel &operator=(const LocalApicModel &) = delete;

  // For a processor added to the machine after the model was made.
  void AddProcessor(Processor &cpu);

  void SetApicId(uint32_t processor, uint32_t id);
  // Register value by xAPIC offset, without side effects (current count computed from now).
  uint32_t Peek(uint32_t processor, uint32_t offset) const;
  // Sets a register value directly, e.g. a reset state for a test. No side effects.
  void Poke(uint32_t processor, uint32_t offset, uint32_t value);

  // After each IPI the delivery-status bit reads 1 for the next `reads` ICR-low reads.
  void SetDeliveryPendingReads(uint32_t reads) { pendingReadsPerIpi_ = reads; }
  // Makes the bit read 1 for the next `reads` reads right now (a previous IPI still pending).
  void SetPendingNow(uint32_t processor, uint32_t reads);

  std::vector<Ipi> Ipis() const;
  void ClearIpis();
  // Runs after each IPI is recorded, on the sending processor's thread, outside the model's
  // lock (sim::MpSystem delivers INIT and start-up IPIs through it).
  std::function<void(const Ipi &)> onIpi;

  uint32_t ApicId(uint32_t processor) const;
  // What an INIT does to a local APIC: every register back to its reset value except the ID
  // (the x2APIC mode, held in IA32_APIC_BASE, is kept).
  void InitReset(uint32_t processor);
  // xAPIC-window accesses made by a processor in x2APIC mode (the hardware ignores them).
  uint64_t WrongModeAccesses() const { return wrongModeAccesses_; }

  void SetTimerHz(uint64_t hz) { timerHz_ = hz; }

  uint64_t Read(uint64_t offset, unsigned size) override;
  void Write(uint64_t offset, unsigned size, uint64_t value) override;

private:
  struct State {
    uint32_t id = 0;
    std::map<uint32_t, uint32_t> registers;
    uint32_t pendingReads = 0;
    uint64_t timerStartTick = 0;
  };
  State &StateOf(uint32_t processor);
  const State &StateOf(uint32_t processor) const;
  static bool InX2apicMode(const Processor &cpu);
  uint32_t ReadRegister(Processor &cpu, uint32_t offset, bool x2apic);
  void WriteRegister(Processor &cpu, uint32_t offset, uint32_t value, bool x2apic);
  uint32_t CurrentCount(const State &s) const;
  void Send(Processor &cpu, uint32_t icrLow, uint32_t destination, bool x2apic);

  Machine &machine_;
  uint64_t base_;
  uint64_t timerHz_ = DefaultTimerHz;
  uint32_t pendingReadsPerIpi_ = 0;
  mutable std::mutex lock_;
  std::map<uint32_t, State> states_;
  std::vector<Processor *> attached_;
  std::vector<Ipi> ipis_;
  uint64_t wrongModeAccesses_ = 0;
};

} // namespace sim
