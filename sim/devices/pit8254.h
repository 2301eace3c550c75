// Channel 2 of an 8254 PIT with its gate and output on system control port B (0x61), as TSC
// calibration uses it: the count counts down at 1.193182 MHz of machine-clock time while the
// gate (port 0x61 bit 0) is high, and the output (port 0x61 bit 5) is driven low by a mode
// write and, in mode 0, rises once the count has run out (count + 1 input clocks after the
// count is loaded, as the 8254 loads it on the clock after the write). A read-back command
// latches channel 2's status (output, null count, access, mode, BCD) and count; every mode
// counts as mode 0 does. Channels 0 and 1 take writes and read 0. Port 0x61 bits 1 to 3 read back as written.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "sim/io_bus.h"
#include "sim/machine.h"

namespace sim {

class Pit8254 {
public:
  static constexpr uint64_t InputHz = 1193182;
  static constexpr uint16_t ChannelBase = 0x40, PortB = 0x61;

  // Attaches ports 0x40-0x43 and 0x61 of the machine.
  explicit Pit8254(Machine &machine);
  ~Pit8254();
  Pit8254(const Pit8254 &) = delete;
  Pit8254 &operator=(const Pit8254 &) = delete;

  // The input clock as a board's crystal gives it (nominally InputHz, typically within 50 ppm).
  void SetInputHz(uint64_t hz) { inputHz_ = hz; }
  // Output that never rises (a broken or absent timer behind a live port 0x61).
  void SetOutputStuckLow(bool stuck) { stuckLow_ = stuck; }
  // The next count loaded starts counting this many input clocks late, as a first access that
  // the emulator handles slowly: that one measurement reads high.
  void DelayNextLoad(uint64_t inputClocks) { nextLoadDelay_ = inputClocks; }

  // Time a channel-port read takes, split around the instant the counter is sampled. The
  // injector, when set, is asked for each read (numbered from 0) instead of the fixed cost.
  struct ReadDelay {
    uint64_t beforeNs = 0, afterNs = 0;
  };
  void SetReadCost(ReadDelay cost) { readCost_ = cost; }
  void SetReadDelayInjector(std::function<ReadDelay(uint64_t readIndex)> injector) {
    readDelay_ = std::move(injector);
  }
  uint64_t ChannelReads() const { return channelReads_; }
  // Channel 2's counter as a read would see it now (no time passes).
  uint16_t Channel2CounterNow();

  uint8_t PortBValue() const;
  uint8_t Channel2Mode() const { return mode2_; }     // last control word for channel 2
  uint16_t Channel2Count() const { return count2_; } // last count loaded
  uint64_t CountsLoaded() const { return countsLoaded_; }

private:
  class Ports : public IoDevice {
  public:
    Ports(Pit8254 &pit, bool portB) : pit_(pit), portB_(portB) {}
    uint64_t Read(uint64_t offset, unsigned size) override;
    void Write(uint64_t offset, unsigned size, uint64_t value) override;

  private:
    Pit8254 &pit_;
    bool portB_;
  };

  uint64_t InputClocks(uint64_t ticks) const;
  void UpdateCounting();
  bool Output2();
  uint16_t CurrentCount2();
  uint8_t ReadChannel2();

  Machine &machine_;
  Ports channels_{*this, false};
  Ports portB_{*this, true};
  mutable std::mutex lock_;
  bool stuckLow_ = false;
  uint64_t inputHz_ = InputHz;
  uint8_t portBLatch_ = 0; // bits 0-3 as written
  uint8_t mode2_ = 0;
  bool lowByteNext_ = true;
  uint16_t count2_ = 0;
  uint8_t pendingLow_ = 0;
  bool counting_ = false;     // a count is loaded and the output has not yet risen
  bool outputHigh_ = false;
  uint64_t countedTicks_ = 0;  // machine ticks counted while the gate was high
  uint64_t gateHighSince_ = 0; // machine tick at which the gate last rose (while counting)
  uint64_t countsLoaded_ = 0;
  uint64_t nextLoadDelay_ = 0;
  uint64_t loadDelay_ = 0; // delay of the count being counted
  bool loaded_ = false;     // a count was written since the last control word
  bool readHighNext_ = false;  // access 3: the next read returns the high byte
  bool latched_ = false;
  bool statusLatched_ = false; // a read-back latched the status: the next read returns it
  uint8_t statusValue_ = 0;
  uint16_t latchValue_ = 0;
  ReadDelay readCost_{125, 125}; // an ISA port read under emulation: about 0.25 us
  std::function<ReadDelay(uint64_t)> readDelay_;
  uint64_t channelReads_ = 0;
};

} // namespace sim
