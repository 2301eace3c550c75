#include "core/idt_growth.h"

#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/memory.h"

static constexpr UINT64 GateSize = 16;
static constexpr UINT64 FullIdtSize = 256 * GateSize;

void GrowIdtTo256() {
  DESCRIPTOR_TABLE_REGISTER idtr = {};
  SaveIdtr(&idtr);
  // Computed in 64 bits: a limit of 0xFFFF must give 4096 entries, not wrap to 0.
  const UINT64 entries = (static_cast<UINT64>(idtr.Limit) + 1) / GateSize;
  if (entries >= 256) return;
  void *table = PoolAllocZeroed(EfiBootServicesData, FullIdtSize);
  // Without memory the old table stays; vectors beyond it then cannot be hooked.
  if (table == nullptr) return;
  if (entries != 0) CopyBytes(table, reinterpret_cast<const void *>(idtr.Base), entries * GateSize);
  DESCRIPTOR_TABLE_REGISTER grown = {static_cast<UINT16>(FullIdtSize - 1), reinterpret_cast<UINT64>(table)};
  LoadIdtr(&grown);
}
