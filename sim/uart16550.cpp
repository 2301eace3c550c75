/*
 * Models the UART's transmitter as a count of waiting bytes at the tail of the transmitted record,
 * so a byte counts as sent on acceptance and is cut off again if reprogramming loses it. Write
 * queues bytes and starts the countdown, and line-status reads in Read run it down. The methods
 * here take the lock, except LoseWaitingBytes, which relies on its caller's.
 */
#include "sim/uart16550.h"

namespace sim {

void Uart16550::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  // The modem status, the stuck flag and the busy reads per byte are test settings and survive a
  // reset.
  lcr_ = dll_ = dlm_ = ier_ = fcr_ = mcr_ = scr_ = 0;
  busyReadsLeft_ = 0;
  waiting_ = 0;
  lost_ = 0;
  lsrReads_ = 0;
  transmitted_.clear();
  writes_.clear();
}

void Uart16550::SetState(uint8_t lcr, uint16_t divisor, bool fifoEnabled) {
  std::lock_guard<std::mutex> guard(lock_);
  lcr_ = lcr;
  dll_ = static_cast<uint8_t>(divisor);
  dlm_ = static_cast<uint8_t>(divisor >> 8);
  fcr_ = fifoEnabled ? 1 : 0;
}

std::string Uart16550::Transmitted() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::string(transmitted_.begin(), transmitted_.end());
}

std::vector<uint8_t> Uart16550::TransmittedBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return transmitted_;
}

void Uart16550::ClearTransmitted() {
  std::lock_guard<std::mutex> guard(lock_);
  transmitted_.clear();
  // Must be zeroed along with the record: LoseWaitingBytes subtracts it from the record's size,
  // which would wrap around.
  waiting_ = 0;
  busyReadsLeft_ = 0;
  lost_ = 0;
}

uint64_t Uart16550::Lost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lost_;
}

// Call with the lock held; the mutex is not recursive.
void Uart16550::LoseWaitingBytes() {
  transmitted_.resize(transmitted_.size() - waiting_);
  lost_ += waiting_;
  waiting_ = 0;
  busyReadsLeft_ = 0;
}

std::vector<Uart16550::RegisterWrite> Uart16550::Writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

void Uart16550::ClearWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
}

uint64_t Uart16550::LsrReads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lsrReads_;
}

uint64_t Uart16550::Read(uint64_t offset, unsigned size) {
  std::lock_guard<std::mutex> guard(lock_);
  bool dlab = (lcr_ & LcrDlab) != 0;
  switch (offset) {
  case Rbr: return dlab ? dll_ : 0; // nothing is ever received
  case Ier: return dlab ? dlm_ : ier_;
  case Iir: return (fcr_ & 1) ? 0xC1 : 0x01; // no interrupt pending; bits 7:6 = FIFOs enabled
  case Lcr: return lcr_;
  case Mcr: return mcr_;
  case Lsr: {
    ++lsrReads_;
    // The countdown freezes too, so waiting bytes stay and further writes eventually overflow.
    if (stuck_) return 0;
    // The bytes whose time is up have gone out; the next one starts its own.
    while (waiting_ != 0 && busyReadsLeft_ == 0) {
      --waiting_;
      busyReadsLeft_ = waiting_ != 0 ? busyReadsPerByte_ : 0;
    }
    if (waiting_ == 0) return LsrThre | LsrTemt;
    // With 2 busy reads per byte and two bytes waiting, four reads return 0 and the fifth reports
    // empty.
    --busyReadsLeft_;
    return 0;
  }
  case Msr: return msr_;
  case Scr: return scr_;
  }
  return 0xFF;
}

void Uart16550::Write(uint64_t offset, unsigned size, uint64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  uint8_t byte = static_cast<uint8_t>(value);
  bool dlab = (lcr_ & LcrDlab) != 0;
  // Recorded before decoding, so lost bytes appear too, and an LCR write carries the old DLAB.
  writes_.push_back({static_cast<unsigned>(offset), byte, dlab});
  switch (offset) {
  case Thr:
    if (dlab) {
      if (byte != dll_) LoseWaitingBytes();
      dll_ = byte;
    } else if (waiting_ >= ((fcr_ & 1) ? FifoDepth : 1u)) {
      ++lost_; // the transmitter is full
    } else {
      transmitted_.push_back(byte);
      if (waiting_++ == 0) busyReadsLeft_ = busyReadsPerByte_;
    }
    break;
  case Ier:
    if (dlab) {
      if (byte != dlm_) LoseWaitingBytes();
      dlm_ = byte;
    } else {
      ier_ = byte;
    }
    break;
  case Fcr: fcr_ = byte; break;
  // Going from 0x03 to 0x83 keeps the waiting bytes; 0x03 to 0x07 drops them.
  case Lcr:
    // A new frame format garbles what is still shifting out (DLAB alone changes nothing).
    if ((byte & 0x7F) != (lcr_ & 0x7F)) LoseWaitingBytes();
    lcr_ = byte;
    break;
  case Mcr: mcr_ = byte; break;
  case Scr: scr_ = byte; break;
  default: break; // LSR and MSR are read-only
  }
}

} // namespace sim
