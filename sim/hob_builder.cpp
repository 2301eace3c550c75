/*
 * Serializes HOBs into one growing byte buffer that starts with the PHIT. Each added HOB has the
 * buffer size at that moment recorded as its offset, then its header and payload are appended.
 * Build works on a copy of the buffer, so one builder can produce lists for several base
 * addresses.
 */
#include "sim/hob_builder.h"

#include <cstring>

namespace sim {

namespace {

void Append(std::vector<uint8_t> &bytes, const void *data, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bytes.insert(bytes.end(), p, p + size);
}

void PadTo8(std::vector<uint8_t> &bytes) {
  while (bytes.size() % 8 != 0) bytes.push_back(0);
}

} // namespace

HobBuilder::HobBuilder() {
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof(phit);
  phit.Version = 9;   // EFI_HOB_HANDOFF_TABLE_VERSION
  phit.BootMode = 0;  // BOOT_WITH_FULL_CONFIGURATION
  offsets_.push_back(0);
  Append(bytes_, &phit, sizeof(phit));
}

HobBuilder &HobBuilder::AddGuid(const EFI_GUID &name, const void *data, size_t size) {
  // HobLength includes the padding, so a reader stepping by it lands on the next HOB: a 4-byte
  // payload gives (24 + 4 + 7) & ~7 = 32.
  size_t length = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~size_t{7};
  EFI_HOB_GUID_TYPE header{};
  header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  header.Header.HobLength = static_cast<uint16_t>(length);
  header.Name = name;
  offsets_.push_back(bytes_.size());
  Append(bytes_, &header, sizeof(header));
  if (size != 0) Append(bytes_, data, size);
  PadTo8(bytes_);
  return *this;
}

HobBuilder &HobBuilder::AddSelfTest(uint32_t selfTestWord) {
  static constexpr EFI_GUID Guid = EFI_SEC_PLATFORM_INFORMATION_GUID;
  return AddGuid(Guid, &selfTestWord, sizeof(selfTestWord));
}

HobBuilder &HobBuilder::AddSelfTest2(const std::vector<EFI_SEC_PLATFORM_INFORMATION_CPU> &cpus) {
  static constexpr EFI_GUID Guid = EFI_SEC_PLATFORM_INFORMATION2_GUID;
  std::vector<uint8_t> payload;
  uint32_t count = static_cast<uint32_t>(cpus.size());
  // The entries follow the 4-byte count with no gap; an empty vector still yields a HOB, with
  // count 0.
  Append(payload, &count, sizeof(count));
  for (const auto &cpu : cpus) Append(payload, &cpu, sizeof(cpu));
  return AddGuid(Guid, payload);
}

HobBuilder &HobBuilder::AddRaw(uint16_t hobType, uint16_t hobLength, const std::vector<uint8_t> &body) {
  EFI_HOB_GENERIC_HEADER header{hobType, hobLength, 0};
  offsets_.push_back(bytes_.size());
  Append(bytes_, &header, sizeof(header));
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  return *this;
}

std::vector<uint8_t> HobBuilder::Build(uint64_t base) const {
  std::vector<uint8_t> out = bytes_;
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // Taken before the end HOB is appended, so it is that HOB's own address: with only the 56-byte
  // PHIT and base 0x1000 it is 0x1038.
  uint64_t endAddress = base + out.size();
  Append(out, &end, sizeof(end));
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, out.data(), sizeof(phit));
  phit.EfiEndOfHobList = endAddress;
  std::memcpy(out.data(), &phit, sizeof(phit));
  return out;
}

} // namespace sim
