#include "sim/devices/pit8254.h"

namespace sim {

namespace {
constexpr uint8_t GateBit = 0x01, OutputBit = 0x20;
}

Pit8254::Pit8254(Machine &machine) : machine_(machine) {
  machine_.ports.Attach(ChannelBase, 4, channels_);
  machine_.ports.Attach(PortB, 1, portB_);
}

Pit8254::~Pit8254() {
  machine_.ports.Detach(channels_);
  machine_.ports.Detach(portB_);
}

uint64_t Pit8254::InputClocks(uint64_t ticks) const {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * inputHz_ / machine_.clock.FrequencyHz());
}

// Folds the time counted so far into countedTicks_ and raises the output at terminal count.
// Time is kept in machine ticks so that many short intervals do not each lose a fraction of
// an input clock.
void Pit8254::UpdateCounting() {
  if (!loaded_) return;
  if ((portBLatch_ & GateBit) != 0) {
    const uint64_t now = machine_.clock.Ticks();
    countedTicks_ += now - gateHighSince_;
    gateHighSince_ = now;
  }
  if (!counting_) return;
  const uint64_t needed = (count2_ == 0 ? 0x10000ull : count2_) + 1 + loadDelay_;
  if (InputClocks(countedTicks_) >= needed && !stuckLow_) {
    counting_ = false;
    outputHigh_ = true;
  }
}

bool Pit8254::Output2() {
  UpdateCounting();
  return outputHigh_;
}

// Mode 0: the count appears on the first input clock after the load (late by the injected
// load delay) and decrements once a clock, through 0 to 0xFFFF and on.
uint16_t Pit8254::CurrentCount2() {
  UpdateCounting();
  if (!loaded_) return count2_;
  const uint64_t clocks = InputClocks(countedTicks_);
  const uint64_t decrements = clocks > loadDelay_ + 1 ? clocks - loadDelay_ - 1 : 0;
  return static_cast<uint16_t>(count2_ - decrements);
}

uint16_t Pit8254::Channel2CounterNow() {
  std::lock_guard<std::mutex> guard(lock_);
  return CurrentCount2();
}

uint8_t Pit8254::ReadChannel2() {
  // A timer that does not work reads as an absent one: the floating bus.
  if (stuckLow_) return 0xFF;
  if (statusLatched_) {
    statusLatched_ = false;
    return statusValue_;
  }
  const unsigned access = (mode2_ >> 4) & 3;
  const uint16_t value = latched_ ? latchValue_ : CurrentCount2();
  bool high = access == 2;
  if (access == 3) {
    high = readHighNext_;
    readHighNext_ = !readHighNext_;
  }
  if (latched_ && (access != 3 || high)) latched_ = false; // the latch is read out
  return static_cast<uint8_t>(high ? value >> 8 : value & 0xFF);
}

uint8_t Pit8254::PortBValue() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint8_t>(portBLatch_ | (outputHigh_ ? OutputBit : 0));
}

uint64_t Pit8254::Ports::Read(uint64_t offset, unsigned size) {
  std::lock_guard<std::mutex> guard(pit_.lock_);
  if (portB_) return static_cast<uint8_t>(pit_.portBLatch_ | (pit_.Output2() ? OutputBit : 0));
  const ReadDelay delay = pit_.readDelay_ ? pit_.readDelay_(pit_.channelReads_) : pit_.readCost_;
  ++pit_.channelReads_;
  pit_.machine_.clock.AdvanceNanoseconds(delay.beforeNs);
  const uint8_t value = offset == 2 ? pit_.ReadChannel2() : 0;
  pit_.machine_.clock.AdvanceNanoseconds(delay.afterNs);
  return value;
}

void Pit8254::Ports::Write(uint64_t offset, unsigned size, uint64_t value) {
  std::lock_guard<std::mutex> guard(pit_.lock_);
  const uint8_t v = static_cast<uint8_t>(value);
  if (portB_) {
    pit_.UpdateCounting();
    const bool wasHigh = (pit_.portBLatch_ & GateBit) != 0;
    pit_.portBLatch_ = v & 0x0F;
    if (!wasHigh && (v & GateBit) != 0) pit_.gateHighSince_ = pit_.machine_.clock.Ticks();
    return;
  }
  if (offset == 3) {
    if ((v >> 6) == 3) { // read-back: of channel 2 only, its status first, then its count
      if ((v & 0x08) == 0) return;
      if ((v & 0x10) == 0 && !pit_.statusLatched_) {
        pit_.statusValue_ = static_cast<uint8_t>((pit_.Output2() ? 0x80 : 0) | (pit_.loaded_ ? 0 : 0x40) |
                                                 (pit_.mode2_ & 0x3F));
        pit_.statusLatched_ = true;
      }
      if ((v & 0x20) == 0 && !pit_.latched_) {
        pit_.latchValue_ = pit_.CurrentCount2();
        pit_.latched_ = true;
      }
      return;
    }
    if ((v >> 6) != 2) return; // channels 0 and 1: not modelled
    if (((v >> 4) & 3) == 0) { // counter latch: the count of this instant until it is read
      if (!pit_.latched_) pit_.latchValue_ = pit_.CurrentCount2();
      pit_.latched_ = true;
      return;
    }
    pit_.UpdateCounting();
    pit_.mode2_ = v;
    pit_.lowByteNext_ = true;
    pit_.readHighNext_ = false;
    pit_.latched_ = false;
    pit_.statusLatched_ = false;
    pit_.loaded_ = false;
    pit_.counting_ = false;
    pit_.outputHigh_ = false; // every mode write drives the output low (mode 0)
    return;
  }
  if (offset != 2) return;
  const unsigned access = (pit_.mode2_ >> 4) & 3; // 1 low only, 2 high only, 3 low then high
  if (access == 3 && pit_.lowByteNext_) {
    pit_.pendingLow_ = v;
    pit_.lowByteNext_ = false;
    return;
  }
  pit_.lowByteNext_ = true;
  if (access == 3) {
    pit_.count2_ = static_cast<uint16_t>(v << 8 | pit_.pendingLow_);
  } else if (access == 1) {
    pit_.count2_ = v;
  } else {
    pit_.count2_ = static_cast<uint16_t>(v << 8);
  }
  ++pit_.countsLoaded_;
  pit_.loaded_ = true;
  pit_.counting_ = true;
  pit_.outputHigh_ = false;
  pit_.countedTicks_ = 0;
  pit_.loadDelay_ = pit_.nextLoadDelay_;
  pit_.nextLoadDelay_ = 0;
  pit_.gateHighSince_ = pit_.machine_.clock.Ticks();
}

} // namespace sim
