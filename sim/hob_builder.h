// Builds a HOB list in memory the way the earlier boot phase hands it over: a PHIT (hand-off)
// HOB first, then the HOBs a test adds in order, then the end-of-list HOB. Lengths are padded
// to 8 bytes except for raw HOBs, which are written exactly as given (so a test can craft a
// corrupt list, e.g. a HOB of length 0).
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/hob.h"

namespace sim {

class HobBuilder {
public:
  HobBuilder(); // starts with the PHIT HOB

  // A GUID-extension HOB (type 4): 24-byte header, then the payload, padded to 8 bytes.
  HobBuilder &AddGuid(const EFI_GUID &name, const void *data, size_t size);
  HobBuilder &AddGuid(const EFI_GUID &name, const std::vector<uint8_t> &data) {
    return AddGuid(name, data.data(), data.size());
  }
  template <typename T> HobBuilder &AddGuidStruct(const EFI_GUID &name, const T &value) {
    return AddGuid(name, &value, sizeof(T));
  }
  // EFI_SEC_PLATFORM_INFORMATION_GUID: the BSP's u32 self-test word.
  HobBuilder &AddSelfTest(uint32_t selfTestWord);
  // EFI_SEC_PLATFORM_INFORMATION2_GUID: NumberOfCpus, then {CpuLocation, InfoRecord} entries.
  HobBuilder &AddSelfTest2(const std::vector<EFI_SEC_PLATFORM_INFORMATION_CPU> &cpus);
  // Any header values, followed by body bytes (the header is 8 bytes; HobLength is not
  // checked against the body).
  HobBuilder &AddRaw(uint16_t hobType, uint16_t hobLength, const std::vector<uint8_t> &body = {});

  // The list as it would sit at address `base`: the PHIT's EfiEndOfHobList is set to the end
  // HOB's address, and the end HOB is appended.
  std::vector<uint8_t> Build(uint64_t base) const;
  // Offset of each HOB added so far (PHIT first).
  const std::vector<size_t> &Offsets() const { return offsets_; }

private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
};

} // namespace sim
