// Polled 16550 UART at I/O port 0x3F8: the only text output of the driver, used by the
// unhandled-exception report. Works with interrupts disabled and without firmware services.
#pragma once

#include "uefi/base.h"

// 16550 registers (offsets from the base; the divisor latch replaces THR and IER while
// LCR.DLAB is set).
constexpr UINT16 SerialPortBase = 0x3F8;
constexpr UINT16 UartTransmitHolding = 0;   // THR (write); divisor latch low with DLAB
constexpr UINT16 UartInterruptEnable = 1;   // IER; divisor latch high with DLAB
constexpr UINT16 UartFifoControl = 2;       // FCR (write) / IIR (read)
constexpr UINT16 UartLineControl = 3;       // LCR
constexpr UINT16 UartModemControl = 4;      // MCR
constexpr UINT16 UartLineStatus = 5;        // LSR

constexpr UINT8 UartLcrDlab = 0x80;         // divisor latch access
constexpr UINT8 UartLcrFormatMask = 0x3F;   // word length, stop bits, parity
constexpr UINT8 UartLcr8N1 = 0x03;          // 8 data bits, no parity, 1 stop bit
constexpr UINT8 UartIirFifosEnabled = 0xC0; // both bits set when the FIFOs are on
constexpr UINT8 UartFcrFifoEnable = 0x01;
constexpr UINT8 UartLsrTransmitterEmpty = 0x60; // THRE (bit 5) and TEMT (bit 6)
constexpr UINT16 UartDivisor115200 = 1;         // with the standard 1.8432 MHz clock
constexpr UINTN UartFifoDepth = 16;

// Every wait for the transmitter reads the line status at most this many times.
constexpr UINTN UartStatusReadLimit = 65536;

// Longest text one SerialPrint sends; the rest is cut.
constexpr UINTN SerialPrintLimit = 255;

// True from load; cleared for good when SerialPortSetup finds a transmitter that never empties.
extern BOOLEAN SerialPortUsable;

// Programs 115 200 baud 8N1 with FIFOs and no interrupts, unless the port is already set up
// that way. EFI_DEVICE_ERROR when the transmitter never becomes empty.
EFI_STATUS SerialPortSetup();

// Formats like FormatText (every argument a 64-bit value) and sends up to 255 characters.
void SerialPrint(const CHAR8 *Format, ...);

// Sends Length bytes, 16 at a time, each burst after the transmitter has emptied; the rest is
// dropped when it does not empty within the read limit. With Length 0 it only waits.
void SerialWrite(const CHAR8 *Text, UINTN Length);
