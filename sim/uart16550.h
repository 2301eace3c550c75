// A 16550-compatible UART as the driver sees it at I/O port 0x3F8: register file with the
// divisor latch, and a transmitter as the chip has it: THR holds one byte, or the FIFO 16 with
// FCR bit 0 set; a byte written while they are full is lost, and so is every byte still waiting
// when the line format or the divisor changes. Time passes only with line-status reads: each
// byte keeps the transmitter busy for SetBusyReadsPerByte reads (none by default, when the
// next read finds everything sent), and the "transmitter empty" bits can be held low to
// exercise bounded waits.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/io_bus.h"

namespace sim {

class Uart16550 : public IoDevice {
public:
  static constexpr uint16_t DefaultBase = 0x3F8;
  // Register offsets.
  static constexpr unsigned Thr = 0, Rbr = 0, Dll = 0, Ier = 1, Dlm = 1, Iir = 2, Fcr = 2, Lcr = 3, Mcr = 4,
                            Lsr = 5, Msr = 6, Scr = 7;
  static constexpr uint8_t LcrDlab = 0x80;
  static constexpr uint8_t LsrThre = 0x20, LsrTemt = 0x40;

  // A register write as the UART saw it, in order (THR writes included).
  struct RegisterWrite {
    unsigned offset;
    uint8_t value;
    bool dlab; // LCR.DLAB at the time of the write
    friend bool operator==(const RegisterWrite &, const RegisterWrite &) = default;
  };

  Uart16550() { Reset(); }

  // Power-on state: LCR 0, divisor 0, IER 0, FIFOs off, MCR 0, transmitter empty. Clears the
  // records and counters.
  void Reset();
  // Puts the registers in a given state without recording writes (e.g. "already set up":
  // SetState(0x03, 1, true)).
  void SetState(uint8_t lcr, uint16_t divisor, bool fifoEnabled);

  // Transmitter that never empties: LSR bits 5 and 6 read 0 forever.
  void SetTransmitterStuck(bool stuck) { stuck_ = stuck; }
  // Each byte takes `reads` LSR reads to go out, during which LSR reports the transmitter busy.
  void SetBusyReadsPerByte(uint32_t reads) { busyReadsPerByte_ = reads; }
  static constexpr unsigned FifoDepth = 16;
  // Value returned by the modem status register.
  void SetModemStatus(uint8_t value) { msr_ = value; }

  // The bytes the line carries: sent, or waiting in the transmitter to go out.
  std::string Transmitted() const;
  // Bytes written to THR that never go out (written into a full transmitter, or waiting when
  // the line was reprogrammed).
  uint64_t Lost() const;
  std::vector<uint8_t> TransmittedBytes() const;
  void ClearTransmitted();
  std::vector<RegisterWrite> Writes() const; // every register write, in order
  void ClearWrites();
  uint64_t LsrReads() const;

  uint8_t LineControl() const { return lcr_; }
  uint16_t Divisor() const { return static_cast<uint16_t>(dlm_ << 8 | dll_); }
  uint8_t InterruptEnable() const { return ier_; }
  uint8_t LastFifoControl() const { return fcr_; }
  uint8_t ModemControl() const { return mcr_; }
  bool FifoEnabled() const { return (fcr_ & 1) != 0; }

  uint64_t Read(uint64_t offset, unsigned size) override;
  void Write(uint64_t offset, unsigned size, uint64_t value) override;

private:
  mutable std::mutex lock_;
  uint8_t lcr_, dll_, dlm_, ier_, fcr_, mcr_, scr_, msr_ = 0xB0;
  bool stuck_ = false;
  uint32_t busyReadsPerByte_ = 0, busyReadsLeft_ = 0;
  unsigned waiting_ = 0; // bytes in THR or the FIFO, the last ones of transmitted_
  uint64_t lost_ = 0;
  void LoseWaitingBytes();
  uint64_t lsrReads_ = 0;
  std::vector<uint8_t> transmitted_;
  std::vector<RegisterWrite> writes_;
};

} // namespace sim
