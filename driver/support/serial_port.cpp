/*
 * Drives a polled 16550 UART: setup checks or programs the line, and printing formats into a stack
 * buffer that it hands to the raw write. Setup and writing share one bounded wait, so a stuck
 * transmitter delays the caller but does not hang it. Only printing consults SerialPortUsable; a
 * direct SerialWrite still tries the port.
 */
#include "support/serial_port.h"

#include <stdarg.h>

#include "platform/cpu.h"
#include "support/format_text.h"

BOOLEAN SerialPortUsable = TRUE;

namespace {

UINT8 UartIn(UINT16 Register) { return PortIn8(static_cast<UINT16>(SerialPortBase + Register)); }
void UartOut(UINT16 Register, UINT8 Value) { PortOut8(static_cast<UINT16>(SerialPortBase + Register), Value); }

bool WaitTransmitterEmpty() {
  for (UINTN i = 0; i < UartStatusReadLimit; ++i) {
    // Comparing with the whole mask demands both bits: 0x20 alone, with a character still shifting
    // out, keeps the loop waiting.
    if ((UartIn(UartLineStatus) & UartLsrTransmitterEmpty) == UartLsrTransmitterEmpty) return true;
    SpinPause();
  }
  return false;
}

} // namespace

EFI_STATUS SerialPortSetup() {
  const UINT8 lcr = UartIn(UartLineControl);
  UartOut(UartLineControl, static_cast<UINT8>(lcr | UartLcrDlab));
  // While DLAB is set, offsets 1 and 0 read the divisor's high and low bytes: 0x00 and 0x01 give
  // 1.
  UINT16 divisor = static_cast<UINT16>(UartIn(UartInterruptEnable) << 8);
  divisor = static_cast<UINT16>(divisor | UartIn(UartTransmitHolding));
  UartOut(UartLineControl, static_cast<UINT8>(lcr & ~UartLcrDlab));

  // Already at 8N1, 115 200 baud with FIFOs: leave it alone.
  if ((lcr & UartLcrFormatMask) == UartLcr8N1 && divisor == UartDivisor115200 &&
      (UartIn(UartFifoControl) & UartIirFifosEnabled) == UartIirFifosEnabled) {
    return EFI_SUCCESS;
  }
  // Reprogramming while a character is still shifting out would garble it.
  if (!WaitTransmitterEmpty()) {
    SerialPortUsable = FALSE;
    return EFI_DEVICE_ERROR;
  }
  UartOut(UartLineControl, UartLcrDlab);
  UartOut(UartInterruptEnable, static_cast<UINT8>(UartDivisor115200 >> 8));
  UartOut(UartTransmitHolding, static_cast<UINT8>(UartDivisor115200 & 0xFF));
  // Also clears DLAB, so the later write to offset 1 reaches the interrupt enable register and not
  // the divisor.
  UartOut(UartLineControl, UartLcr8N1);
  UartOut(UartFifoControl, 0x00);
  UartOut(UartFifoControl, UartFcrFifoEnable);
  UartOut(UartInterruptEnable, 0x00);
  UartOut(UartModemControl, 0x00);
  return EFI_SUCCESS;
}

void SerialWrite(const CHAR8 *Text, UINTN Length) {
  if (Length == 0) {
    WaitTransmitterEmpty();
    return;
  }
  UINTN sent = 0;
  while (sent < Length) {
    // A text of 40 characters goes out as 16, 16 and 8, with a wait before each burst.
    if (!WaitTransmitterEmpty()) return;
    // An empty transmitter takes a FIFO's worth back to back.
    for (UINTN burst = 0; burst < UartFifoDepth && sent < Length; ++burst, ++sent) {
      UartOut(UartTransmitHolding, static_cast<UINT8>(Text[sent]));
    }
  }
}

void SerialPrint(const CHAR8 *Format, ...) {
  CHAR8 text[SerialPrintLimit + 1];
  va_list list;
  va_start(list, Format);
  FORMAT_ARGUMENTS arguments = {nullptr, 0, &list};
  const UINTN length = FormatText(text, sizeof(text), 0, Format, &arguments);
  va_end(list);
  if (!SerialPortUsable) return;
  SerialWrite(text, length);
}
