// Simulated time. One clock per machine: every processor's time-stamp counter reads it (the
// counters are synchronized), and firmware timers and device models (PIT, local APIC timer)
// derive nanoseconds from it. Time moves only when something advances it: RDTSC and PAUSE by
// their per-processor tick counts, and tests or devices explicitly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class Clock {
public:
  static constexpr uint64_t DefaultFrequencyHz = 2'000'000'000; // 2 GHz: 2 ticks per ns

  explicit Clock(uint64_t frequencyHz = DefaultFrequencyHz);

  uint64_t Ticks() const { return ticks_.load(std::memory_order_relaxed); }
  uint64_t FrequencyHz() const { return frequencyHz_; }
  void SetFrequencyHz(uint64_t hz) { frequencyHz_ = hz; }

  // Time since the clock started, ticks converted at the configured frequency (truncated).
  uint64_t Nanoseconds() const { return TicksToNanoseconds(Ticks()); }
  uint64_t TicksToNanoseconds(uint64_t ticks) const;
  uint64_t NanosecondsToTicks(uint64_t ns) const; // rounded up, so any non-zero ns moves time

  // Adds ticks and returns the count before the addition; listeners run after it (on the
  // calling thread) when ticks is not 0.
  uint64_t Advance(uint64_t ticks);
  void AdvanceNanoseconds(uint64_t ns) { Advance(NanosecondsToTicks(ns)); }

  // Listeners see every advance, from whichever thread made it. They must be cheap and must
  // tolerate being called from processor threads; a listener may advance the clock itself.
  using Listener = std::function<void(uint64_t nowTicks)>;
  int AddListener(Listener listener);
  void RemoveListener(int id);

private:
  struct Entry {
    int id;
    Listener fn;
  };
  std::atomic<uint64_t> ticks_{0};
  uint64_t frequencyHz_;
  std::mutex listenersLock_;
  std::shared_ptr<const std::vector<Entry>> listeners_;
  int nextId_ = 1;
};

} // namespace sim
