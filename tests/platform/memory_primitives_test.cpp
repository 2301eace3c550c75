// Copy and fill primitives.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/memory.h"

namespace {

// Values run from 1 to n, so up to n = 255 the bytes are distinct and nonzero, and one that is
// misplaced or cleared shows up in a comparison.
std::vector<uint8_t> Sequence(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

TEST(PlatformMemory, CopyBytesHandlesOverlapInBothDirections) {
  struct Case {
    size_t dst, src, length;
  };
  // Destination above and below an overlapping source, disjoint, odd lengths, zero length.
  for (const Case &c : {Case{3, 0, 29}, Case{0, 3, 29}, Case{1, 0, 40}, Case{0, 9, 31}, Case{40, 0, 17},
                        Case{5, 5, 10}, Case{2, 7, 0}}) {
    std::vector<uint8_t> buffer = Sequence(64);
    std::vector<uint8_t> expected = buffer;
    // The expected result goes through a separate vector, so overlap cannot disturb it. With {3,
    // 0, 29} a plain ascending byte copy would overwrite buffer[3] before reading it and repeat 1,
    // 2, 3; {0, 3, 29} breaks a descending copy in the same way.
    std::vector<uint8_t> source(buffer.begin() + c.src, buffer.begin() + c.src + c.length);
    std::copy(source.begin(), source.end(), expected.begin() + c.dst);
    CopyBytes(buffer.data() + c.dst, buffer.data() + c.src, c.length);
    EXPECT_EQ(buffer, expected) << "dst " << c.dst << " src " << c.src << " len " << c.length;
  }
}

TEST(PlatformMemory, FillsWriteExactlyTheirRange) {
  std::vector<uint8_t> bytes(32, 0xEE);
  FillBytes(bytes.data() + 1, 5, 0x5A);
  ZeroBytes(bytes.data() + 10, 3);
  // The fills cover bytes 1 to 5 and 10 to 12; the untouched neighbours 0, 6, 9 and 13 catch a
  // range that is off by one.
  EXPECT_EQ(bytes[0], 0xEE);
  EXPECT_EQ(bytes[1], 0x5A);
  EXPECT_EQ(bytes[5], 0x5A);
  EXPECT_EQ(bytes[6], 0xEE);
  EXPECT_EQ(bytes[9], 0xEE);
  EXPECT_EQ(bytes[12], 0);
  EXPECT_EQ(bytes[13], 0xEE);

  std::vector<uint32_t> words(6, 0);
  // The count is in elements, not bytes: 4 fills words[1] to words[4].
  FillWords32(words.data() + 1, 4, 0xDEADBEEF);
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0}));
  std::vector<uint64_t> quads(4, 0);
  FillWords64(quads.data() + 1, 2, 0x0123456789ABCDEFull);
  EXPECT_EQ(quads, (std::vector<uint64_t>{0, 0x0123456789ABCDEFull, 0x0123456789ABCDEFull, 0}));
  FillWords64(quads.data(), 0, 1); // count 0 writes nothing
  EXPECT_EQ(quads[0], 0u);
}

// Every alignment of the start and every length around the word and four-word steps, for the
// fills and for copies in both directions of overlap: a head, step or tail that writes one
// byte too many or too few, or reads a byte after overwriting it, shows against the reference.
TEST(PlatformMemory, EveryAlignmentAndLengthAgreesWithTheReference) {
  constexpr size_t Size = 160;
  for (size_t start = 0; start < 16; ++start) {
    for (size_t length = 0; length <= 100; ++length) {
      std::vector<uint8_t> bytes = Sequence(Size), expected = bytes;
      FillBytes(bytes.data() + start, length, 0xA5);
      std::fill(expected.begin() + start, expected.begin() + start + length, 0xA5);
      ASSERT_EQ(bytes, expected) << "FillBytes start " << start << " length " << length;

      std::vector<uint32_t> words(Size / 4 + 2, 7), expectedWords = words;
      const size_t count = length / 4;
      // A 32-bit buffer that starts 4 bytes past an 8-byte boundary half the time.
      FillWords32(words.data() + start / 4, count, 0xDEADBEEF);
      std::fill(expectedWords.begin() + start / 4, expectedWords.begin() + start / 4 + count, 0xDEADBEEF);
      ASSERT_EQ(words, expectedWords) << "FillWords32 start " << start / 4 << " count " << count;

      for (size_t shift : {0, 1, 3, 7, 8, 9, 31, 33}) {
        for (bool up : {true, false}) {
          const size_t src = up ? start : start + shift, dst = up ? start + shift : start;
          if (std::max(src, dst) + length > Size) continue;
          std::vector<uint8_t> buffer = Sequence(Size), want = buffer;
          std::vector<uint8_t> source(buffer.begin() + src, buffer.begin() + src + length);
          std::copy(source.begin(), source.end(), want.begin() + dst);
          CopyBytes(buffer.data() + dst, buffer.data() + src, length);
          ASSERT_EQ(buffer, want) << "CopyBytes dst " << dst << " src " << src << " length " << length;
        }
      }
    }
  }
}

} // namespace
