/*
 * Expands a printf-like format into 8- or 16-bit text, or only counts the characters it would
 * produce. FormatText walks the format with a cursor and hands each '%' to Convert, which collects
 * flags, takes arguments in order and calls the matching emitter. All output passes through one
 * TEXT_SINK, which holds the position and enforces the buffer limit. GUIDs, times and statuses
 * without a text are first formatted into a scratch buffer by a nested FormatText call, then
 * padded as ordinary strings.
 */
#include "support/format_text.h"

#include "support/status_text.h"
#include "uefi/time.h"

namespace {

constexpr CHAR8 Digits[] = "0123456789ABCDEF"; // hexadecimal is always upper case
constexpr CHAR8 NullStringText[] = "<null string>";
constexpr CHAR8 NullGuidText[] = "<null guid>";
constexpr CHAR8 NullTimeText[] = "<null time>";
constexpr CHAR8 GuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 TimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 StatusFallbackFormat[] = "%08X";

// GUID text is 36 characters; a time with a five-digit year and three-digit fields is 20.
constexpr UINTN ScratchSize = 38;

// An unsigned sum smaller than one of its operands has wrapped, and is replaced by the largest
// value.
UINTN SaturatingAdd(UINTN a, UINTN b) { return a + b < a ? ~UINTN{0} : a + b; }

// The output side: a buffer of 8- or 16-bit characters with one slot kept for the NUL, or a
// plain counter.
struct TEXT_SINK {
  VOID *Buffer;
  UINTN Room; // characters that may be written, the NUL slot excluded
  // Both the index of the next character and the final result of FormatText.
  UINTN Count;
  bool Wide;
  bool CountOnly;

  // Never true in count-only mode, so the whole format is walked there.
  bool Full() const { return !CountOnly && Count >= Room; }

  void Put(UINT16 c) {
    if (CountOnly) {
      Count = SaturatingAdd(Count, 1);
      return;
    }
    // Characters that do not fit are not counted, so in buffer mode the result is the length of
    // the cut text.
    if (Count >= Room) return;
    if (Wide) {
      static_cast<CHAR16 *>(Buffer)[Count] = static_cast<CHAR16>(c);
    } else {
      static_cast<CHAR8 *>(Buffer)[Count] = static_cast<CHAR8>(c & 0xFF);
    }
    ++Count;
  }

  // Padding is counted without a loop so that a huge width costs nothing in count-only mode.
  void PutRepeated(UINT16 c, UINTN n) {
    if (CountOnly) {
      Count = SaturatingAdd(Count, n);
      return;
    }
    while (n-- != 0 && Count < Room) Put(c);
  }

  void Terminate() {
    if (CountOnly) return;
    if (Wide) {
      // Count never exceeds Room, and Room leaves out one slot, so the NUL fits even when the text
      // was cut.
      static_cast<CHAR16 *>(Buffer)[Count] = 0;
    } else {
      static_cast<CHAR8 *>(Buffer)[Count] = 0;
    }
  }
};

// The format string, 8 or 16 bits per character, already measured.
struct FORMAT_CURSOR {
  const VOID *Text;
  UINTN Length;
  UINTN Position;
  bool Wide;

  bool AtEnd() const { return Position >= Length; }
  // The 0 returned at the end matches no digit, CR or LF, so lookahead needs no separate end test.
  // Narrow text is read as UINT8 so that characters above 0x7F are not sign-extended.
  UINT16 Peek() const {
    if (AtEnd()) return 0;
    return Wide ? static_cast<const CHAR16 *>(Text)[Position] : static_cast<const UINT8 *>(Text)[Position];
  }
  UINT16 Next() {
    UINT16 c = Peek();
    if (!AtEnd()) ++Position;
    return c;
  }
};

// Length of a NUL-terminated string, or Limit + 1 when it is longer than Limit.
UINTN MeasureFormat(const VOID *Text, bool Wide, UINTN Limit) {
  UINTN n = 0;
  // Stops after Limit + 1 characters, which bounds the reading of a string that has no NUL.
  while (n <= Limit) {
    UINT16 c = Wide ? static_cast<const CHAR16 *>(Text)[n] : static_cast<const UINT8 *>(Text)[n];
    if (c == 0) break;
    ++n;
  }
  return n;
}

// Hands out arguments as 64-bit slots, from the va_list if there is one, else from the array. When
// the array runs out it yields 0, which prints as zero or as a null text.
struct ARGUMENT_READER {
  FORMAT_ARGUMENTS *Source;
  UINTN Next;

  UINT64 Take() {
    if (Source == nullptr) return 0;
    // Reads through the pointer, so the caller's own va_list advances.
    if (Source->Variadic != nullptr) return va_arg(*Source->Variadic, UINT64);
    if (Source->Slots == nullptr || Next >= Source->SlotCount) return 0;
    return Source->Slots[Next++];
  }
};

struct CONVERSION {
  bool LeftJustify;
  bool Plus;
  bool Blank;
  bool Comma;
  bool ZeroPad;
  bool Long;
  bool HasPrecision;
  UINTN Width;
  UINTN Precision; // minimum digits for integers, maximum characters for strings
};

// Collects the digits lowest first and prints them in reverse, in the order spaces, sign, zeros,
// digits. Bases 10 and 16 are used; the latter needs at most 16 digits.
void EmitInteger(TEXT_SINK &out, const CONVERSION &conv, UINT64 magnitude, CHAR8 sign, UINT32 base) {
  CHAR8 digits[20]; // 2^64 - 1 has 20 decimal digits
  UINTN n = 0;
  // As in C, the value 0 with an explicit precision of 0 prints no digits.
  if (!(magnitude == 0 && conv.HasPrecision && conv.Precision == 0)) {
    do {
      digits[n++] = Digits[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  const bool grouped = conv.Comma && base == 10;
  // One comma per full group of three below the leading digit: 7 digits give (7 - 1) / 3 = 2, as
  // in 1,234,567.
  const UINTN commas = grouped && n > 0 ? (n - 1) / 3 : 0;
  UINTN zeros = conv.Precision > n ? conv.Precision - n : 0;
  // A precision or width taken from an argument may be near 2^64: sums saturate.
  UINTN body = SaturatingAdd(SaturatingAdd(zeros, n + commas), sign != 0 ? 1 : 0);
  // Zero fill becomes extra leading zeros so that the sign stays in front. For -42 with "%06d" the
  // body is 3, zeros grows by 3, and the result is -00042. An explicit precision or left
  // justification turns the fill off.
  if (conv.ZeroPad && conv.Width > body && !conv.HasPrecision && !conv.LeftJustify) {
    zeros += conv.Width - body;
    body = conv.Width;
  }
  const UINTN pad = conv.Width > body ? conv.Width - body : 0;
  if (!conv.LeftJustify) out.PutRepeated(' ', pad);
  if (sign != 0) out.Put(static_cast<UINT8>(sign));
  out.PutRepeated('0', zeros);
  for (UINTN i = n; i-- != 0;) {
    out.Put(static_cast<UINT8>(digits[i]));
    // Here i is the number of digits still to print, so a comma follows when that is a non-zero
    // multiple of 3.
    if (grouped && i != 0 && i % 3 == 0) out.Put(',');
  }
  if (conv.LeftJustify) out.PutRepeated(' ', pad);
}

// A string argument: 8- or 16-bit characters, cut to the precision, padded with spaces.
void EmitString(TEXT_SINK &out, const CONVERSION &conv, const VOID *text, bool wide) {
  UINTN length = 0;
  // The precision also bounds the reading, so a string at least that long needs no NUL.
  const UINTN limit = conv.HasPrecision ? conv.Precision : ~UINTN{0};
  while (length < limit) {
    UINT16 c = wide ? static_cast<const CHAR16 *>(text)[length] : static_cast<const UINT8 *>(text)[length];
    if (c == 0) break;
    ++length;
  }
  const UINTN pad = conv.Width > length ? conv.Width - length : 0;
  if (!conv.LeftJustify) out.PutRepeated(' ', pad);
  // Stops early on a full buffer, where further Put calls would do nothing.
  for (UINTN i = 0; i < length && !out.Full(); ++i) {
    out.Put(wide ? static_cast<const CHAR16 *>(text)[i] : static_cast<const UINT8 *>(text)[i]);
  }
  if (conv.LeftJustify) out.PutRepeated(' ', pad);
}

// Flags 0 selects 8-bit format and output. The nesting ends here, because the formats passed in
// hold only integer conversions.
void FormatSlots(CHAR8 (&scratch)[ScratchSize], const CHAR8 *format, const UINT64 *slots, UINTN count) {
  FORMAT_ARGUMENTS arguments = {slots, count, nullptr};
  FormatText(scratch, ScratchSize, 0, format, &arguments);
}

void EmitGuid(TEXT_SINK &out, const CONVERSION &conv, const EFI_GUID *guid) {
  if (guid == nullptr) {
    EmitString(out, conv, NullGuidText, false);
    return;
  }
  UINT64 slots[11] = {guid->Data1, guid->Data2, guid->Data3};
  // Each Data4 byte takes a full slot, because the argument reader steps by UINT64.
  for (UINTN i = 0; i < 8; ++i) slots[3 + i] = guid->Data4[i];
  CHAR8 scratch[ScratchSize];
  FormatSlots(scratch, GuidFormat, slots, 11);
  EmitString(out, conv, scratch, false);
}

void EmitTime(TEXT_SINK &out, const CONVERSION &conv, const EFI_TIME *time) {
  if (time == nullptr) {
    EmitString(out, conv, NullTimeText, false);
    return;
  }
  const UINT64 slots[5] = {time->Month, time->Day, time->Year, time->Hour, time->Minute};
  CHAR8 scratch[ScratchSize];
  FormatSlots(scratch, TimeFormat, slots, 5);
  EmitString(out, conv, scratch, false);
}

void EmitStatus(TEXT_SINK &out, const CONVERSION &conv, EFI_STATUS status) {
  const CHAR8 *text = StatusText(status);
  if (text != nullptr) {
    EmitString(out, conv, text, false);
    return;
  }
  // Only the low 32 bits are shown: 0x8000000000001234, if it had no text, would print as
  // 00001234.
  const UINT64 slot = status & 0xFFFFFFFF;
  CHAR8 scratch[ScratchSize];
  FormatSlots(scratch, StatusFallbackFormat, &slot, 1);
  EmitString(out, conv, scratch, false);
}

// Reads a run of decimal digits, saturating instead of wrapping.
UINTN ReadNumber(FORMAT_CURSOR &format) {
  UINTN value = 0;
  while (format.Peek() >= '0' && format.Peek() <= '9') {
    const UINTN digit = format.Next() - '0';
    // Tests before multiplying. Once the value is at the maximum, further digits leave it there.
    value = value > (~UINTN{0} - digit) / 10 ? ~UINTN{0} : value * 10 + digit;
  }
  return value;
}

// Handles one conversion after its '%'. Returns false when the format ended inside it.
bool Convert(TEXT_SINK &out, FORMAT_CURSOR &format, ARGUMENT_READER &arguments) {
  CONVERSION conv = {};
  // At least one digit, so that 0 prints as "0". HasPrecision stays false, which still allows zero
  // fill.
  conv.Precision = 1;
  bool afterDot = false;
  for (;;) {
    if (format.AtEnd()) return false;
    const UINT16 c = format.Peek();
    // Before the dot a leading '0' is a flag, not a number: "%08d" sets ZeroPad and then reads
    // width 8. After the dot it belongs to the precision.
    if ((c >= '1' && c <= '9') || (c == '0' && afterDot)) {
      const UINTN number = ReadNumber(format);
      if (afterDot) {
        conv.Precision = number;
      } else {
        conv.Width = number;
      }
      continue;
    }
    format.Next();
    switch (c) {
    case '-':
      conv.LeftJustify = true;
      continue;
    case '+':
      conv.Plus = true;
      continue;
    case ' ':
      conv.Blank = true;
      continue;
    case ',':
      conv.Comma = true;
      conv.ZeroPad = false;
      conv.Precision = 1;
      continue;
    case '0':
      // Grouped digits are never zero-filled, whichever of the two flags comes first.
      if (!conv.Comma) conv.ZeroPad = true;
      continue;
    case '.':
      afterDot = true;
      conv.HasPrecision = true;
      // A dot with no number after it means precision 0.
      conv.Precision = 0;
      continue;
    case '*':
      // The width or precision is taken from the arguments ahead of the value itself, as an
      // unsigned number.
      if (afterDot) {
        conv.Precision = arguments.Take();
      } else {
        conv.Width = arguments.Take();
      }
      continue;
    case 'l':
    case 'L':
      conv.Long = true;
      continue;
    case 'd': {
      const UINT64 slot = arguments.Take();
      // Without 'l' only the low 32 bits count, and they are sign-extended: slot 0xFFFFFFFF prints
      // as -1.
      const INT64 value = conv.Long ? static_cast<INT64>(slot) : static_cast<INT32>(static_cast<UINT32>(slot));
      // Negated as unsigned, because the most negative INT64 has no positive counterpart; it gives
      // 2^63.
      const UINT64 magnitude = value < 0 ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value);
      const CHAR8 sign = value < 0 ? '-' : conv.Plus ? '+' : conv.Blank ? ' ' : 0;
      EmitInteger(out, conv, magnitude, sign, 10);
      return true;
    }
    case 'u': {
      const UINT64 slot = arguments.Take();
      EmitInteger(out, conv, conv.Long ? slot : static_cast<UINT32>(slot), conv.Blank ? ' ' : 0, 10);
      return true;
    }
    case 'x':
    case 'X': {
      const UINT64 slot = arguments.Take();
      // The case selects zero fill, not the digits: 0x1A prints as 0000001A with "%8X" and with
      // leading spaces with "%8x".
      if (c == 'X') conv.ZeroPad = true;
      EmitInteger(out, conv, conv.Long ? slot : static_cast<UINT32>(slot), conv.Plus ? '+' : conv.Blank ? ' ' : 0, 16);
      return true;
    }
    case 'p':
      // Prints all 64 bits with or without 'l'; zeros appear only up to a given width.
      conv.ZeroPad = true;
      EmitInteger(out, conv, arguments.Take(), 0, 16);
      return true;
    case 'c': {
      // A character of 0 is also written and counted. An 8-bit sink keeps just the low byte.
      const UINT16 character = static_cast<UINT16>(arguments.Take() & 0xFFFF);
      const UINTN pad = conv.Width > 1 ? conv.Width - 1 : 0;
      if (!conv.LeftJustify) out.PutRepeated(' ', pad);
      out.Put(character);
      if (conv.LeftJustify) out.PutRepeated(' ', pad);
      return true;
    }
    // 'a' takes 8-bit and 's' 16-bit strings, whatever the width of the format or the output; the
    // sink converts.
    case 'a': {
      const VOID *text = reinterpret_cast<const VOID *>(static_cast<UINTN>(arguments.Take()));
      EmitString(out, conv, text != nullptr ? text : NullStringText, false);
      return true;
    }
    case 's':
    case 'S': {
      const VOID *text = reinterpret_cast<const VOID *>(static_cast<UINTN>(arguments.Take()));
      if (text == nullptr) {
        // The replacement text is 8-bit, so it must not go through the wide path.
        EmitString(out, conv, NullStringText, false);
      } else {
        EmitString(out, conv, text, true);
      }
      return true;
    }
    case 'g':
      EmitGuid(out, conv, reinterpret_cast<const EFI_GUID *>(static_cast<UINTN>(arguments.Take())));
      return true;
    case 't':
      EmitTime(out, conv, reinterpret_cast<const EFI_TIME *>(static_cast<UINTN>(arguments.Take())));
      return true;
    case 'r':
      EmitStatus(out, conv, arguments.Take());
      return true;
    default:
      // '%' and every unknown conversion print themselves.
      out.Put(c);
      return true;
    }
  }
}

} // namespace

UINTN FormatText(VOID *Buffer, UINTN BufferSize, UINT32 Flags, const VOID *Format, FORMAT_ARGUMENTS *Arguments) {
  const bool countOnly = (Flags & FormatCountOnly) != 0;
  if (Format == nullptr || BufferSize > FormatTextLimit) return 0;
  // The early returns leave Buffer untouched, without even a NUL. Count-only mode accepts a null
  // Buffer and size 0, though a size above the limit is refused there too.
  if (!countOnly && (BufferSize == 0 || Buffer == nullptr)) return 0;
  const bool wideFormat = (Flags & FormatWideFormat) != 0;
  const UINTN length = MeasureFormat(Format, wideFormat, FormatTextLimit);
  if (length > FormatTextLimit) return 0;

  // In count-only mode Room is fixed at 0, so a BufferSize of 0 cannot wrap in the subtraction.
  TEXT_SINK out = {Buffer, countOnly ? 0 : BufferSize - 1, 0, (Flags & FormatWideOutput) != 0, countOnly};
  FORMAT_CURSOR format = {Format, length, 0, wideFormat};
  ARGUMENT_READER arguments = {Arguments, 0};
  // Once the buffer is full, the rest of the format is not parsed and its arguments are not taken.
  while (!format.AtEnd() && !out.Full()) {
    const UINT16 c = format.Next();
    if (c == '%') {
      // A format that ends inside a conversion prints nothing for it.
      if (!Convert(out, format, arguments)) break;
    } else if (c == '\n') {
      // LF becomes CR LF; a CR right after it is part of the same line end.
      out.Put('\r');
      out.Put('\n');
      if (format.Peek() == '\r') format.Next();
    } else if (c == '\r') {
      out.Put('\r');
      // CR LF passes through as one line end, and a lone CR stays a lone CR.
      if (format.Peek() == '\n') {
        format.Next();
        out.Put('\n');
      }
    } else {
      out.Put(c);
    }
  }
  out.Terminate();
  // The terminating NUL is not included.
  return out.Count;
}
