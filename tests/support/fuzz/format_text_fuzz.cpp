// libFuzzer target for FormatText: random format strings (8- or 16-bit) over random argument
// slots into a buffer of random size, with and without count-only. The sanitizers catch any
// access outside the output buffer, the format or the strings the slots point to; the checks
// below catch a wrong count or a missing NUL.
//
// Input: byte 0 flags (bit 0 count-only, bit 1 wide output, bit 2 wide format, bit 3 slots
// are pointers), bytes 1-2 buffer size, then the format string. The 16 argument slots are
// read from the same bytes (slot i from offset 8 i, wrapping), so short inputs drive both.
// With integer slots the string conversions (a s S g t) are turned into x so that no random
// value is taken for a pointer; with pointer slots each slot is null or points into a text
// area that reads as a terminated 8-bit and 16-bit string and holds a GUID or a time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/format_text.h"

namespace {

constexpr size_t SlotCount = 16;
constexpr size_t HeaderSize = 3;
constexpr size_t TextSize = 64;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsStringConversion(uint16_t c) { return c == 'a' || c == 's' || c == 'S' || c == 'g' || c == 't'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < HeaderSize) return 0;
  const uint8_t mode = data[0];
  const bool countOnly = (mode & 1) != 0, wideOutput = (mode & 2) != 0, wideFormat = (mode & 4) != 0;
  const bool pointers = (mode & 8) != 0;
  const size_t bufferSize = (data[1] | data[2] << 8) % 1100;

  // Text the pointer slots point into, 8-byte aligned like any GUID or EFI_TIME: random
  // bytes ending in a 16-bit NUL.
  alignas(8) static uint8_t text[TextSize];
  for (size_t i = 0; i < TextSize - 2; ++i) text[i] = data[i % size];
  text[TextSize - 2] = text[TextSize - 1] = 0;

  uint64_t slots[SlotCount];
  for (size_t i = 0; i < SlotCount; ++i) {
    uint8_t bytes[8];
    for (size_t b = 0; b < 8; ++b) bytes[b] = data[(8 * i + b) % size];
    std::memcpy(&slots[i], bytes, 8);
    if (pointers) {
      const uint64_t choice = slots[i] % 5; // null or one of four aligned places
      slots[i] = choice == 0 ? 0 : reinterpret_cast<uint64_t>(text + 8 * (choice - 1));
    }
  }

  // The format, terminated, in the width asked for.
  const uint8_t *raw = data + HeaderSize;
  const size_t rawSize = size - HeaderSize;
  std::vector<char> format8;
  std::vector<char16_t> format16;
  if (wideFormat) {
    for (size_t i = 0; i + 1 < rawSize; i += 2) format16.push_back(static_cast<char16_t>(raw[i] | raw[i + 1] << 8));
    for (char16_t &c : format16) {
      if (!pointers && IsStringConversion(c)) c = 'x';
    }
    format16.push_back(0);
  } else {
    format8.assign(raw, raw + rawSize);
    for (char &c : format8) {
      if (!pointers && IsStringConversion(static_cast<uint8_t>(c))) c = 'x';
    }
    format8.push_back(0);
  }
  const void *format = wideFormat ? static_cast<const void *>(format16.data()) : format8.data();

  const UINT32 flags = (wideOutput ? FormatWideOutput : 0) | (wideFormat ? FormatWideFormat : 0);
  const size_t charSize = wideOutput ? 2 : 1;
  // Exactly BufferSize characters, so that one more is an overflow the address sanitizer sees.
  std::vector<uint8_t> buffer(bufferSize * charSize + (bufferSize == 0 ? 1 : 0), 0xA5);
  void *out = bufferSize == 0 ? nullptr : buffer.data();

  if (countOnly) {
    FORMAT_ARGUMENTS arguments = {slots, SlotCount, nullptr};
    FormatText(out, bufferSize, flags | FormatCountOnly, format, &arguments);
    for (uint8_t b : buffer) Check(b == 0xA5); // nothing written
    return 0;
  }

  FORMAT_ARGUMENTS arguments = {slots, SlotCount, nullptr};
  const UINTN n = FormatText(out, bufferSize, flags, format, &arguments);
  if (bufferSize == 0) {
    Check(n == 0);
    return 0;
  }
  Check(n < bufferSize);
  if (wideOutput) {
    uint16_t last;
    std::memcpy(&last, buffer.data() + 2 * n, 2);
    Check(last == 0);
  } else {
    Check(buffer[n] == 0);
  }
  // What fits is what count-only counts.
  FORMAT_ARGUMENTS again = {slots, SlotCount, nullptr};
  const UINTN counted = FormatText(nullptr, 0, flags | FormatCountOnly, format, &again);
  if (n < bufferSize - 1) Check(counted == n);
  else Check(counted >= n);
  return 0;
}
