// COM1 output (0x3F8, 115200 8N1) and a small formatter: %s %c %d %u %x %X %p with an
// optional 0-flag and width, and the l / ll size prefixes (all values are handled as 64 bits
// when a prefix is given).
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

namespace tb {

void ConsoleInit();
// Waits (bounded) until the UART has sent every byte, so a run can end without cutting it off.
void ConsoleDrain();
void Print(const char *Format, ...) __attribute__((format(printf, 1, 2)));
void PrintV(const char *Format, va_list Args);
// Formats into Buffer (always terminated); returns the length written.
UINTN Format(char *Buffer, UINTN Size, const char *Format, ...) __attribute__((format(printf, 3, 4)));
UINTN FormatV(char *Buffer, UINTN Size, const char *Format, va_list Args);
void PrintGuid(const EFI_GUID &Guid);

}  // namespace tb
