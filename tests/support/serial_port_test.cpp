// The polled UART: set-up writes, the already-set-up check, the bounded waits and what a
// transmitter that never empties does to later output.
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
  void SetUp() override { SerialPortUsable = TRUE; }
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
    EXPECT_EQ(uart.LsrReads(), 0u);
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
    EXPECT_EQ(uart.LsrReads(), 1u) << c.what;
  }
}

TEST_F(SerialPort, SetupWaitsForTheTransmitterToEmpty) {
  uart.SetBusyReadsPerByte(5);
  machine.ports.Out8(0x3F8, 'x'); // a character still going out
  uart.ClearWrites();
  EXPECT_EQ(SerialPortSetup(), EFI_SUCCESS);
  EXPECT_EQ(uart.LsrReads(), 6u);
}

TEST_F(SerialPort, TransmitterThatNeverEmptiesSilencesTheRestOfTheBoot) {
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

TEST_F(SerialPort, PrintSendsSixteenBytesPerEmptyTransmitter) {
  const std::string text(40, 'a');
  SerialPrint("%a", reinterpret_cast<UINT64>(text.c_str()));
  EXPECT_EQ(uart.Transmitted(), text);
  EXPECT_EQ(uart.LsrReads(), 3u); // 16 + 16 + 8
  // With the transmitter busy after each byte, each burst still starts only once it is empty.
  uart.ClearTransmitted();
  uart.SetBusyReadsPerByte(2);
  const uint64_t before = uart.LsrReads();
  SerialPrint("%a", reinterpret_cast<UINT64>(text.c_str()));
  EXPECT_EQ(uart.Transmitted(), text);
  EXPECT_EQ(uart.LsrReads() - before, 1u + 2 * 3); // the second and third bursts wait out 2 busy reads
}

TEST_F(SerialPort, PrintCutsAt255Characters) {
  const std::string text(300, 'z');
  SerialPrint(text.c_str());
  EXPECT_EQ(uart.Transmitted(), std::string(255, 'z'));
}

TEST_F(SerialPort, EmptyTextOnlyWaitsForTheTransmitter) {
  SerialPrint("");
  EXPECT_EQ(uart.Transmitted(), "");
  EXPECT_EQ(uart.LsrReads(), 1u);
  uart.SetTransmitterStuck(true);
  SerialPrint("");
  EXPECT_EQ(uart.LsrReads(), 1u + UartStatusReadLimit);
}

TEST_F(SerialPort, TransmitterStuckDuringPrintDropsTheRest) {
  uart.SetTransmitterStuck(true);
  SerialPrint("abc");
  EXPECT_EQ(uart.Transmitted(), "");
  EXPECT_EQ(uart.LsrReads(), UartStatusReadLimit);
  EXPECT_TRUE(SerialPortUsable); // only set-up decides that
}

} // namespace
