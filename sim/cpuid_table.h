// The CPUID answers of one simulated processor, keyed by (leaf, subleaf). A leaf is either
// plain (the subleaf in ECX is ignored) or indexed by subleaf. A leaf that was never set
// returns all zeros - unlike real hardware, which answers an out-of-range basic leaf with the
// highest basic leaf; zeros make a missing fixture obvious.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace sim {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  friend bool operator==(const CpuidRegs &, const CpuidRegs &) = default;
};

class CpuidTable {
public:
  // Plain leaf: the same answer for every subleaf.
  void Set(uint32_t leaf, CpuidRegs regs);
  // Subleaf-indexed leaf (4, 7, 0xB, 0x1F, 0x8000001D, ...): absent subleaves return zeros.
  void SetSub(uint32_t leaf, uint32_t subleaf, CpuidRegs regs);
  void Remove(uint32_t leaf); // the leaf and all its subleaves
  void Clear();
  bool Has(uint32_t leaf) const;
  CpuidRegs Query(uint32_t leaf, uint32_t subleaf = 0) const;
  // Read-modify-write of a plain leaf (created as zeros if absent).
  CpuidRegs &Edit(uint32_t leaf);

  // Leaf 0 EBX/EDX/ECX = vendor (12 characters, e.g. "GenuineIntel"), EAX = highest basic leaf.
  void SetVendor(const std::string &vendor, uint32_t maxBasicLeaf);
  // Leaf 0x80000000 EAX = highest extended leaf (EBX/ECX/EDX keep the vendor as AMD does).
  void SetMaxExtendedLeaf(uint32_t maxExtendedLeaf);
  // Leaf 1 EAX from family/model/stepping, with the extended-family/model encoding.
  void SetSignature(uint32_t family, uint32_t model, uint32_t stepping);
  // Same encoding, but in leaf 0x80000001 EAX (AMD's copy, used for the family 1Ah test).
  void SetExtendedSignature(uint32_t family, uint32_t model, uint32_t stepping);
  // Leaf 0x80000008 EAX: physical and linear address widths.
  void SetAddressSizes(uint32_t physicalBits, uint32_t linearBits);
  static uint32_t EncodeSignature(uint32_t family, uint32_t model, uint32_t stepping);

private:
  struct Leaf {
    bool indexed = false;
    CpuidRegs plain;
    std::map<uint32_t, CpuidRegs> subleaves;
  };
  std::map<uint32_t, Leaf> leaves_;
};

} // namespace sim
