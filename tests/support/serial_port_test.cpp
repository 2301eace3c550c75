// The polled UART: set-up writes, the already-set-up check, the bounded waits and what a
// transmitter that never empties does to later output. The UART model loses what is written
// into a full transmitter and what is still waiting when the line is reprogrammed, so the bytes
// on the line show whether the driver waited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim.h"
#include "support/serial_port.h"

namespace {

using Write = sim::Uart16550::RegisterWrite;
using U = sim::Uart16550;

class SerialPort : public testing::Test {
protected:
  // As the driver's set-up leaves the port: 115 200 baud 8N1, FIFOs on.
  void SetUp() override {
    SerialPortUsable = TRUE;
    uart.SetState(0x03, 1, true);
  }
  void TearDown() override { SerialPortUsable = TRUE; }
  sim::Machine machine;
  sim::Uart16550 &uart = machine.uart;
};

// The divisor probe: DLAB on (keeping the line control), then off again.
std::vector<Write> Probe(uint8_t lcr) {
  return {{U::Lcr, static_cast<uint8_t>(lcr | 0x80), false}, {U::Lcr, static_cast<uint8_t>(lcr & 0x7F), true}};
}

const std::vector<Write> Programming = {
    {U::Lcr, 0x80, false}, {U::Dlm, 0x00, true},  {U::Dll, 0x01, true},  {U::Lcr, 0x03, true},
    {U::Fcr, 0x00, false}, {U::Fcr, 0x01, false}, {U::Ier, 0x00, false}, {U::Mcr, 0x00, false},
};

TEST_F(SerialPort, AlreadySetUpPortIsOnlyProbed) {
  // Line control bits 7:6 (DLAB, break) are not part of the check.
  for (uint8_t lcr : {uint8_t{0x03}, uint8_t{0x43}}) {
    uart.Reset();
    uart.SetState(lcr, 1, true);
    EXPECT_EQ(SerialPortSetup(), EFI_SUCCESS);
    EXPECT_EQ(uart.Writes(), Probe(lcr)) << int(lcr);
  }
}

struct StateCase {
  const char *what;
  uint8_t lcr;
  uint16_t divisor;
  bool fifo;
};

const StateCase NotSetUp[] = {
    {"power-on state", 0x00, 0, false},
    {"divisor 2", 0x03, 2, true},
    {"divisor 0x101", 0x03, 0x101, true},
    {"7 data bits", 0x02, 1, true},
    {"two stop bits", 0x07, 1, true},
    {"FIFOs off", 0x03, 1, false},
};

TEST_F(SerialPort, OtherStatesAreProgrammedIn115200Baud8N1) {
  for (const StateCase &c : NotSetUp) {
    uart.Reset();
    uart.SetState(c.lcr, c.divisor, c.fifo);
    EXPECT_EQ(SerialPortSetup(), EFI_SUCCESS) << c.what;
    std::vector<Write> expected = Probe(c.lcr);
    expected.insert(expected.end(), Programming.begin(), Programming.end());
    EXPECT_EQ(uart.Writes(), expected) << c.what;
    EXPECT_EQ(uart.Divisor(), 1) << c.what;
    EXPECT_EQ(uart.LineControl(), 0x03) << c.what;
    EXPECT_TRUE(uart.FifoEnabled()) << c.what;
  }
}

TEST_F(SerialPort, SetupLetsTheLastCharacterGoOutFirst) {
  // A character still going out when the port is reprogrammed would be garbled.
  uart.Reset();
  uart.SetBusyReadsPerByte(5);
  machine.ports.Out8(0x3F8, 'x');
  EXPECT_EQ(SerialPortSetup(), EFI_SUCCESS);
  EXPECT_EQ(uart.LineControl(), 0x03);
  EXPECT_EQ(uart.Transmitted(), "x");
  EXPECT_EQ(uart.Lost(), 0u);
}

TEST_F(SerialPort, TransmitterThatNeverEmptiesSilencesTheRestOfTheBoot) {
  uart.Reset();
  uart.SetTransmitterStuck(true);
  EXPECT_EQ(SerialPortSetup(), EFI_DEVICE_ERROR);
  EXPECT_EQ(uart.LsrReads(), UartStatusReadLimit);
  EXPECT_EQ(uart.Writes(), Probe(0x00)); // nothing programmed
  EXPECT_FALSE(SerialPortUsable);

  uart.SetTransmitterStuck(false);
  const uint64_t reads = uart.LsrReads();
  SerialPrint("lost %d\n", UINT64{1});
  EXPECT_EQ(uart.Transmitted(), "");
  EXPECT_EQ(uart.LsrReads(), reads);
  // A later set-up that succeeds does not bring the output back.
  EXPECT_EQ(SerialPortSetup(), EFI_SUCCESS);
  SerialPrint("still lost\n");
  EXPECT_EQ(uart.Transmitted(), "");
}

TEST_F(SerialPort, PrintSendsFormattedTextWithLineEnds) {
  SerialPrint("RIP  - %016lX, CS %04x\n", UINT64{0xFFFFFFFF80001234ull}, UINT64{0x38});
  EXPECT_EQ(uart.Transmitted(), "RIP  - FFFFFFFF80001234, CS 0038\r\n");
}

TEST_F(SerialPort, PrintLosesNothingWhateverTheTransmitterSpeed) {
  // Longer than the FIFO, so that the driver has to wait for room between bursts.
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  for (uint32_t busy : {0u, 1u, 2u, 40u}) {
    uart.ClearTransmitted();
    uart.SetBusyReadsPerByte(busy);
    SerialPrint("%a", reinterpret_cast<UINT64>(text.c_str()));
    EXPECT_EQ(uart.Transmitted(), text) << busy << " reads a byte";
    EXPECT_EQ(uart.Lost(), 0u) << busy << " reads a byte";
  }
}

TEST_F(SerialPort, PrintCutsAt255Characters) {
  const std::string text(300, 'z');
  SerialPrint(text.c_str());
  EXPECT_EQ(uart.Transmitted(), std::string(255, 'z'));
}

TEST_F(SerialPort, EmptyTextOnlyWaitsForTheTransmitter) {
  uart.SetBusyReadsPerByte(3);
  machine.ports.Out8(0x3F8, 'x');
  SerialPrint("");
  // Once it returns the line can be reprogrammed without garbling the character.
  machine.ports.Out8(0x3FB, 0x07);
  EXPECT_EQ(uart.Transmitted(), "x");
  EXPECT_EQ(uart.Lost(), 0u);
  // A transmitter that never empties ends the wait at its bound.
  uart.SetTransmitterStuck(true);
  const uint64_t reads = uart.LsrReads();
  SerialPrint("");
  EXPECT_EQ(uart.LsrReads() - reads, UartStatusReadLimit);
}

TEST_F(SerialPort, TransmitterStuckDuringPrintDropsTheRest) {
  uart.SetTransmitterStuck(true);
  SerialPrint("abc");
  EXPECT_EQ(uart.Transmitted(), "");
  EXPECT_EQ(uart.LsrReads(), UartStatusReadLimit);
  EXPECT_TRUE(SerialPortUsable); // only set-up decides that
}

} // namespace
