// Application processors on host threads. An MpSystem gives every processor of a machine but
// the BSP (processor 0, run by the test's thread) a host thread that behaves as that processor
// does after power-on: it waits for a start-up IPI, and INIT and start-up IPIs sent through the
// simulated ICR (LocalApicModel) restart it. A start-up IPI makes it do what the trampoline's
// code does (checks that the BSP copied the code and filled the launch block sensibly, takes
// the long-mode state the launch block describes, draws its processor number from the
// launch-block counter, takes its stack slot or finds its table entry by APIC ID, pushes its
// self-test word at StackTop - 16, starts the floating-point units) and then calls the real
// ApMain on that thread.
//
// Where an INIT takes effect: at the AP's next HLT, MWAIT, PAUSE or CLI (the instructions of
// every wait loop), by abandoning whatever the thread was running (longjmp back to the
// thread's start; driver code holds no host resources). A procedure that never returns must
// therefore execute PAUSE in its loop to be resettable (SpinUntilReset does).
//
// Time. APs do not move the machine clock (their PAUSE and RDTSC advance it by 0); the BSP's
// PAUSE and RDTSC do, and before they do, the BSP waits until no AP is between a start and its
// next wait point ("busy": started by a start-up IPI, or it called a processor primitive other
// than a wait since its last wait point). Every millisecond of simulated time the BSP also makes
// every waiting AP go round its wait loop twice, so an AP sees a wake-up store within 1 ms of
// simulated time. Time-outs and the counting window thus depend on simulated time only, not on
// how the host schedules the threads. A safety limit of a few seconds of real time ends any
// such wait with a message (an AP stuck without PAUSE).
//
// Idle APs block (HLT until INIT) or sleep with a short back-off between wait-loop rounds, so
// forty idle APs cost little host time. Stop() (or the destructor) retires every thread at its
// next wait point and joins it.
//
// Interleaving (the constructor's Interleaving argument). The threads above run at once, and an
// INIT or another processor's step can fall only at wait points. With an interleaving, exactly
// one processor runs at a time and a seeded draw decides, at every step, whether it goes on or
// which runnable processor runs next (each processor's share drawn from the seed too: some run
// up to eight times as many steps as others). A step is every processor primitive (the waits included)
// and every access of a shared word of the driver (platform/shared_memory.h: the atomic
// operations, the state and phase words of the records and the control block, the wake words,
// the launch block's counters). An INIT takes effect at whatever step the AP stands at, so it
// can fall between any two of them. Not runnable: an AP waiting for a start-up IPI, halted
// (until INIT), in MWAIT (until its monitored line changes: no spurious wake-up), or gone round
// its wait loop once with nothing written since ("dormant": until a shared word is written, or
// each millisecond of simulated time). The BSP's clock no longer waits for busy APs: how far an
// AP gets while the BSP's time runs is the draw's. Everything depends on the seed only, never
// on how the host schedules the threads. A BSP that spins for hangLimitNs of its own simulated
// time with no shared word written is stuck: the simulator says so and aborts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/devices/local_apic.h"
#include "sim/machine.h"

namespace sim {

// What a processor does with the start-up IPIs it receives.
enum class Arrival {
  Normal,  // starts at the first start-up IPI
  Never,   // ignores every start-up IPI (a processor that never arrives)
  Delayed, // starts once the machine clock has moved `arrivalDelayNs` past the start-up IPI
};

// Where an AP is, as the simulator sees it.
enum class ApPlace {
  WaitingForSipi, // after power-on or an INIT, until a start-up IPI
  Starting,       // in the trampoline, before ApMain
  InApMain,       // running or sleeping in ApMain (or a procedure)
  Parked,         // held back by the trampoline (beyond the limit, or not in the table): halted
  Faulted,        // the trampoline could not have run (see Faults()); halted until INIT
  Returned,       // ApMain returned; the trampoline jumps to itself
};
const char *ApPlaceName(ApPlace place);

// The CPUID and APIC identity of one processor: leaf 1 EBX bits 31:24 (low 8 bits of the ID)
// and the leaf 0xB x2APIC ID in EDX of every sub-leaf, the vendor string, IA32_APIC_BASE (BSP
// flag on the BSP only) and the local APIC's ID register.
void SetProcessorIdentity(Processor &cpu, LocalApicModel &apic, uint32_t apicId, bool bsp,
                          const char *vendor = "GenuineIntel");

// One run's interleaving: the seed of the draw, the odds of a switch at a step (one in
// switchOdds), and the hang limit.
struct Interleaving {
  uint64_t seed = 1;
  uint32_t switchOdds = 4;
  uint64_t hangLimitNs = 2'000'000'000;
};

class MpSystem {
public:
  // Attaches to the machine and its local APIC model; processors 1..N-1 get their threads,
  // waiting for a start-up IPI. Their PAUSE and RDTSC no longer move the clock.
  MpSystem(Machine &machine, LocalApicModel &apic);
  // The same, one processor at a time in the seeded order described above.
  MpSystem(Machine &machine, LocalApicModel &apic, const Interleaving &interleaving);
  ~MpSystem();
  MpSystem(const MpSystem &) = delete;
  MpSystem &operator=(const MpSystem &) = delete;

  // Per processor, before it is started.
  void SetArrival(uint32_t processor, Arrival arrival, uint64_t delayNs = 0);
  void SetSelfTestWord(uint32_t processor, uint32_t word); // EAX at start-up

  ApPlace Place(uint32_t processor) const;
  uint32_t Starts(uint32_t processor) const;   // trampoline passes begun
  uint32_t Inits(uint32_t processor) const;    // INITs that took effect
  uint32_t Number(uint32_t processor) const;   // processor number of its last pass (~0 none)
  // Trampoline faults, one line each ("cpu 3: real-mode part not copied to 0x9F000").
  std::vector<std::string> Faults() const;

  // Waits (real time, bounded) until every AP is at a wait point or blocked: for tests that
  // inspect AP state after a non-blocking call. True when reached.
  bool WaitQuiescent(uint64_t realMilliseconds = 5000);

  // Retires every AP thread at its next wait point and joins it. Idempotent.
  void Stop();

  bool Interleaved() const { return interleaved_; }
  // Steps taken and switches between processors so far (interleaving only).
  uint64_t Steps() const { return steps_; }
  uint64_t Switches() const { return switches_; }
  // Lets every AP go round its wait loop (the BSP's time does not move): for a test waiting for
  // a procedure that spins until the test releases it. Without interleaving: 1 ms of real time.
  void LetApsRun();
  // From a hook on any processor: the run passes to another runnable processor, when there is
  // one (interleaving only; otherwise nothing).
  static void YieldToOthers();
  // From code on an AP (interleaving only): the AP takes no step until the machine clock has
  // reached `nanoseconds` (an AP held up elsewhere, as by an SMI, that comes back just then).
  static void HoldUntil(uint64_t nanoseconds);
  // Called on the processor's own thread before each of its shared-word steps (interleaving
  // only): the word's address and whether the step writes it. May call HoldUntil.
  std::function<void(const void *address, bool writes)> onSharedStep;

  // ---- used by the processor primitives (not for tests) --------------------------------
  enum class Wait { Pause, Halt, Mwait, Cli };
  // The calling thread is one of this system's APs.
  static bool OnApThread();
  // A processor called a processor primitive that is not a wait.
  static void NoteBusy();
  // A processor is about to access a shared word of the driver (of `size` bytes at `address`:
  // a write that leaves it as it was wakes no dormant AP; without an address, every write does).
  static void SharedStep(bool writes, const void *address = nullptr, uint32_t size = 0);
  // An AP executed MONITOR on this address.
  static void NoteMonitor(uint64_t address);
  // An AP reached a wait point; may not return (INIT, Stop).
  static void WaitPoint(Processor &cpu, Wait kind);
  // The BSP (any non-AP thread) is about to move the clock, by `ticks` of its own spinning.
  void BeforeTimeAdvance(uint64_t ticks = 0);

private:
  MpSystem(Machine &machine, LocalApicModel &apic, const Interleaving &interleaving, bool interleaved);
  struct Ap;
  // Why a processor cannot run (interleaving).
  enum class Block { None, Sipi, Halt, Mwait, Dormant, Clock, Exited };
  struct Slot;
  static const char *BlockName(Block block);
  bool Runnable(uint32_t slot);
  uint32_t Choose(uint32_t self, bool forceOther);
  uint64_t Draw();
  // One step of the calling thread's processor (slot 0: the BSP's thread) with the run held.
  void Step(Ap *ap, Block block, bool forceOther = false, bool writes = false, const void *address = nullptr,
            uint32_t size = 0);
  // Step, then for an AP: an INIT or Stop() due ends what it ran.
  void StepOrRestart(Ap *ap, Block block, bool forceOther = false, bool writes = false, const void *address = nullptr,
                     uint32_t size = 0);
  bool RestartDue(Ap &ap);
  void HandBackAndExit(Ap &ap);
  bool WaitQuiescentInterleaved(uint64_t realMilliseconds);
  void WaitPointInterleaved(Ap *ap, Wait kind);
  void Deliver(const LocalApicModel::Ipi &ipi);
  void DeliverTo(Ap &ap, uint32_t icrLow, uint64_t tick);
  void ThreadMain(Ap &ap);
  void RunTrampoline(Ap &ap, uint64_t page);
  void BlockForever(Ap &ap); // halted until INIT or Stop; never returns
  void ApplyInit(Ap &ap);
  void Fault(Ap &ap, const char *what); // never returns
  void MarkBusy(Ap &ap);
  void ClearBusy(Ap &ap);
  void ClearBusyUnlessStarting(Ap &ap);
  void ReleaseDueArrivals();
  void ConfirmIdle();

  Machine &machine_;
  LocalApicModel &apic_;
  std::vector<std::unique_ptr<Ap>> aps_; // index = processor index - 1
  std::atomic<int> busyCount_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> delayedPending_{0};
  uint64_t nextEpochTick_ = 0;
  uint64_t epochTicks_;
  mutable std::mutex faultsLock_;
  std::vector<std::string> faults_;
  bool stopped_ = false;

  // Interleaving: the run passes between the threads under schedLock_.
  const bool interleaved_ = false;
  Interleaving interleaving_;
  std::mutex schedLock_;
  std::unique_ptr<Slot[]> slots_; // [0] the BSP's thread, [i] processor i's thread
  uint32_t slotCount_ = 1;
  uint32_t runner_ = 0;
  bool bspHeld_ = false; // WaitQuiescent: only APs are chosen
  uint64_t draw_ = 0;
  uint64_t writeEpoch_ = 0, kickEpoch_ = 0;
  uint64_t spunTicks_ = 0, spunEpoch_ = 0;
  uint64_t steps_ = 0, switches_ = 0;
  std::vector<uint32_t> candidates_;
};

// For a test's AP procedure: never returns; each round executes PAUSE, where an INIT ends it.
[[noreturn]] void SpinUntilReset();

} // namespace sim
