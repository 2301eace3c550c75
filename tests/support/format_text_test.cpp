// FormatText: conversions and flags as a table of cases, then the buffer rules (cut, refusals,
// count-only, character widths) and the variadic argument form.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "support/format_text.h"
#include "uefi/time.h"

namespace {

UINT64 P(const void *pointer) { return reinterpret_cast<UINT64>(pointer); }

std::string Format(const char *format, std::vector<UINT64> slots, UINTN size = 256) {
  std::vector<char> buffer(size + 1, '#');
  FORMAT_ARGUMENTS arguments = {slots.data(), slots.size(), nullptr};
  const UINTN n = FormatText(buffer.data(), size, 0, format, &arguments);
  EXPECT_EQ(buffer[n], '\0') << format;
  return std::string(buffer.data(), n);
}

const EFI_GUID CpuArchGuid = {0x26baccb1, 0x6f42, 0x11d4, {0xbc, 0xe7, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
const EFI_TIME SampleTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};
const char16_t WideText[] = u"wide";

struct FormatCase {
  const char *format;
  std::vector<UINT64> slots;
  const char *expected;
};

const FormatCase Cases[] = {
    // Hexadecimal digits are upper case; zero fill, 64-bit width, justification.
    {"%02x", {14}, "0E"},
    {"%016lx", {0x1234}, "0000000000001234"},
    {"%x", {0xFFFFFFFF00000ABCull}, "ABC"},
    {"%lX", {0xFFFFFFFF00000ABCull}, "FFFFFFFF00000ABC"},
    {"%-4x|", {10}, "A   |"},
    {"%8X", {0x22}, "00000022"},
    {"%-8X|", {0x22}, "22      |"},
    {"%8.3X", {0x22}, "     022"},
    {"%+x", {255}, "+FF"},
    {"% x", {255}, " FF"},
    // Pointers: 64 bits, zero-filled to the width, sign and blank ignored.
    {"%p", {0x1234}, "1234"},
    {"%16p", {0x1234}, "0000000000001234"},
    {"%+ p", {0xFFFFFFFF00000000ull}, "FFFFFFFF00000000"},
    // Decimal: 32-bit sign extension unless l, widths, signs, precision.
    {"%d", {0xFFFFFFFF}, "-1"},
    {"%ld", {0xFFFFFFFF}, "4294967295"},
    {"%u", {0xFFFFFFFFFFFFFFFFull}, "4294967295"},
    {"%lu", {0xFFFFFFFFFFFFFFFFull}, "18446744073709551615"},
    {"%Ld", {0x8000000000000000ull}, "-9223372036854775808"},
    {"%5d", {static_cast<UINT64>(-42)}, "  -42"},
    {"%08d", {static_cast<UINT64>(-42)}, "-0000042"},
    {"%-08d|", {static_cast<UINT64>(-42)}, "-42     |"},
    {"%08.3d", {5}, "     005"},
    {"%+d %+d", {5, static_cast<UINT64>(-5)}, "+5 -5"},
    {"% d", {5}, " 5"},
    {"% u %+u", {5, 5}, " 5 5"},
    {"%d", {0}, "0"},
    {"[%.0d]", {0}, "[]"},
    {"[%3.0d]", {0}, "[   ]"},
    {"%.5d", {static_cast<UINT64>(-12)}, "-00012"},
    // Comma grouping cancels zero fill and applies to decimal only.
    {"%,d", {1234567}, "1,234,567"},
    {"%,d", {static_cast<UINT64>(-1234)}, "-1,234"},
    {"%,d", {123}, "123"},
    {"%,lu", {1000000000000ull}, "1,000,000,000,000"},
    {"%,10d", {1234}, "     1,234"},
    {"%0,8d", {1234}, "   1,234"},
    {"%,08d", {1234}, "   1,234"}, // the order of the two flags does not matter
    {"%,08d", {static_cast<UINT64>(-1234)}, "  -1,234"},
    // Digit counts that are a multiple of three get no leading comma, with or without a width.
    {"%,d", {123456}, "123,456"},
    {"%,d", {static_cast<UINT64>(-123456789)}, "-123,456,789"},
    {"%,9d", {123456}, "  123,456"},
    {"%-,9d|", {123456}, "123,456  |"},
    {"%,7d", {123456}, "123,456"},
    {"%,x", {0x12345}, "12345"},
    // Width and precision from the arguments.
    {"%*d", {5, 42}, "   42"},
    {"%.*d", {4, 42}, "0042"},
    {"%-*d|", {4, 7}, "7   |"},
    // Characters and strings: precision cuts, width pads with blanks, never zeros.
    {"%c", {'A'}, "A"},
    {"%c", {0x4142}, "B"},
    {"%3c|%-3c|", {'x', 'y'}, "  x|y  |"},
    {"%a", {P("abc")}, "abc"},
    {"%.2a", {P("abc")}, "ab"},
    {"%5a|%-5a|", {P("ab"), P("cd")}, "   ab|cd   |"},
    {"%05a", {P("ab")}, "   ab"},
    {"%s %S", {P(WideText), P(WideText)}, "wide wide"},
    {"%.3s", {P(WideText)}, "wid"},
    {"%a", {0}, "<null string>"},
    {"%s", {0}, "<null string>"},
    {"%g", {P(&CpuArchGuid)}, "26BACCB1-6F42-11D4-BCE7-0080C73C8881"},
    {"%g", {0}, "<null guid>"},
    {"%t", {P(&SampleTime)}, "03/07/2024  09:05"},
    {"%t", {0}, "<null time>"},
    // Status values.
    {"%r", {0}, "Success"},
    {"%r", {5}, "Warning Stale Data"},
    {"%r", {6}, "00000006"},
    {"%r", {0x8000000000000000ull | 14}, "Not Found"},
    {"%r", {0x8000000000000000ull | 34}, "00000022"},
    {"%r", {0x8000000000000000ull}, "00000000"},
    {"%r", {0x1234567800000001ull}, "00000001"},
    {"%20r|", {0x8000000000000000ull | 2}, "   Invalid Parameter|"},
    // Anything else prints itself; a trailing '%' prints nothing.
    {"100%%", {}, "100%"},
    {"%q%5%", {}, "q%"},
    {"100%", {}, "100"},
    {"end %l", {}, "end "},
    // Line ends.
    {"a\nb", {}, "a\r\nb"},
    {"a\n\rb", {}, "a\r\nb"},
    {"a\r\nb", {}, "a\r\nb"},
    {"a\rb", {}, "a\rb"},
    {"\n\n", {}, "\r\n\r\n"},
    {"\r\r\n", {}, "\r\r\n"},
    // Missing slots read as 0.
    {"%d %a", {}, "0 <null string>"},
};

class FormatTextTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTextTable, ProducesExpectedText) {
  const FormatCase &c = GetParam();
  EXPECT_EQ(Format(c.format, c.slots), c.expected) << "format \"" << c.format << "\"";
}

// A case is named by its place in the table and the letters and digits of its format.
std::string CaseName(const testing::TestParamInfo<FormatCase> &info) {
  std::string name = "Case" + std::to_string(info.index) + "_";
  for (const char *p = info.param.format; *p != 0 && name.size() < 40; ++p)
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) name += *p;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Conversions, FormatTextTable, testing::ValuesIn(Cases), CaseName);

TEST(FormatText, CutsAtBufferSizeAndAlwaysTerminates) {
  const std::string text(300, 'x');
  EXPECT_EQ(Format(text.c_str(), {}, 256), std::string(255, 'x'));
  EXPECT_EQ(Format("abc", {}, 1), "");
  // A line end that does not fit keeps its CR and loses the LF.
  EXPECT_EQ(Format("ab\n", {}, 4), "ab\r");
  // Padding and digits stop at the same place.
  EXPECT_EQ(Format("%10d", {7}, 5), "    ");
  EXPECT_EQ(Format("%,d", {1234567}, 6), "1,234");
}

TEST(FormatText, RefusesBadArgumentsWithoutWriting) {
  std::vector<char> buffer(16, '#');
  std::string tooLong(FormatTextLimit + 1, 'x');
  struct Refusal {
    const char *what;
    VOID *buffer;
    UINTN size;
    UINT32 flags;
    const char *format;
  } refusals[] = {
      {"size 0", buffer.data(), 0, 0, "abc"},
      {"null buffer", nullptr, 16, 0, "abc"},
      {"null format", buffer.data(), 16, 0, nullptr},
      {"size above limit", buffer.data(), FormatTextLimit + 1, 0, "abc"},
      {"size above limit, count only", nullptr, FormatTextLimit + 1, FormatCountOnly, "abc"},
      {"format above limit", buffer.data(), 16, 0, tooLong.c_str()},
      {"format above limit, count only", nullptr, 0, FormatCountOnly, tooLong.c_str()},
  };
  for (const Refusal &r : refusals) {
    EXPECT_EQ(FormatText(r.buffer, r.size, r.flags, r.format, nullptr), 0u) << r.what;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(16, '#')) << r.what;
  }
}

TEST(FormatText, FormatAtTheLengthLimitIsAccepted) {
  std::string longest(FormatTextLimit, 'x');
  EXPECT_EQ(FormatText(nullptr, 0, FormatCountOnly, longest.c_str(), nullptr), FormatTextLimit);
  std::vector<char> buffer(FormatTextLimit, '#');
  EXPECT_EQ(FormatText(buffer.data(), buffer.size(), 0, longest.c_str(), nullptr), FormatTextLimit - 1);
  EXPECT_EQ(buffer.back(), '\0');
}

TEST(FormatText, CountOnlyCountsEverythingAndWritesNothing) {
  char buffer[4] = {'#', '#', '#', '#'};
  const UINT64 slots[] = {1ull << 40, 7, 1234567};
  FORMAT_ARGUMENTS arguments = {slots, 3, nullptr};
  // A huge width is counted, not produced.
  EXPECT_EQ(FormatText(nullptr, 0, FormatCountOnly, "%*d", &arguments), 1ull << 40);
  const UINT64 huge[] = {1ull << 63, 5, 1ull << 63, 5};
  arguments = {huge, 4, nullptr};
  EXPECT_EQ(FormatText(nullptr, 0, FormatCountOnly, "%.*d", &arguments), 1ull << 63);
  arguments = {huge, 4, nullptr};
  EXPECT_EQ(FormatText(nullptr, 0, FormatCountOnly, "%.*d%*d", &arguments), ~0ull); // saturates
  arguments = {slots + 2, 1, nullptr};
  EXPECT_EQ(FormatText(buffer, sizeof(buffer), FormatCountOnly, "n=%,d\n", &arguments), 13u);
  EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST(FormatText, WideOutputAndWideFormat) {
  const UINT64 slots[] = {P("ab"), 42};
  char16_t wide[32];
  FORMAT_ARGUMENTS arguments = {slots, 2, nullptr};
  EXPECT_EQ(FormatText(wide, 32, FormatWideOutput, "%a=%d\n", &arguments), 7u);
  EXPECT_EQ(std::u16string(wide), u"ab=42\r\n");

  char narrow[32];
  arguments = {slots, 2, nullptr};
  EXPECT_EQ(FormatText(narrow, 32, FormatWideFormat, u"%a=%x", &arguments), 5u);
  EXPECT_EQ(std::string(narrow), "ab=2A");

  const UINT64 wideSlot[] = {P(u"xyz")};
  arguments = {wideSlot, 1, nullptr};
  EXPECT_EQ(FormatText(wide, 3, FormatWideOutput | FormatWideFormat, u"[%s]", &arguments), 2u);
  EXPECT_EQ(std::u16string(wide), u"[x");
}

UINTN FormatVariadic(char *buffer, UINTN size, const char *format, ...) {
  va_list list;
  va_start(list, format);
  FORMAT_ARGUMENTS arguments = {nullptr, 0, &list};
  const UINTN n = FormatText(buffer, size, 0, format, &arguments);
  va_end(list);
  return n;
}

TEST(FormatText, TakesVariadicArgumentsAsSlots) {
  char buffer[64];
  const UINTN n = FormatVariadic(buffer, sizeof(buffer), "%a %d %lX %r", "cpu", UINT64{3}, UINT64{0xABCDEF0123ull},
                                 EFI_NOT_READY);
  EXPECT_EQ(std::string(buffer, n), "cpu 3 ABCDEF0123 Not Ready");
}

} // namespace
