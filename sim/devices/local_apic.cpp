/*
 * Models each processor's local APIC as a sparse map of register values keyed by xAPIC offset,
 * where an absent entry means the reset value. MMIO accesses and x2APIC MSR accesses both end in
 * ReadRegister and WriteRegister, with a flag telling them apart. An ICR write goes on to Send,
 * which records the IPI and then runs the onIpi callback. The timer has no running state: its
 * count is worked out from the machine clock at each read. One non-recursive mutex guards the
 * states and the IPI list, so it is released before Send or the callback runs.
 */
#include "sim/devices/local_apic.h"

namespace sim {

namespace {

constexpr uint32_t ApicBaseMsr = 0x1B;
constexpr uint64_t ApicBaseExtd = 1ull << 10, ApicBaseEnable = 1ull << 11, ApicBaseBsp = 1ull << 8;
constexpr uint32_t X2apicFirst = 0x800, X2apicLast = 0x8FF, X2apicIcr = 0x830;

namespace reg {
constexpr uint32_t Id = 0x020, Version = 0x030, Svr = 0x0F0, IcrLow = 0x300, IcrHigh = 0x310, LvtTimer = 0x320,
                   LvtThermal = 0x330, LvtPerf = 0x340, Lint0 = 0x350, Lint1 = 0x360, LvtError = 0x370,
                   InitialCount = 0x380, CurrentCount = 0x390, Divide = 0x3E0;
}

constexpr uint32_t DeliveryPending = 1u << 12;
constexpr uint32_t LvtMasked = 1u << 16, TimerPeriodic = 1u << 17;

uint32_t ResetValue(uint32_t offset) {
  switch (offset) {
  case reg::Svr:
    return 0xFF;
  case reg::LvtTimer:
  case reg::LvtThermal:
  case reg::LvtPerf:
  case reg::Lint0:
  case reg::Lint1:
  case reg::LvtError:
    return LvtMasked;
  default:
    return 0;
  }
}

// Bits software can change.
uint32_t WritableMask(uint32_t offset) {
  switch (offset) {
  case reg::Svr:
    return 0x13FF; // vector, software enable, focus check, EOI-broadcast suppression
  case reg::LvtTimer:
    return 0x700FF; // vector, mask, mode
  case reg::Lint0:
  case reg::Lint1:
    return 0x1A7FF; // vector, delivery mode, polarity, trigger, mask
  case reg::Divide:
    return 0xB;
  default:
    return 0xFFFFFFFF;
  }
}

// The divisor code is split over bits 3, 1 and 0. Value 0 gives code 0 and divides by 2; 0xB gives
// code 7, which wraps to a shift of 0 and divides by 1.
uint32_t DivisorOf(uint32_t divide) {
  uint32_t code = ((divide >> 1) & 4) | (divide & 3);
  return 1u << ((code + 1) & 7);
}

} // namespace

LocalApicModel::LocalApicModel(Machine &machine, uint64_t base) : machine_(machine), base_(base) {
  machine_.mmio.Attach(base_, 0x1000, *this);
  for (uint32_t i = 0; i < machine_.ProcessorCount(); ++i) AddProcessor(machine_.Cpu(i));
}

// The MMIO window and the MSR handlers refer to this object, so both are detached here. The
// processors are reached through stored pointers and must still exist.
LocalApicModel::~LocalApicModel() {
  machine_.mmio.Detach(*this);
  for (Processor *cpu : attached_) cpu->msr.Detach(X2apicFirst, X2apicLast);
}

void LocalApicModel::AddProcessor(Processor &cpu) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    states_[cpu.Index()].id = cpu.Index();
  }
  // An IA32_APIC_BASE defined earlier, for instance by a CPU preset, keeps its value.
  if (!cpu.msr.Defined(ApicBaseMsr)) {
    cpu.msr.Define(ApicBaseMsr, base_ | ApicBaseEnable | (cpu.Index() == 0 ? ApicBaseBsp : 0));
  }
  MsrHandler handler;
  handler.exists = [](Processor &p, uint32_t) { return InX2apicMode(p); };
  handler.read = [this](Processor &p, uint32_t index, uint64_t) -> uint64_t {
    if (index == X2apicIcr) {
      return static_cast<uint64_t>(ReadRegister(p, reg::IcrHigh, true)) << 32 | ReadRegister(p, reg::IcrLow, true);
    }
    // MSR numbers map to xAPIC offsets 16 bytes apart: 0x838 becomes 0x380, the initial count.
    return ReadRegister(p, (index - X2apicFirst) << 4, true);
  };
  handler.write = [this](Processor &p, uint32_t index, uint64_t value) {
    if (index == X2apicIcr) {
      {
        // Both ICR halves are stored under one lock. The block ends before Send, which takes the
        // same lock and would otherwise deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        State &s = StateOf(p.Index());
        s.registers[reg::IcrHigh] = static_cast<uint32_t>(value >> 32);
        s.registers[reg::IcrLow] = static_cast<uint32_t>(value);
      }
      Send(p, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), true);
      return;
    }
    WriteRegister(p, (index - X2apicFirst) << 4, static_cast<uint32_t>(value), true);
  };
  cpu.msr.Attach(X2apicFirst, X2apicLast, handler);
  attached_.push_back(&cpu);
}

bool LocalApicModel::InX2apicMode(const Processor &cpu) { return (cpu.msr.Peek(ApicBaseMsr) & ApicBaseExtd) != 0; }

LocalApicModel::State &LocalApicModel::StateOf(uint32_t processor) { return states_[processor]; }

// Unlike the non-const overload, this cannot insert, so an unknown processor reads as a shared
// empty state. Callers of either overload hold lock_.
const LocalApicModel::State &LocalApicModel::StateOf(uint32_t processor) const {
  static const State empty;
  auto it = states_.find(processor);
  return it == states_.end() ? empty : it->second;
}

void LocalApicModel::SetApicId(uint32_t processor, uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  StateOf(processor).id = id;
}

uint32_t LocalApicModel::Peek(uint32_t processor, uint32_t offset) const {
  std::lock_guard<std::mutex> guard(lock_);
  const State &s = StateOf(processor);
  // The same values as a guest read, but pendingReads is neither used up nor shown as the
  // delivery-status bit.
  if (offset == reg::CurrentCount) return CurrentCount(s);
  if (offset == reg::Id) return s.id << 24;
  if (offset == reg::Version) return Version;
  auto it = s.registers.find(offset);
  return it == s.registers.end() ? ResetValue(offset) : it->second;
}

void LocalApicModel::Poke(uint32_t processor, uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Stored as given, without WritableMask, a timer restart or an IPI.
  StateOf(processor).registers[offset] = value;
}

void LocalApicModel::SetPendingNow(uint32_t processor, uint32_t reads) {
  std::lock_guard<std::mutex> guard(lock_);
  StateOf(processor).pendingReads = reads;
}

std::vector<LocalApicModel::Ipi> LocalApicModel::Ipis() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ipis_;
}

void LocalApicModel::ClearIpis() {
  std::lock_guard<std::mutex> guard(lock_);
  ipis_.clear();
}

uint32_t LocalApicModel::CurrentCount(const State &s) const {
  auto get = [&](uint32_t offset) {
    auto it = s.registers.find(offset);
    return it == s.registers.end() ? ResetValue(offset) : it->second;
  };
  const uint32_t initial = get(reg::InitialCount);
  if (initial == 0) return 0;
  // With a 2 GHz clock, a 100 MHz timer and divisor 2, 4000 ticks make 200 timer clocks and 100
  // counts, so an initial count of 250 reads 150. The 128-bit type keeps the multiplication from
  // overflowing.
  const unsigned __int128 elapsedTicks = machine_.clock.Ticks() - s.timerStartTick;
  const uint64_t counted = static_cast<uint64_t>(elapsedTicks * timerHz_ / machine_.clock.FrequencyHz() /
                                                 DivisorOf(get(reg::Divide)));
  // Periodic mode wraps from the initial count: with 100 loaded, 250 counts read 50, and exact
  // multiples read 100, not 0. The zero check above also protects this modulo.
  if ((get(reg::LvtTimer) & TimerPeriodic) != 0) return initial - static_cast<uint32_t>(counted % initial);
  return counted >= initial ? 0 : initial - static_cast<uint32_t>(counted);
}

uint32_t LocalApicModel::ReadRegister(Processor &cpu, uint32_t offset, bool x2apic) {
  std::lock_guard<std::mutex> guard(lock_);
  State &s = StateOf(cpu.Index());
  switch (offset) {
  case reg::Id:
    return x2apic ? s.id : (s.id & 0xFF) << 24;
  case reg::Version:
    return Version;
  case reg::CurrentCount:
    return CurrentCount(s);
  default:
    break;
  }
  auto it = s.registers.find(offset);
  uint32_t value = it == s.registers.end() ? ResetValue(offset) : it->second;
  // The status bit is added to the returned value only, never stored. With pendingReads at 2, two
  // reads show it and the third does not.
  if (offset == reg::IcrLow && !x2apic && s.pendingReads != 0) {
    --s.pendingReads;
    value |= DeliveryPending;
  }
  return value;
}

void LocalApicModel::WriteRegister(Processor &cpu, uint32_t offset, uint32_t value, bool x2apic) {
  uint32_t destination = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    State &s = StateOf(cpu.Index());
    switch (offset) {
    case reg::Id:
      if (!x2apic) s.id = value >> 24; // writable in xAPIC mode only
      return;
    case reg::Version:
    case reg::CurrentCount:
      return;
    case reg::InitialCount:
      // Every write restarts the countdown from now, even one that repeats the old count.
      s.timerStartTick = machine_.clock.Ticks();
      break;
    default:
      break;
    }
    const uint32_t mask = WritableMask(offset);
    auto it = s.registers.find(offset);
    const uint32_t old = it == s.registers.end() ? ResetValue(offset) : it->second;
    // Bits outside the mask keep their old value; writing all ones to the timer LVT stores
    // 0x700FF.
    s.registers[offset] = (old & ~mask) | (value & mask);
    if (offset != reg::IcrLow || x2apic) return;
    s.registers[offset] &= ~DeliveryPending;
    auto high = s.registers.find(reg::IcrHigh);
    // Software must write ICR high before ICR low, because the low write sends. The destination is
    // the top byte: 0x02000000 gives 2.
    destination = high == s.registers.end() ? 0 : high->second >> 24;
  }
  Send(cpu, value, destination, false);
}

// Must be called without lock_ held. The callback also runs unlocked, so it can call back into the
// model, for example InitReset.
void LocalApicModel::Send(Processor &cpu, uint32_t icrLow, uint32_t destination, bool x2apic) {
  Ipi ipi{cpu.Index(), icrLow, destination, x2apic, machine_.clock.Ticks()};
  {
    std::lock_guard<std::mutex> guard(lock_);
    ipis_.push_back(ipi);
    if (!x2apic) StateOf(cpu.Index()).pendingReads = pendingReadsPerIpi_;
  }
  if (onIpi) onIpi(ipi);
}

uint32_t LocalApicModel::ApicId(uint32_t processor) const {
  std::lock_guard<std::mutex> guard(lock_);
  return StateOf(processor).id;
}

void LocalApicModel::InitReset(uint32_t processor) {
  std::lock_guard<std::mutex> guard(lock_);
  State &s = StateOf(processor);
  // An empty map makes every register read its reset value. The initial count becomes 0, so the
  // timer reads 0 whatever the start tick.
  s.registers.clear();
  s.pendingReads = 0;
  s.timerStartTick = 0;
}

uint64_t LocalApicModel::Read(uint64_t offset, unsigned size) {
  Processor &cpu = CurrentOrDie();
  // Accesses that are not 4 bytes wide or not 16-byte aligned are counted and rejected just like
  // those made in x2APIC mode: reads return all ones, writes are dropped.
  if (InX2apicMode(cpu) || size != 4 || (offset & 0xF) != 0) {
    std::lock_guard<std::mutex> guard(lock_);
    ++wrongModeAccesses_;
    return 0xFFFFFFFF;
  }
  return ReadRegister(cpu, static_cast<uint32_t>(offset), false);
}

void LocalApicModel::Write(uint64_t offset, unsigned size, uint64_t value) {
  Processor &cpu = CurrentOrDie();
  if (InX2apicMode(cpu) || size != 4 || (offset & 0xF) != 0) {
    std::lock_guard<std::mutex> guard(lock_);
    ++wrongModeAccesses_;
    return;
  }
  WriteRegister(cpu, static_cast<uint32_t>(offset), static_cast<uint32_t>(value), false);
}

} // namespace sim
