/*
 * Keeps a tick counter and a list of callbacks that run after each non-zero advance. The list is
 * copy-on-write: adding or removing builds a new vector and swaps it in under the lock, so an
 * advance can walk its own snapshot unlocked.
 */
#include "sim/clock.h"

namespace sim {

Clock::Clock(uint64_t frequencyHz)
    : frequencyHz_(frequencyHz), listeners_(std::make_shared<const std::vector<Entry>>()) {}

uint64_t Clock::TicksToNanoseconds(uint64_t ticks) const {
  if (frequencyHz_ == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1'000'000'000u / frequencyHz_);
}

uint64_t Clock::NanosecondsToTicks(uint64_t ns) const {
  // The 128-bit product cannot overflow. At 2 GHz 1 ns gives 2 ticks; at 1 MHz it rounds up to 1.
  unsigned __int128 product = static_cast<unsigned __int128>(ns) * frequencyHz_;
  return static_cast<uint64_t>((product + 999'999'999u) / 1'000'000'000u);
}

uint64_t Clock::Advance(uint64_t ticks) {
  uint64_t before = ticks_.fetch_add(ticks, std::memory_order_relaxed);
  if (ticks == 0) return before;
  std::shared_ptr<const std::vector<Entry>> current;
  {
    std::lock_guard<std::mutex> guard(listenersLock_);
    current = listeners_;
  }
  // Called outside the lock: a listener may advance the clock or add listeners.
  for (const Entry &entry : *current) entry.fn(before + ticks);
  return before;
}

int Clock::AddListener(Listener listener) {
  std::lock_guard<std::mutex> guard(listenersLock_);
  auto next = std::make_shared<std::vector<Entry>>(*listeners_);
  int id = nextId_++;
  next->push_back({id, std::move(listener)});
  listeners_ = std::move(next);
  return id;
}

void Clock::RemoveListener(int id) {
  std::lock_guard<std::mutex> guard(listenersLock_);
  auto next = std::make_shared<std::vector<Entry>>();
  for (const Entry &entry : *listeners_) {
    if (entry.id != id) next->push_back(entry);
  }
  listeners_ = std::move(next);
}

} // namespace sim
