// libFuzzer target for the microcode checks and the region scan: the input is the region
// itself, preceded by a small header choosing the processor id, the minimum revision and the
// verify flag. The region is copied into a buffer of exactly its size, so AddressSanitizer
// reports any read outside it; a scan that stops advancing is caught by libFuzzer's time-out.
//
// Input: bytes 0-3 signature, byte 4 platform bits, bytes 5-8 minimum revision, byte 9 bit 0
// verify, bit 1 "no ids"; the rest is the region.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp/microcode.h"

namespace {
constexpr size_t HeaderSize = 10;

void Check(bool condition) {
  if (!condition) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < HeaderSize) return 0;
  MICROCODE_CPU_ID id{};
  std::memcpy(&id.Signature, data, 4);
  id.PlatformBits = data[4] & 7;
  uint32_t minimum;
  std::memcpy(&minimum, data + 5, 4);
  const bool verify = (data[9] & 1) != 0, noIds = (data[9] & 2) != 0;

  const size_t regionSize = size - HeaderSize;
  std::vector<uint8_t> region(data + HeaderSize, data + size);
  const UINT64 base = reinterpret_cast<UINT64>(region.data());

  // Every offset of the region as a patch start, with what is left of the region.
  for (size_t offset = 0; offset < regionSize; offset += 4) {
    const bool fits = MicrocodePatchFits(base + offset, regionSize - offset, minimum, &id, noIds ? 0 : 1, verify);
    if (fits) {
      // A fitting patch lies wholly inside the bytes it was given.
      Check(MicrocodePatchTotalBytes(base + offset) <= regionSize - offset);
      Check(MicrocodePatchRevision(base + offset) > minimum);
    }
  }

  UINT32 revision = 0;
  const UINT64 patch = FindMicrocodePatch(base, regionSize, id, &revision);
  if (patch != 0) {
    Check(patch >= base && patch < base + regionSize && (patch - base) % 1024 == 0);
    Check(revision == MicrocodePatchRevision(patch) && revision != 0);
    Check(MicrocodePatchFits(patch, base + regionSize - patch, revision - 1, &id, 1, true));
  } else {
    Check(revision == 0);
  }
  return 0;
}
