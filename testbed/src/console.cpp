/*
 * Formats text and sends it to the COM1 UART by polling, or into a caller's buffer. Both paths
 * share Run, which walks the format string and emits characters through a SINK; a null Buffer in
 * the sink selects the UART. ConsoleInit has to program the UART before output is readable, and
 * ConsoleDrain lets the last bytes leave. Printing holds ConsoleLock for a whole call, while
 * formatting into a buffer takes no lock.
 */
#include "console.h"

#include "machine.h"

namespace tb {
namespace {

constexpr UINT16 Com1 = 0x3F8;
SPIN_LOCK ConsoleLock;

void PutRaw(char c) {
  // Bounded wait for the transmitter: a missing UART must not hang the testbed.
  for (UINT32 i = 0; i < 100000 && (In8(Com1 + 5) & 0x20) == 0; ++i) Pause();
  Out8(Com1, static_cast<UINT8>(c));
}

struct SINK {
  char *Buffer;  // null: straight to the UART
  UINTN Size;
  UINTN Length;
  // Length counts every character, including those that do not fit, and Length + 1 < Size keeps
  // one byte for the terminator. With Size 4 and "hello", "hel" is stored and Length ends at 5;
  // FormatV then puts the 0 at index 3 and returns 3.
  void Put(char c) {
    if (Buffer == nullptr) {
      PutRaw(c);
    } else if (Length + 1 < Size) {
      Buffer[Length] = c;
    }
    ++Length;
  }
};

void EmitNumber(SINK &s, UINT64 v, unsigned base, bool upper, bool negative, unsigned width, char pad,
                bool left = false) {
  // Digits are produced lowest first and read back in reverse. A 64-bit value needs at most 20
  // decimal digits, so 24 is enough.
  char digits[24];
  unsigned n = 0;
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[v % base];
    v /= base;
  } while (v != 0);
  unsigned total = n + (negative ? 1 : 0);
  if (left) {
    if (negative) s.Put('-');
    while (n != 0) s.Put(digits[--n]);
    for (; total < width; ++total) s.Put(' ');
    return;
  }
  // The sign goes before zero padding but after space padding: -5 in width 4 becomes "-005" or "
  // -5".
  if (negative && pad == '0') s.Put('-');
  for (; total < width; ++total) s.Put(pad);
  if (negative && pad != '0') s.Put('-');
  while (n != 0) s.Put(digits[--n]);
}

void Run(SINK &s, const char *f, va_list ap) {
  for (; *f != 0; ++f) {
    if (*f != '%') {
      s.Put(*f);
      continue;
    }
    ++f;
    char pad = ' ';
    bool left = false;
    if (*f == '-') {
      left = true;
      ++f;
    }
    if (*f == '0') {
      pad = '0';
      ++f;
    }
    unsigned width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<unsigned>(*f++ - '0');
    int longs = 0;
    while (*f == 'l') {
      ++longs;
      ++f;
    }
    // A z argument is read as 64 bits, the same as with an l prefix.
    if (*f == 'z') {
      longs = 2;
      ++f;
    }
    switch (*f) {
      case 's': {
        const char *str = va_arg(ap, const char *);
        if (str == nullptr) str = "(null)";
        unsigned len = 0;
        while (str[len] != 0) ++len;
        if (!left)
          for (unsigned i = len; i < width; ++i) s.Put(' ');
        for (unsigned i = 0; i < len; ++i) s.Put(str[i]);
        if (left)
          for (unsigned i = len; i < width; ++i) s.Put(' ');
        break;
      }
      case 'c':
        s.Put(static_cast<char>(va_arg(ap, int)));
        break;
      case 'd': {
        INT64 v = longs ? va_arg(ap, INT64) : va_arg(ap, int);
        bool neg = v < 0;
        EmitNumber(s, neg ? static_cast<UINT64>(-v) : static_cast<UINT64>(v), 10, false, neg, width, pad, left);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 v = longs ? va_arg(ap, UINT64) : va_arg(ap, unsigned);
        EmitNumber(s, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, pad, left);
        break;
      }
      // The width applies to the digits only; the 0x comes on top of it.
      case 'p':
        s.Put('0');
        s.Put('x');
        EmitNumber(s, reinterpret_cast<UINT64>(va_arg(ap, void *)), 16, false, false, width, pad);
        break;
      case '%':
        s.Put('%');
        break;
      // A lone % at the end of the string. Returning here keeps the loop's ++f from stepping past
      // the terminator.
      case 0:
        return;
      default:
        s.Put('%');
        s.Put(*f);
        break;
    }
  }
}

}  // namespace

void ConsoleInit() {
  Out8(Com1 + 1, 0x00);  // no UART interrupts
  Out8(Com1 + 3, 0x80);  // DLAB
  Out8(Com1 + 0, 0x01);  // divisor 1: 115200 baud
  // While DLAB is set, offsets 0 and 1 are the divisor's low and high bytes, so this is not the
  // interrupt register written at the start. The next write clears DLAB again.
  Out8(Com1 + 1, 0x00);
  Out8(Com1 + 3, 0x03);  // 8N1
  Out8(Com1 + 2, 0xC7);  // FIFOs on and cleared
  Out8(Com1 + 4, 0x03);  // DTR, RTS
}

void ConsoleDrain() {
  // LSR.TEMT: the holding register and the shift register are empty, the last byte is out.
  for (UINT32 i = 0; i < 1000000 && (In8(Com1 + 5) & 0x40) == 0; ++i) Pause();
}

void PrintV(const char *Fmt, va_list Args) {
  SINK s{nullptr, 0, 0};
  // Held over the whole message, so output from several processors does not mix within one Print.
  Acquire(ConsoleLock);
  Run(s, Fmt, Args);
  Release(ConsoleLock);
}

void Print(const char *Fmt, ...) {
  va_list ap;
  va_start(ap, Fmt);
  PrintV(Fmt, ap);
  va_end(ap);
}

UINTN FormatV(char *Buffer, UINTN Size, const char *Fmt, va_list Args) {
  SINK s{Buffer, Size, 0};
  Run(s, Fmt, Args);
  // Size 0 means there is no room even for the terminator, so the buffer is left untouched and the
  // result is 0.
  if (Size != 0) Buffer[s.Length < Size ? s.Length : Size - 1] = 0;
  return s.Length < Size ? s.Length : (Size == 0 ? 0 : Size - 1);
}

UINTN Format(char *Buffer, UINTN Size, const char *Fmt, ...) {
  va_list ap;
  va_start(ap, Fmt);
  UINTN n = FormatV(Buffer, Size, Fmt, ap);
  va_end(ap);
  return n;
}

void PrintGuid(const EFI_GUID &g) {
  Print("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
        g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace tb
