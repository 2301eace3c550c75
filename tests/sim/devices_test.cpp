// The UART at 0x3F8 and the port and MMIO buses.
#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "sim/sim.h"

namespace {

using Write = sim::Uart16550::RegisterWrite;

TEST(SimUart, RecordsSetUpWritesAndTransmittedBytes) {
  sim::Machine m;
  // Bit 7 of the line control register (0x3FB) turns 0x3F8 and 0x3F9 into the low and high divisor
  // bytes, here 1 and 0. Writing 0x03 clears that bit again, so the later writes to 0x3F8 are
  // data.
  PortOut8(0x3FB, 0x80);
  PortOut8(0x3F9, 0x00);
  PortOut8(0x3F8, 0x01);
  PortOut8(0x3FB, 0x03);
  PortOut8(0x3FA, 0x01);
  PortOut8(0x3F8, 'o');
  PortOut8(0x3F8, 'k');
  EXPECT_EQ(m.uart.Transmitted(), "ok"); // the divisor byte is not transmitted
  EXPECT_EQ(m.uart.Divisor(), 1);
  EXPECT_EQ(m.uart.LineControl(), 0x03);
  EXPECT_TRUE(m.uart.FifoEnabled());
  // Each record holds the register offset, the value and whether divisor access was on when the
  // write arrived. The write that turns it on is therefore recorded with false, and the one that
  // turns it off with true.
  EXPECT_EQ(m.uart.Writes(), (std::vector<Write>{{3, 0x80, false}, {1, 0, true}, {0, 1, true}, {3, 3, true},
                                                {2, 1, false}, {0, 'o', false}, {0, 'k', false}}));
  EXPECT_EQ(PortIn8(0x3FA) & 0xC0, 0xC0); // FIFOs enabled
}

TEST(SimUart, StuckTransmitterNeverReportsEmpty) {
  sim::Machine m;
  // Bits 5 and 6 of the line status register: holding register empty and transmitter idle. This
  // read also counts, hence 1001 below.
  EXPECT_EQ(PortIn8(0x3FD) & 0x60, 0x60);
  m.uart.SetTransmitterStuck(true);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(PortIn8(0x3FD) & 0x60, 0);
  EXPECT_EQ(m.uart.LsrReads(), 1001u);
}

TEST(SimUart, BusyReadsAfterEachByte) {
  sim::Machine m;
  // The busy state is used up by status reads, not by time: two reads after the byte show bit 5
  // clear and the third shows it set.
  m.uart.SetBusyReadsPerByte(2);
  PortOut8(0x3F8, 'x');
  EXPECT_EQ(PortIn8(0x3FD) & 0x20, 0);
  EXPECT_EQ(PortIn8(0x3FD) & 0x20, 0);
  EXPECT_EQ(PortIn8(0x3FD) & 0x20, 0x20);
}

// What the transmitter cannot hold is lost: beyond THR (FIFOs off) or the 16-byte FIFO until
// line-status reads let time pass, and whatever waits when the line format changes.
TEST(SimUart, LosesBytesThatDoNotFitOrAreStillWaitingWhenReprogrammed) {
  sim::Machine m;
  PortOut8(0x3F8, 'a');
  PortOut8(0x3F8, 'b');
  EXPECT_EQ(m.uart.Transmitted(), "a");
  EXPECT_EQ(m.uart.Lost(), 1u);
  EXPECT_EQ(PortIn8(0x3FD) & 0x60, 0x60); // 'a' has gone out
  PortOut8(0x3FA, 0x01);
  for (int i = 0; i < 17; ++i) PortOut8(0x3F8, static_cast<uint8_t>('A' + i));
  EXPECT_EQ(m.uart.Transmitted(), "aABCDEFGHIJKLMNOP");
  EXPECT_EQ(m.uart.Lost(), 2u);
  EXPECT_EQ(PortIn8(0x3FD) & 0x60, 0x60);
  m.uart.SetBusyReadsPerByte(1);
  PortOut8(0x3F8, 'x');
  PortOut8(0x3F8, 'y');
  EXPECT_EQ(PortIn8(0x3FD) & 0x60, 0); // 'x' still shifting out
  PortOut8(0x3FB, 0x83);               // a new frame format (with DLAB): 'x' and 'y' garbled
  EXPECT_EQ(m.uart.Transmitted(), "aABCDEFGHIJKLMNOP");
  EXPECT_EQ(m.uart.Lost(), 4u);
}

TEST(SimBus, UnclaimedPortsFloatAndDevicesGetOffsets) {
  sim::Machine m;
  EXPECT_EQ(PortIn8(0x60), 0xFF);
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  m.ports.Attach(0x40, 4, [](uint64_t offset, unsigned) { return 0x10 + offset; },
                 [&](uint64_t offset, unsigned, uint64_t v) { writes.push_back({offset, v}); });
  // Handlers get the offset from the attached base: port 0x42 is offset 2 and reads 0x10 + 2, and
  // port 0x43 is recorded as offset 3.
  EXPECT_EQ(PortIn8(0x42), 0x12);
  PortOut8(0x43, 0x34);
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 0x34}}));
}

TEST(SimBus, MmioGoesToDeviceOrHostMemory) {
  sim::Machine m;
  alignas(4) static uint32_t cell = 0;
  // No device claims this address, so the access goes to the host variable itself.
  WriteMmio32(reinterpret_cast<uint64_t>(&cell), 0xCAFE);
  EXPECT_EQ(cell, 0xCAFEu);
  EXPECT_EQ(ReadMmio32(reinterpret_cast<uint64_t>(&cell)), 0xCAFEu);

  uint32_t reg = 0;
  m.mmio.Attach(0xFEE00000, 0x1000, [&](uint64_t offset, unsigned) { return offset == 0x20 ? 0x01000000u : reg; },
                [&](uint64_t offset, unsigned, uint64_t v) { reg = static_cast<uint32_t>(v); });
  EXPECT_EQ(ReadMmio32(0xFEE00020), 0x01000000u);
  WriteMmio32(0xFEE000B0, 0);
  // The log keeps the full address, whereas the device's handler sees offset 0xB0.
  EXPECT_EQ(m.Bsp().log.All().back(), sim::ev::MmioWrite(0xFEE000B0, 0));
}

} // namespace
