/*
 * Holds CPUID answers in a map in which each leaf carries both a plain register set and a subleaf
 * map, with a flag choosing the one that Query reads. The setters flip that flag and drop the
 * other form's data, so stale answers never come back. The vendor, signature and address-size
 * helpers pack their fields and go through Set or Edit.
 */
#include "sim/cpuid_table.h"

#include <cstring>

namespace sim {

void CpuidTable::Set(uint32_t leaf, CpuidRegs regs) {
  Leaf &l = leaves_[leaf];
  l.indexed = false;
  l.subleaves.clear();
  l.plain = regs;
}

void CpuidTable::SetSub(uint32_t leaf, uint32_t subleaf, CpuidRegs regs) {
  Leaf &l = leaves_[leaf];
  if (!l.indexed) {
    l.indexed = true;
    // Zeroed so that a later Edit, which turns the leaf plain again, starts from zeros.
    l.plain = {};
  }
  l.subleaves[subleaf] = regs;
}

void CpuidTable::Remove(uint32_t leaf) { leaves_.erase(leaf); }
void CpuidTable::Clear() { leaves_.clear(); }
bool CpuidTable::Has(uint32_t leaf) const { return leaves_.count(leaf) != 0; }

CpuidRegs CpuidTable::Query(uint32_t leaf, uint32_t subleaf) const {
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return {};
  if (!it->second.indexed) return it->second.plain;
  auto sub = it->second.subleaves.find(subleaf);
  return sub == it->second.subleaves.end() ? CpuidRegs{} : sub->second;
}

// The reference points into the map and is valid until the leaf is removed or the table cleared.
CpuidRegs &CpuidTable::Edit(uint32_t leaf) {
  Leaf &l = leaves_[leaf];
  if (l.indexed) {
    l.indexed = false;
    l.subleaves.clear();
  }
  return l.plain;
}

void CpuidTable::SetVendor(const std::string &vendor, uint32_t maxBasicLeaf) {
  char text[12] = {};
  // Shorter names are padded with zero bytes, longer ones cut at 12.
  std::memcpy(text, vendor.data(), vendor.size() < 12 ? vendor.size() : 12);
  CpuidRegs regs;
  regs.eax = maxBasicLeaf;
  std::memcpy(&regs.ebx, text, 4);
  std::memcpy(&regs.edx, text + 4, 4);
  std::memcpy(&regs.ecx, text + 8, 4);
  Set(0, regs);
}

void CpuidTable::SetMaxExtendedLeaf(uint32_t maxExtendedLeaf) {
  // Copies the vendor from leaf 0, so SetVendor must come first.
  CpuidRegs vendor = Query(0);
  Set(0x80000000, {maxExtendedLeaf, vendor.ebx, vendor.ecx, vendor.edx});
}

uint32_t CpuidTable::EncodeSignature(uint32_t family, uint32_t model, uint32_t stepping) {
  // Families from 0xF up put the excess in the extended field: 0x1A becomes base 0xF, extended
  // 0xB. Family 6, model 0x55, stepping 4 encodes as 0x50654.
  uint32_t baseFamily = family < 0xF ? family : 0xF;
  uint32_t extFamily = family < 0xF ? 0 : family - 0xF;
  return (stepping & 0xF) | (model & 0xF) << 4 | baseFamily << 8 | ((model >> 4) & 0xF) << 16 |
         (extFamily & 0xFF) << 20;
}

void CpuidTable::SetSignature(uint32_t family, uint32_t model, uint32_t stepping) {
  Edit(1).eax = EncodeSignature(family, model, stepping);
}

void CpuidTable::SetExtendedSignature(uint32_t family, uint32_t model, uint32_t stepping) {
  Edit(0x80000001).eax = EncodeSignature(family, model, stepping);
}

void CpuidTable::SetAddressSizes(uint32_t physicalBits, uint32_t linearBits) {
  CpuidRegs &regs = Edit(0x80000008);
  regs.eax = (regs.eax & ~0xFFFFu) | (physicalBits & 0xFF) | (linearBits & 0xFF) << 8;
}

} // namespace sim
