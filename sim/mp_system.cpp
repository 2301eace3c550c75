#include "sim/mp_system.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "mp/launch_block.h"
#include "mp/mp_control.h"
#include "mp/trampoline.h"
#include "platform/cpu.h"
#include "sim/physical_memory.h"

namespace sim {

namespace {

constexpr uint32_t ApicBaseMsr = 0x1B, EferMsr = 0xC0000080, X2apicIdMsr = 0x802;
constexpr uint64_t ApicBaseBsp = 1ull << 8, ApicBaseExtd = 1ull << 10, ApicBaseEnable = 1ull << 11;
constexpr uint64_t EferLme = 1ull << 8, EferLma = 1ull << 10, EferNxe = 1ull << 11;
constexpr uint64_t Cr0AfterInit = 0x60000010; // CD, NW, ET
constexpr uint64_t Cr0Mp = 1ull << 1;
constexpr uint64_t Cr4La57 = 1ull << 12;

// Descriptor bits of the high doubleword.
constexpr uint32_t DescriptorLongMode = 1u << 21, DescriptorPresent = 1u << 15;

constexpr auto SafetyLimit = std::chrono::seconds(5);
constexpr uint32_t IdleRoundsBeforeSleep = 64;
constexpr auto LongestIdleSleep = std::chrono::microseconds(1000);
constexpr auto MwaitPollInterval = std::chrono::microseconds(20);

thread_local void *t_ap = nullptr;

template <typename T> T Load(uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof(T));
  return value;
}
template <typename T> void Store(uint64_t address, T value) {
  std::memcpy(reinterpret_cast<void *>(address), &value, sizeof(T));
}

bool InMemory(uint64_t address, uint64_t length) {
  const PhysicalMemory &m = PhysicalMemory::Instance();
  return length != 0 && m.Contains(address) && m.Contains(address + length - 1);
}

// Waits in real time for a condition, giving the host CPU away between looks.
template <typename Condition> bool WaitFor(Condition condition, const char *what) {
  const auto deadline = std::chrono::steady_clock::now() + SafetyLimit;
  for (uint32_t round = 0; !condition(); ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(round < 1024 ? 5 : 50));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "sim: %s for more than 5 s of real time; going on (an AP stuck without PAUSE?)\n", what);
      return false;
    }
  }
  return true;
}

} // namespace

const char *ApPlaceName(ApPlace place) {
  switch (place) {
  case ApPlace::WaitingForSipi: return "waiting for a start-up IPI";
  case ApPlace::Starting: return "in the trampoline";
  case ApPlace::InApMain: return "in ApMain";
  case ApPlace::Parked: return "parked by the trampoline";
  case ApPlace::Faulted: return "faulted in the trampoline";
  case ApPlace::Returned: return "returned from ApMain";
  }
  return "?";
}

void SetProcessorIdentity(Processor &cpu, LocalApicModel &apic, uint32_t apicId, bool bsp, const char *vendor) {
  const uint32_t maxBasic = cpu.cpuid.Query(0).eax;
  cpu.cpuid.SetVendor(vendor, maxBasic);
  CpuidRegs &leaf1 = cpu.cpuid.Edit(1);
  leaf1.ebx = (leaf1.ebx & 0x00FFFFFF) | (apicId & 0xFF) << 24;
  for (uint32_t sub = 0; sub < 8; ++sub) {
    CpuidRegs r = cpu.cpuid.Query(0xB, sub);
    if (r == CpuidRegs{} && sub > 0) break;
    r.edx = apicId;
    cpu.cpuid.SetSub(0xB, sub, r);
  }
  const uint64_t base = cpu.msr.Defined(ApicBaseMsr) ? cpu.msr.Peek(ApicBaseMsr) : 0xFEE00000 | ApicBaseEnable;
  cpu.msr.Define(ApicBaseMsr, (base & ~ApicBaseBsp) | (bsp ? ApicBaseBsp : 0));
  apic.SetApicId(cpu.Index(), apicId);
}

struct MpSystem::Slot {
  Block block = Block::None;
  uint64_t dormantEpoch = 0, dormantKick = 0;         // the epochs when it went dormant
  uint64_t lastWaitEpoch = ~0ull, lastWaitKick = 0;   // the epochs at its last wait point
  bool pendingWrite = false; // its last step was a write: counted at its next step if it changed
  const void *pendingAddress = nullptr; // the word written (null: counted whatever it holds)
  uint32_t pendingSize = 0;
  uint8_t pendingBefore[8] = {};
  uint32_t weight = 1;        // its share when the run passes (drawn from the seed)
  uint64_t untilTick = 0;     // Block::Clock: runnable from this tick on
  std::condition_variable turn;
};

struct MpSystem::Ap {
  MpSystem *system = nullptr;
  Processor *cpu = nullptr;
  uint32_t slot = 0;
  std::thread thread;
  std::jmp_buf restart;

  std::mutex lock;
  std::condition_variable wake;
  // Guarded by lock.
  bool initPending = false;
  bool sipiPending = false;
  bool sipiReleased = false; // a delayed arrival the BSP has let go
  uint32_t sipiVector = 0;
  uint64_t sipiTick = 0;
  uint64_t kicks = 0;
  Arrival arrival = Arrival::Normal;
  uint64_t arrivalDelayNs = 0;
  uint32_t selfTestWord = 0;

  std::atomic<bool> busy{false};
  std::atomic<bool> blocked{true}; // only an IPI can move it (waiting for SIPI, halted)
  std::atomic<uint64_t> waitPoints{0};
  std::atomic<uint64_t> confirmUntil{0}; // do not sleep while waitPoints is below this
  std::atomic<int> place{static_cast<int>(ApPlace::WaitingForSipi)};
  std::atomic<uint32_t> starts{0}, inits{0}, number{~0u};

  // Touched by the AP's own thread only.
  bool busySinceWait = false;
  uint32_t idleRounds = 0;
  uint8_t monitorLine[64] = {};
  uint64_t monitorLineAddress = 0;
  bool monitorValid = false;
};

MpSystem::MpSystem(Machine &machine, LocalApicModel &apic) : MpSystem(machine, apic, Interleaving{}, false) {}

MpSystem::MpSystem(Machine &machine, LocalApicModel &apic, const Interleaving &interleaving)
    : MpSystem(machine, apic, interleaving, true) {}

MpSystem::MpSystem(Machine &machine, LocalApicModel &apic, const Interleaving &interleaving, bool interleaved)
    : machine_(machine), apic_(apic), epochTicks_(machine.clock.FrequencyHz() / 1000), interleaved_(interleaved),
      interleaving_(interleaving) {
  nextEpochTick_ = machine_.clock.Ticks() + epochTicks_;
  slotCount_ = machine_.ProcessorCount();
  slots_ = std::make_unique<Slot[]>(slotCount_);
  for (uint32_t i = 1; i < slotCount_; ++i) slots_[i].block = Block::Sipi;
  draw_ = interleaving_.seed;
  if (interleaving_.switchOdds == 0) interleaving_.switchOdds = 1;
  // Processors of different speeds: each one's share of the steps is drawn once, 1 to 8.
  for (uint32_t i = 0; i < slotCount_; ++i) slots_[i].weight = 1u << (Draw() % 4);
  for (uint32_t i = 1; i < machine_.ProcessorCount(); ++i) {
    auto ap = std::make_unique<Ap>();
    ap->system = this;
    ap->cpu = &machine_.Cpu(i);
    ap->slot = i;
    ap->cpu->ticksPerPause = 0;
    ap->cpu->ticksPerRdtsc = 0;
    aps_.push_back(std::move(ap));
  }
  apic_.onIpi = [this](const LocalApicModel::Ipi &ipi) { Deliver(ipi); };
  machine_.mpSystem = this;
  for (auto &ap : aps_) {
    Ap *raw = ap.get();
    raw->thread = std::thread([this, raw] { ThreadMain(*raw); });
  }
}

MpSystem::~MpSystem() { Stop(); }

void MpSystem::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  for (auto &ap : aps_) {
    std::lock_guard<std::mutex> guard(ap->lock);
    ap->wake.notify_all();
  }
  if (interleaved_) {
    // One at a time: each AP gets the run, leaves and hands it back.
    std::unique_lock<std::mutex> guard(schedLock_);
    bspHeld_ = true;
    for (auto &ap : aps_) {
      Slot &slot = slots_[ap->slot];
      while (slot.block != Block::Exited) {
        runner_ = ap->slot;
        slot.turn.notify_one();
        slots_[0].turn.wait(guard, [&] { return runner_ == 0; });
      }
    }
    bspHeld_ = false;
  }
  for (auto &ap : aps_) {
    // A thread that never reaches a wait point cannot be retired; say which and stop here
    // rather than leave it running against freed memory.
    const auto deadline = std::chrono::steady_clock::now() + SafetyLimit;
    while (ap->place.load() != -1) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "sim: AP %u never reached a wait point after Stop(); aborting\n", ap->cpu->Index());
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ap->thread.join();
  }
  apic_.onIpi = nullptr;
  if (machine_.mpSystem == this) machine_.mpSystem = nullptr;
}

void MpSystem::SetArrival(uint32_t processor, Arrival arrival, uint64_t delayNs) {
  Ap &ap = *aps_.at(processor - 1);
  std::lock_guard<std::mutex> guard(ap.lock);
  ap.arrival = arrival;
  ap.arrivalDelayNs = delayNs;
}

void MpSystem::SetSelfTestWord(uint32_t processor, uint32_t word) {
  Ap &ap = *aps_.at(processor - 1);
  std::lock_guard<std::mutex> guard(ap.lock);
  ap.selfTestWord = word;
}

ApPlace MpSystem::Place(uint32_t processor) const {
  const int place = aps_.at(processor - 1)->place.load();
  return place < 0 ? ApPlace::WaitingForSipi : static_cast<ApPlace>(place);
}
uint32_t MpSystem::Starts(uint32_t processor) const { return aps_.at(processor - 1)->starts.load(); }
uint32_t MpSystem::Inits(uint32_t processor) const { return aps_.at(processor - 1)->inits.load(); }
uint32_t MpSystem::Number(uint32_t processor) const { return aps_.at(processor - 1)->number.load(); }

std::vector<std::string> MpSystem::Faults() const {
  std::lock_guard<std::mutex> guard(faultsLock_);
  return faults_;
}

bool MpSystem::WaitQuiescent(uint64_t realMilliseconds) {
  if (interleaved_) return WaitQuiescentInterleaved(realMilliseconds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
  while (busyCount_.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- busy accounting and the BSP's time gate -------------------------------------------

void MpSystem::MarkBusy(Ap &ap) {
  if (!ap.busy.exchange(true)) busyCount_.fetch_add(1);
}

void MpSystem::ClearBusy(Ap &ap) {
  if (ap.busy.exchange(false)) busyCount_.fetch_sub(1);
}

// With ap.lock held: an AP about to start (a start-up IPI taken, or an INIT and a start-up IPI
// pending) stays busy, so that the BSP's clock waits for it.
void MpSystem::ClearBusyUnlessStarting(Ap &ap) {
  if (ap.initPending || (ap.sipiPending && ap.sipiReleased)) return;
  ClearBusy(ap);
}

bool MpSystem::OnApThread() { return t_ap != nullptr; }

void MpSystem::NoteMonitor(uint64_t address) {
  Ap *ap = static_cast<Ap *>(t_ap);
  if (ap == nullptr) return;
  const uint64_t line = address & 0xFFFFFFC0;
  ap->monitorValid = InMemory(line, 64);
  if (!ap->monitorValid) return;
  ap->monitorLineAddress = line;
  std::memcpy(ap->monitorLine, reinterpret_cast<const void *>(line), 64);
}

namespace {
// The interleaving system the calling thread's processor belongs to, if any.
MpSystem *InterleavingSystemOf(Processor *cpu) {
  if (cpu == nullptr) return nullptr;
  MpSystem *system = cpu->machine().mpSystem;
  return system != nullptr && system->Interleaved() ? system : nullptr;
}
} // namespace

void MpSystem::NoteBusy() {
  Ap *ap = static_cast<Ap *>(t_ap);
  if (ap != nullptr) {
    ap->busySinceWait = true;
    ap->system->MarkBusy(*ap);
  }
  if (MpSystem *system = ap != nullptr ? (ap->system->interleaved_ ? ap->system : nullptr) : InterleavingSystemOf(Current()))
    system->StepOrRestart(ap, Block::None);
}

void MpSystem::SharedStep(bool writes, const void *address, uint32_t size) {
  Ap *ap = static_cast<Ap *>(t_ap);
  if (MpSystem *system = ap != nullptr ? (ap->system->interleaved_ ? ap->system : nullptr) : InterleavingSystemOf(Current())) {
    if (system->onSharedStep && address != nullptr) system->onSharedStep(address, writes);
    system->StepOrRestart(ap, Block::None, false, writes, address, size);
  }
}

void MpSystem::YieldToOthers() {
  Ap *ap = static_cast<Ap *>(t_ap);
  if (MpSystem *system = ap != nullptr ? (ap->system->interleaved_ ? ap->system : nullptr) : InterleavingSystemOf(Current()))
    system->StepOrRestart(ap, Block::None, true);
}

void MpSystem::HoldUntil(uint64_t nanoseconds) {
  Ap *ap = static_cast<Ap *>(t_ap);
  if (ap == nullptr || !ap->system->interleaved_) return;
  MpSystem &system = *ap->system;
  {
    std::lock_guard<std::mutex> guard(system.schedLock_);
    system.slots_[ap->slot].untilTick = system.machine_.clock.NanosecondsToTicks(nanoseconds);
  }
  system.StepOrRestart(ap, Block::Clock);
}

void MpSystem::LetApsRun() {
  if (!interleaved_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(schedLock_);
    ++kickEpoch_;
  }
  WaitQuiescentInterleaved(5000);
}

// ---- interleaving ---------------------------------------------------------------------------

uint64_t MpSystem::Draw() {
  // splitmix64: the same sequence for a seed on every host.
  uint64_t z = (draw_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

const char *MpSystem::BlockName(Block block) {
  switch (block) {
  case Block::None: return "runnable";
  case Block::Sipi: return "waiting for a start-up IPI";
  case Block::Halt: return "halted";
  case Block::Mwait: return "in MWAIT";
  case Block::Dormant: return "dormant in a wait loop";
  case Block::Clock: return "held until a time";
  case Block::Exited: return "retired";
  }
  return "?";
}

// With schedLock_ held: whether the processor of a slot can take a step now.
bool MpSystem::Runnable(uint32_t index) {
  Slot &slot = slots_[index];
  if (index == 0) return slot.block == Block::None;
  if (slot.block == Block::Exited) return false;
  Ap &ap = *aps_[index - 1];
  {
    std::lock_guard<std::mutex> guard(ap.lock);
    if (stopping_.load() || ap.initPending) return true;
    if (slot.block == Block::Sipi) return ap.sipiPending && ap.sipiReleased;
  }
  switch (slot.block) {
  case Block::None: return true;
  case Block::Halt: return false;
  case Block::Mwait:
    return !ap.monitorValid ||
           std::memcmp(ap.monitorLine, reinterpret_cast<const void *>(ap.monitorLineAddress), 64) != 0;
  case Block::Dormant: return writeEpoch_ != slot.dormantEpoch || kickEpoch_ != slot.dormantKick;
  case Block::Clock: return machine_.clock.Ticks() >= slot.untilTick;
  default: return false;
  }
}

// With schedLock_ held: the slot that takes the next step.
uint32_t MpSystem::Choose(uint32_t self, bool forceOther) {
  const bool selfRunnable = Runnable(self);
  if (selfRunnable && !forceOther && Draw() % interleaving_.switchOdds != 0) return self;
  candidates_.clear();
  for (uint32_t i = 0; i < slotCount_; ++i) {
    if ((i == 0 && bspHeld_) || (forceOther && i == self)) continue;
    if (i == self ? selfRunnable : Runnable(i)) candidates_.push_back(i);
  }
  if (candidates_.empty()) return selfRunnable ? self : 0;
  uint64_t total = 0;
  for (uint32_t i : candidates_) total += slots_[i].weight;
  uint64_t pick = Draw() % total;
  for (uint32_t i : candidates_) {
    if (pick < slots_[i].weight) return i;
    pick -= slots_[i].weight;
  }
  return candidates_.back();
}

void MpSystem::Step(Ap *ap, Block block, bool forceOther, bool writes, const void *address, uint32_t size) {
  const uint32_t self = ap != nullptr ? ap->slot : 0;
  std::unique_lock<std::mutex> guard(schedLock_);
  Slot &slot = slots_[self];
  ++steps_;
  if (slot.pendingWrite) {
    if (slot.pendingAddress == nullptr || std::memcmp(slot.pendingBefore, slot.pendingAddress, slot.pendingSize) != 0)
      ++writeEpoch_;
    slot.pendingWrite = false;
  }
  slot.block = block;
  if (block == Block::Dormant) {
    slot.dormantEpoch = writeEpoch_;
    slot.dormantKick = kickEpoch_;
  }
  const uint32_t next = Choose(self, forceOther);
  if (next != self) {
    ++switches_;
    runner_ = next;
    slots_[next].turn.notify_one();
    slot.turn.wait(guard, [&] { return runner_ == self; });
  }
  slot.block = Block::None;
  slot.pendingWrite = writes;
  slot.pendingAddress = size <= sizeof slot.pendingBefore ? address : nullptr;
  if (writes && slot.pendingAddress != nullptr) {
    slot.pendingSize = size;
    std::memcpy(slot.pendingBefore, address, size);
  }
}

bool MpSystem::RestartDue(Ap &ap) {
  std::lock_guard<std::mutex> guard(ap.lock);
  return ap.initPending || stopping_.load();
}

void MpSystem::StepOrRestart(Ap *ap, Block block, bool forceOther, bool writes, const void *address, uint32_t size) {
  Step(ap, block, forceOther, writes, address, size);
  if (ap != nullptr && RestartDue(*ap)) std::longjmp(ap->restart, 1);
}

// The AP thread leaves: the run goes back to the BSP's thread (Stop() waits for it there).
void MpSystem::HandBackAndExit(Ap &ap) {
  std::lock_guard<std::mutex> guard(schedLock_);
  slots_[ap.slot].block = Block::Exited;
  runner_ = 0;
  slots_[0].turn.notify_one();
}

bool MpSystem::WaitQuiescentInterleaved(uint64_t realMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMilliseconds);
  std::unique_lock<std::mutex> guard(schedLock_);
  bspHeld_ = true;
  bool quiet = false;
  while (std::chrono::steady_clock::now() <= deadline) {
    candidates_.clear();
    for (uint32_t i = 1; i < slotCount_; ++i)
      if (Runnable(i)) candidates_.push_back(i);
    if (candidates_.empty()) {
      quiet = true;
      break;
    }
    const uint32_t next = candidates_[Draw() % candidates_.size()];
    ++switches_;
    runner_ = next;
    slots_[next].turn.notify_one();
    slots_[0].turn.wait(guard, [&] { return runner_ == 0; });
  }
  bspHeld_ = false;
  return quiet;
}

void MpSystem::WaitPointInterleaved(Ap *ap, Wait kind) {
  if (ap == nullptr) {
    Step(nullptr, Block::None);
    return;
  }
  ap->waitPoints.fetch_add(1);
  const bool idle = !ap->busySinceWait;
  ap->busySinceWait = false;
  if (RestartDue(*ap)) std::longjmp(ap->restart, 1);
  if (kind == Wait::Halt) {
    // Interrupts are never delivered to simulated APs: only INIT ends a halt.
    for (;;) StepOrRestart(ap, Block::Halt);
  }
  Block block = Block::None;
  if (kind == Wait::Mwait) {
    block = Block::Mwait;
  } else {
    std::lock_guard<std::mutex> guard(schedLock_);
    Slot &slot = slots_[ap->slot];
    // Round its loop with nothing done and nothing written since the last round: dormant.
    if (idle && slot.lastWaitEpoch == writeEpoch_ && slot.lastWaitKick == kickEpoch_) block = Block::Dormant;
    slot.lastWaitEpoch = writeEpoch_;
    slot.lastWaitKick = kickEpoch_;
  }
  StepOrRestart(ap, block);
}

void MpSystem::BeforeTimeAdvance(uint64_t ticks) {
  if (stopping_ || OnApThread()) return;
  if (interleaved_) {
    std::lock_guard<std::mutex> guard(schedLock_);
    if (delayedPending_.load() != 0) {
      const uint64_t now = machine_.clock.Ticks();
      for (auto &ap : aps_) {
        std::lock_guard<std::mutex> apGuard(ap->lock);
        if (!ap->sipiPending || ap->sipiReleased) continue;
        if (now < ap->sipiTick + machine_.clock.NanosecondsToTicks(ap->arrivalDelayNs)) continue;
        ap->sipiReleased = true;
        delayedPending_.fetch_sub(1);
      }
    }
    if (machine_.clock.Ticks() >= nextEpochTick_) {
      nextEpochTick_ = machine_.clock.Ticks() + epochTicks_;
      ++kickEpoch_; // every dormant AP goes round its wait loop again
    }
    if (spunEpoch_ != writeEpoch_) {
      spunEpoch_ = writeEpoch_;
      spunTicks_ = 0;
    }
    spunTicks_ += ticks;
    if (spunTicks_ > machine_.clock.NanosecondsToTicks(interleaving_.hangLimitNs)) {
      std::fprintf(stderr,
                   "sim: the BSP spun for %llu ms of simulated time with no shared word written (seed %llu, step "
                   "%llu): a hang\n",
                   static_cast<unsigned long long>(interleaving_.hangLimitNs / 1000000),
                   static_cast<unsigned long long>(interleaving_.seed), static_cast<unsigned long long>(steps_));
      for (uint32_t i = 1; i < slotCount_; ++i)
        std::fprintf(stderr, "sim:   processor %u: %s, %s\n", i, ApPlaceName(static_cast<ApPlace>(std::max(0, aps_[i - 1]->place.load()))),
                     BlockName(slots_[i].block));
      std::abort();
    }
    return;
  }
  if (busyCount_.load() != 0) WaitFor([this] { return busyCount_.load() == 0; }, "waited for busy APs");
  if (delayedPending_.load() != 0) ReleaseDueArrivals();
  if (machine_.clock.Ticks() >= nextEpochTick_) {
    nextEpochTick_ = machine_.clock.Ticks() + epochTicks_;
    ConfirmIdle();
  }
}

void MpSystem::ReleaseDueArrivals() {
  const uint64_t now = machine_.clock.Ticks();
  bool released = false;
  for (auto &ap : aps_) {
    std::lock_guard<std::mutex> guard(ap->lock);
    if (!ap->sipiPending || ap->sipiReleased) continue;
    if (now < ap->sipiTick + machine_.clock.NanosecondsToTicks(ap->arrivalDelayNs)) continue;
    ap->sipiReleased = true;
    delayedPending_.fetch_sub(1);
    MarkBusy(*ap);
    ap->wake.notify_all();
    released = true;
  }
  if (released) WaitFor([this] { return busyCount_.load() == 0; }, "waited for late APs");
}

// Every waiting AP goes round its wait loop twice, so that it has read whatever the BSP stored.
void MpSystem::ConfirmIdle() {
  std::vector<std::pair<Ap *, uint64_t>> targets;
  for (auto &ap : aps_) {
    if (ap->blocked.load()) continue;
    const uint64_t target = ap->waitPoints.load() + 2;
    ap->confirmUntil.store(target);
    std::lock_guard<std::mutex> guard(ap->lock);
    ++ap->kicks;
    ap->wake.notify_all();
    targets.emplace_back(ap.get(), target);
  }
  WaitFor(
      [&] {
        for (auto &[ap, target] : targets) {
          if (!ap->blocked.load() && ap->waitPoints.load() < target) return false;
        }
        return busyCount_.load() == 0;
      },
      "waited for idle APs to go round their wait loops");
}

// ---- IPI delivery (on the sender's thread) ---------------------------------------------

void MpSystem::Deliver(const LocalApicModel::Ipi &ipi) {
  const uint32_t mode = ipi.icrLow >> 8 & 7;
  const bool assert = (ipi.icrLow >> 14 & 1) != 0;
  if (mode == 5 && !assert) return; // INIT level de-assert: no effect on current processors
  if (mode != 5 && mode != 6) return;
  const uint32_t shorthand = ipi.icrLow >> 18 & 3;
  for (auto &ap : aps_) {
    const uint32_t index = ap->cpu->Index();
    bool hit = false;
    switch (shorthand) {
    case 0: {
      const uint32_t id = apic_.ApicId(index);
      hit = ipi.x2apic ? (ipi.destination == id || ipi.destination == 0xFFFFFFFF)
                       : ((ipi.destination & 0xFF) == 0xFF || (ipi.destination & 0xFF) == (id & 0xFF));
      break;
    }
    case 1: hit = index == ipi.sender; break;
    case 2: hit = true; break;
    case 3: hit = index != ipi.sender; break;
    }
    if (hit) DeliverTo(*ap, ipi.icrLow, ipi.tick);
  }
}

void MpSystem::DeliverTo(Ap &ap, uint32_t icrLow, uint64_t tick) {
  std::lock_guard<std::mutex> guard(ap.lock);
  const uint32_t mode = icrLow >> 8 & 7;
  if (mode == 5) {
    // The INIT takes effect at the AP's next wait point; a start-up IPI latched before it is
    // dropped, one sent after it waits for it.
    ap.initPending = true;
    if (ap.sipiPending && !ap.sipiReleased) delayedPending_.fetch_sub(1);
    ap.sipiPending = false;
    ap.wake.notify_all();
    return;
  }
  if (ap.arrival == Arrival::Never) return;
  const bool waiting = ap.initPending || ap.place.load() == static_cast<int>(ApPlace::WaitingForSipi);
  if (!waiting || ap.sipiPending) return; // a processor not waiting for SIPI ignores it
  ap.sipiPending = true;
  ap.sipiVector = icrLow & 0xFF;
  ap.sipiTick = tick;
  if (ap.arrival == Arrival::Delayed && ap.arrivalDelayNs != 0) {
    ap.sipiReleased = false;
    delayedPending_.fetch_add(1);
  } else {
    ap.sipiReleased = true;
    MarkBusy(ap);
  }
  ap.wake.notify_all();
}

// ---- the AP's thread ----------------------------------------------------------------------

void MpSystem::ApplyInit(Ap &ap) {
  {
    std::lock_guard<std::mutex> guard(ap.lock);
    ap.initPending = false;
    ap.place.store(static_cast<int>(ApPlace::WaitingForSipi));
  }
  ap.inits.fetch_add(1);
  Processor &cpu = *ap.cpu;
  apic_.InitReset(cpu.Index());
  cpu.cr0 = Cr0AfterInit;
  cpu.cr2 = cpu.cr3 = cpu.cr4 = cpu.cr8 = 0;
  for (uint64_t &d : cpu.dr) d = 0;
  cpu.dr[6] = reset::Dr6;
  cpu.dr[7] = reset::Dr7;
  cpu.gdtr = {0, 0xFFFF};
  cpu.idtr = {0, 0xFFFF};
  cpu.tr = cpu.ldtr = 0;
  cpu.cs = cpu.ds = cpu.es = cpu.fs = cpu.gs = cpu.ss = 0;
  cpu.rflags = 2;
  cpu.fpuStarted = false;
  cpu.monitorArmed = false;
  if (cpu.msr.Defined(EferMsr)) cpu.msr.Define(EferMsr, 0);
  ap.monitorValid = false;
  ap.idleRounds = 0;
}

void MpSystem::Fault(Ap &ap, const char *what) {
  // No object with a destructor may live across the longjmp of BlockForever.
  {
    std::lock_guard<std::mutex> guard(faultsLock_);
    faults_.push_back("cpu " + std::to_string(ap.cpu->Index()) + ": " + what);
  }
  ap.place.store(static_cast<int>(ApPlace::Faulted));
  BlockForever(ap);
}

void MpSystem::BlockForever(Ap &ap) {
  if (interleaved_) {
    ap.blocked.store(true);
    for (;;) StepOrRestart(&ap, Block::Halt);
  }
  {
    std::unique_lock<std::mutex> guard(ap.lock);
    ClearBusyUnlessStarting(ap);
    ap.blocked.store(true);
    ap.wake.wait(guard, [&] { return ap.initPending || stopping_.load(); });
  }
  ap.blocked.store(false);
  std::longjmp(ap.restart, 1);
}

void MpSystem::ThreadMain(Ap &ap) {
  t_ap = &ap;
  SetCurrent(ap.cpu);
  if (interleaved_) {
    // Nothing runs on this thread until the draw gives it the run.
    std::unique_lock<std::mutex> guard(schedLock_);
    slots_[ap.slot].turn.wait(guard, [&] { return runner_ == ap.slot; });
  }
  for (;;) {
    if (setjmp(ap.restart) != 0) {
      if (stopping_) break;
      ApplyInit(ap);
    }
    uint64_t page = 0;
    bool stop = false;
    {
      std::unique_lock<std::mutex> guard(ap.lock);
      for (;;) {
        ClearBusyUnlessStarting(ap);
        ap.blocked.store(true);
        if (interleaved_) {
          guard.unlock();
          Step(&ap, Block::Sipi); // chosen only once one of the conditions below holds
          guard.lock();
        }
        ap.wake.wait(guard, [&] {
          return stopping_.load() || ap.initPending || (ap.sipiPending && ap.sipiReleased);
        });
        if (stopping_) {
          stop = true;
          break;
        }
        if (ap.initPending) {
          // An INIT while waiting: reset again, keep waiting (a later SIPI is latched).
          guard.unlock();
          ApplyInit(ap);
          guard.lock();
          continue;
        }
        page = static_cast<uint64_t>(ap.sipiVector) << 12;
        ap.sipiPending = false;
        ap.place.store(static_cast<int>(ApPlace::Starting));
        break;
      }
    }
    if (stop) break;
    ap.blocked.store(false);
    ap.busySinceWait = true;
    ap.starts.fetch_add(1);
    RunTrampoline(ap, page);
    ap.place.store(static_cast<int>(ApPlace::Returned));
    BlockForever(ap);
  }
  ClearBusy(ap);
  ap.blocked.store(true);
  SetCurrent(nullptr);
  t_ap = nullptr;
  if (interleaved_) HandBackAndExit(ap);
  ap.place.store(-1);
}

void MpSystem::WaitPoint(Processor &cpu, Wait kind) {
  Ap *ap = static_cast<Ap *>(t_ap);
  if (ap == nullptr) {
    if (MpSystem *system = InterleavingSystemOf(&cpu)) system->WaitPointInterleaved(nullptr, kind);
    return;
  }
  MpSystem &system = *ap->system;
  if (system.interleaved_) {
    system.WaitPointInterleaved(ap, kind);
    return;
  }
  ap->waitPoints.fetch_add(1);
  const bool idle = !ap->busySinceWait;
  ap->busySinceWait = false;
  bool restart = false;
  {
    std::lock_guard<std::mutex> guard(ap->lock);
    system.ClearBusyUnlessStarting(*ap);
    restart = ap->initPending || system.stopping_.load();
  }
  if (restart) std::longjmp(ap->restart, 1);

  if (kind == Wait::Halt) {
    // Interrupts are never delivered to simulated APs: only INIT ends a halt.
    system.BlockForever(*ap);
  }

  auto lineChanged = [ap] {
    if (!ap->monitorValid) return false;
    return std::memcmp(ap->monitorLine, reinterpret_cast<const void *>(ap->monitorLineAddress), 64) != 0;
  };
  ap->idleRounds = idle ? ap->idleRounds + 1 : 0;
  const bool confirming = ap->waitPoints.load() < ap->confirmUntil.load();
  if (kind == Wait::Mwait) {
    // MWAIT: until the monitored line is written (or an INIT, or a wake-up round of the BSP;
    // MWAIT may always end early).
    std::unique_lock<std::mutex> guard(ap->lock);
    const uint64_t kicks = ap->kicks;
    for (int slice = 0; slice < 50 && !confirming; ++slice) {
      if (lineChanged() || ap->initPending || system.stopping_ || ap->kicks != kicks) break;
      ap->wake.wait_for(guard, MwaitPollInterval);
    }
  } else if (ap->idleRounds > IdleRoundsBeforeSleep && !confirming) {
    // A wait loop going round with nothing to do: sleep a little, longer the longer it idles.
    const uint32_t extra = ap->idleRounds - IdleRoundsBeforeSleep;
    const auto sleep = std::min<std::chrono::microseconds>(LongestIdleSleep, std::chrono::microseconds(extra));
    std::unique_lock<std::mutex> guard(ap->lock);
    const uint64_t kicks = ap->kicks;
    ap->wake.wait_for(guard, sleep, [&] { return ap->initPending || system.stopping_ || ap->kicks != kicks; });
  }
  {
    std::lock_guard<std::mutex> guard(ap->lock);
    restart = ap->initPending || system.stopping_.load();
    // Busy again until its next wait point: what it runs from here may touch only memory (take
    // a wake word, say) and must still hold the BSP's clock until it waits again.
    if (!restart) system.MarkBusy(*ap);
  }
  if (restart) std::longjmp(ap->restart, 1);
  (void)cpu;
}

void MpSystem::RunTrampoline(Ap &ap, uint64_t page) {
  Processor &cpu = *ap.cpu;
  char text[160];
  if (!InMemory(page, LOW_PART_SIZE)) {
    std::snprintf(text, sizeof text, "start-up page 0x%llx is not memory", static_cast<unsigned long long>(page));
    Fault(ap, text);
  }
  if (std::memcmp(reinterpret_cast<const void *>(page), ApTrampoline, TRAMPOLINE_PROTECTED_ENTRY) != 0) {
    std::snprintf(text, sizeof text, "real-mode part not copied to 0x%llx", static_cast<unsigned long long>(page));
    Fault(ap, text);
  }
  LAUNCH_BLOCK &launch = *reinterpret_cast<LAUNCH_BLOCK *>(page + TRAMPOLINE_PROTECTED_ENTRY);
  const LAUNCH_BLOCK block = launch; // the fields read-only while APs run
  if ((block.LowPageAddress & 0xFFFFFFFF) != page) Fault(ap, "LowPageAddress is not the start-up page");
  // The mode switch runs on the block's own GDT (real-mode LGDT: a 32-bit base) and on the
  // switch page table (protected-mode CR3: 32 bits); the BSP's GDTR and CR3 are loaded whole in
  // long mode and may lie anywhere.
  auto descriptorIn = [&](uint64_t base, uint16_t limit, uint16_t selector, uint32_t *high) {
    if (selector == 0 || (selector & 7) != 0 || selector + 7u > limit) return false;
    const uint64_t at = base + selector;
    if (!InMemory(at, 8)) return false;
    *high = Load<uint32_t>(at + 4);
    return (*high & DescriptorPresent) != 0 && (*high >> 8 & 0xF) >= 8;
  };
  auto descriptor = [&](uint16_t selector, uint32_t *high) {
    return descriptorIn(block.SwitchGdtr.Base, block.SwitchGdtr.Limit, selector, high);
  };
  if (!InMemory(block.SwitchGdtr.Base, 8)) Fault(ap, "switch GDT is not memory");
  // The switch page table must map the low page and the copy to themselves.
  auto identityMapped = [&](uint64_t address) {
    uint64_t table = block.SwitchCr3 & ~0xFFFull;
    for (int level = block.La57Enable != 0 ? 5 : 4; level >= 1; --level) {
      if (table == 0 || !InMemory(table, 0x1000)) return false;
      const int shift = 12 + 9 * (level - 1);
      const uint64_t entry = Load<uint64_t>(table + ((address >> shift) & 511) * 8);
      if ((entry & 1) == 0) return false;
      const uint64_t frame = entry & 0x000FFFFFFFFFF000ull;
      if (level == 1 || ((level == 2 || level == 3) && (entry & 0x80) != 0)) {
        const uint64_t size = 1ull << shift;
        return (frame & ~(size - 1)) == (address & ~(size - 1));
      }
      table = frame;
    }
    return false;
  };
  const uint64_t high = block.ProtectedEntry.Offset;
  if (!InMemory(high, TRAMPOLINE_SIZE - TRAMPOLINE_PROTECTED_ENTRY) ||
      std::memcmp(reinterpret_cast<const void *>(high), ApTrampoline + TRAMPOLINE_PROTECTED_ENTRY,
                  TRAMPOLINE_SIZE - TRAMPOLINE_PROTECTED_ENTRY) != 0) {
    Fault(ap, "protected-mode part not at ProtectedEntry");
  }
  uint32_t descriptorHigh = 0;
  if (!descriptor(block.ProtectedEntry.Selector, &descriptorHigh) || (descriptorHigh & DescriptorLongMode) != 0) {
    Fault(ap, "ProtectedEntry selector is not a 32-bit code descriptor");
  }
  if (block.LongEntry.Offset != block.ProtectedEntry.Offset + (TRAMPOLINE_LONG_ENTRY - TRAMPOLINE_PROTECTED_ENTRY)) {
    Fault(ap, "LongEntry offset is not the long-mode part of the copy");
  }
  if (!descriptor(block.LongEntry.Selector, &descriptorHigh) || (descriptorHigh & DescriptorLongMode) == 0) {
    Fault(ap, "LongEntry selector is not a 64-bit code descriptor");
  }
  if (!identityMapped(page) || !identityMapped(high) ||
      !identityMapped(high + TRAMPOLINE_SIZE - TRAMPOLINE_PROTECTED_ENTRY - 1)) {
    Fault(ap, "the switch page table does not identity-map the start-up code");
  }
  if (block.BspCodeEntry.Offset != block.ProtectedEntry.Offset + (TRAMPOLINE_BSP_CODE_ENTRY - TRAMPOLINE_PROTECTED_ENTRY) ||
      block.BspCodeEntry.Selector != static_cast<uint16_t>(block.CodeSelector)) {
    Fault(ap, "BspCodeEntry is not the BSP's code selector at the long-mode part's second step");
  }
  // The BSP's own GDT, where the simulator can see it (a high one is not host memory).
  if (InMemory(block.Gdtr.Base, 8) &&
      (!descriptorIn(block.Gdtr.Base, block.Gdtr.Limit, block.BspCodeEntry.Selector, &descriptorHigh) ||
       (descriptorHigh & DescriptorLongMode) == 0)) {
    Fault(ap, "CodeSelector is not a 64-bit code descriptor of the BSP's GDT");
  }

  // Real mode to protected mode to long mode, as the launch block describes it.
  cpu.cr0 = Cr0AfterInit | bits::Cr0Pe | Cr0Mp | bits::Cr0Pg;
  cpu.cr4 = bits::Cr4Pae | ((block.La57Enable != 0) ? Cr4La57 : 0);
  cpu.cr3 = block.Cr3; // loaded whole in long mode, after the switch page table
  if (cpu.msr.Defined(EferMsr)) {
    uint64_t efer = cpu.msr.Peek(EferMsr);
    if ((block.NxEnable & 0xFF) != 0) efer |= EferNxe;
    cpu.msr.Write(cpu, EferMsr, efer | EferLme);
    cpu.msr.Define(EferMsr, cpu.msr.Peek(EferMsr) | EferLma); // set by the processor with CR0.PG
  } else {
    Fault(ap, "no IA32_EFER: long mode cannot be entered");
  }
  cpu.gdtr = {block.Gdtr.Base, block.Gdtr.Limit};
  cpu.idtr = {block.Idtr.Base, block.Idtr.Limit};
  cpu.cs = block.BspCodeEntry.Selector;
  cpu.ds = cpu.es = cpu.fs = cpu.gs = cpu.ss = static_cast<uint16_t>(block.DataSelector);
  cpu.rflags = 2;

  // Long mode: every pass counts itself; while counting the counter gives the number.
  auto *running = reinterpret_cast<volatile uint32_t *>(page + TRAMPOLINE_PROTECTED_ENTRY + LAUNCH_APS_RUNNING);
  auto *counter = reinterpret_cast<volatile uint32_t *>(page + TRAMPOLINE_PROTECTED_ENTRY + LAUNCH_AP_COUNTER);
  SharedStep(true);
  __atomic_fetch_add(running, 1, __ATOMIC_SEQ_CST);
  SharedStep(true);
  uint32_t n = __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST) + 1;
  uint64_t top = 0;
  if (block.Phase == LAUNCH_PHASE_COUNTING) {
    if (n >= block.ProcessorLimit) {
      SharedStep(true);
      __atomic_fetch_sub(running, 1, __ATOMIC_SEQ_CST);
      ap.place.store(static_cast<int>(ApPlace::Parked));
      BlockForever(ap);
    }
    top = block.StackBase + static_cast<uint32_t>((n + 1) * static_cast<uint32_t>(block.StackSize));
  } else {
    // The same ID source as LapicInitialId: the x2APIC ID register in x2APIC mode, else the
    // leaf 0xB x2APIC ID when that leaf reports levels, else the 8-bit leaf 1 ID.
    uint32_t id;
    const uint64_t apicBase = cpu.msr.Peek(ApicBaseMsr);
    if ((apicBase & (ApicBaseExtd | ApicBaseEnable)) == (ApicBaseExtd | ApicBaseEnable)) {
      id = static_cast<uint32_t>(cpu.msr.Read(cpu, X2apicIdMsr));
    } else if (cpu.cpuid.Query(0).eax >= 0xB && (cpu.cpuid.Query(0xB, 0).ebx & 0xFFFF) != 0) {
      id = cpu.cpuid.Query(0xB, 0).edx;
    } else {
      id = cpu.cpuid.Query(1).ebx >> 24;
    }
    uint32_t i = 0;
    for (; i < block.ProcessorLimit; ++i) {
      const uint64_t entry = block.ProcessorTableAddress + static_cast<uint64_t>(i) * PROCESSOR_ENTRY_SIZE;
      if (Load<uint32_t>(entry + PROCESSOR_ENTRY_CPUID_APIC_ID) == id) {
        // One of the processors the BSP started (launch block KnownArrivals).
        SharedStep(true);
        __atomic_fetch_add(reinterpret_cast<volatile uint32_t *>(page + TRAMPOLINE_PROTECTED_ENTRY + LAUNCH_KNOWN_ARRIVALS),
                           1, __ATOMIC_SEQ_CST);
        top = Load<uint64_t>(entry + PROCESSOR_ENTRY_STACK_TOP);
        break;
      }
    }
    if (i == block.ProcessorLimit) {
      SharedStep(true);
      __atomic_fetch_sub(running, 1, __ATOMIC_SEQ_CST);
      ap.place.store(static_cast<int>(ApPlace::Parked));
      BlockForever(ap);
    }
    n = i;
  }
  ap.number.store(n);
  if (!InMemory(top - 32, 32)) {
    std::snprintf(text, sizeof text, "stack top 0x%llx of processor %u is not memory",
                  static_cast<unsigned long long>(top), n);
    Fault(ap, text);
  }
  uint32_t selfTest;
  {
    std::lock_guard<std::mutex> guard(ap.lock);
    selfTest = ap.selfTestWord;
  }
  Store<uint64_t>(top - 16, selfTest); // push rbp (the BIST result from EAX)
  Store<uint64_t>(top - 24, 0);        // zero frame link
  Store<uint64_t>(top - 32, 0);
  if (block.FpuStartAddress != reinterpret_cast<uint64_t>(&StartFloatingPoint)) {
    Fault(ap, "FpuStartAddress is not the floating-point start routine");
  }
  StartFloatingPoint();
  if (block.EntryAddress == 0) Fault(ap, "no EntryAddress");
  ap.place.store(static_cast<int>(ApPlace::InApMain));
  using Entry = void(EFIAPI *)(LAUNCH_BLOCK *, UINT64);
  reinterpret_cast<Entry>(block.EntryAddress)(&launch, n);
}

[[noreturn]] void SpinUntilReset() {
  for (;;) SpinPause();
}

} // namespace sim
