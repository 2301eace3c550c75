// Small CPUID builders shared by the support tests, on sim::CpuidTable.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/cpuid_table.h"
#include "support/cpuid_source.h"

namespace fixture {

// The table as a CPUID_SOURCE for the pure decoders.
inline CPUID_SOURCE SourceOf(const sim::CpuidTable &table) {
  return CPUID_SOURCE{[](const VOID *context, UINT32 leaf, UINT32 subleaf) {
                        const sim::CpuidRegs r = static_cast<const sim::CpuidTable *>(context)->Query(leaf, subleaf);
                        return CPUID_REGISTERS{r.eax, r.ebx, r.ecx, r.edx};
                      },
                      &table};
}

constexpr uint32_t Htt = 1u << 28;

// Leaf 1 with a logical-processor count in EBX 23:16 and HTT as asked.
inline void SetLeaf1(sim::CpuidTable &table, uint32_t logical, bool htt) {
  sim::CpuidRegs &r = table.Edit(1);
  r.ebx = (r.ebx & 0xFF00FFFF) | (logical & 0xFF) << 16;
  r.edx = htt ? (r.edx | Htt) : (r.edx & ~Htt);
}

struct Level {
  uint32_t shift;
  uint32_t type; // 1 SMT, 2 core, 3 module, 4 tile, 5 die
};

// Leaf 0xB or 0x1F: one sub-leaf per level, then the terminating level of type 0.
inline void SetLevels(sim::CpuidTable &table, uint32_t leaf, const std::vector<Level> &levels) {
  uint32_t subleaf = 0;
  for (const Level &level : levels) {
    table.SetSub(leaf, subleaf, {level.shift, 1, level.type << 8 | subleaf, 0});
    ++subleaf;
  }
  table.SetSub(leaf, subleaf, {0, 0, subleaf, 0});
}

} // namespace fixture
