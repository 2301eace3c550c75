/*
 * Looks up named files and copies parts of them into memory, from QEMU's configuration device or
 * from boot modules already in RAM. FwCfgFindFile decides the source and records it in
 * FW_CFG_FILE, where a nonzero Address means a module, and FwCfgReadFile follows that mark. Device
 * reads go through ReadBytes, which uses DMA or the data port depending on the probe FwCfgHasDma
 * remembers. The DMA path shares a single request block, so transfers must not overlap.
 */
#include "fw_cfg_files.h"

#include "machine.h"
#include "machine_setup.h"

namespace tb {
namespace {

constexpr UINT16 SelectorPort = 0x510;
constexpr UINT16 DataPort = 0x511;
constexpr UINT16 DmaAddressHighPort = 0x514;  // big-endian 64-bit address: high half first,
constexpr UINT16 DmaAddressLowPort = 0x518;   // writing the low half starts the transfer
constexpr UINT16 SignatureKey = 0x00;
constexpr UINT16 FeatureKey = 0x01;
constexpr UINT16 FileDirectoryKey = 0x19;
constexpr UINT32 FeatureDma = 1U << 1;

// The DMA request the device reads from guest memory; every field is big-endian.
struct FW_CFG_DMA_ACCESS {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
static_assert(sizeof(FW_CFG_DMA_ACCESS) == 16);
constexpr UINT32 DmaError = 1U << 0;
constexpr UINT32 DmaRead = 1U << 1;
constexpr UINT32 DmaSkip = 1U << 2;
constexpr UINT32 DmaSelect = 1U << 3;

// One directory entry under key 0x19 (after the big-endian count).
struct FW_CFG_DIRECTORY_ENTRY {
  UINT32 Size;    // big-endian
  UINT16 Select;  // big-endian
  UINT16 Reserved;
  char Name[56];
};
static_assert(sizeof(FW_CFG_DIRECTORY_ENTRY) == 64);

// Zero-initialised, so the first FwCfgHasDma call probes the device and later calls reuse the
// answer.
int DmaState;  // 0 not probed, 1 DMA, 2 no DMA
// Volatile because the device writes Control back while Dma polls it.
alignas(16) volatile FW_CFG_DMA_ACCESS Request;

UINT32 Be32(UINT32 v) { return __builtin_bswap32(v); }
UINT16 Be16(UINT16 v) { return __builtin_bswap16(v); }

bool DevicePresent() {
  // Selecting a key also rewinds the data port to the item's first byte.
  Out16(SelectorPort, SignatureKey);
  UINT32 s = 0;
  for (int i = 0; i < 4; ++i) s |= static_cast<UINT32>(In8(DataPort)) << (8 * i);
  return s == 0x554D4551;  // "QEMU"
}

// One DMA operation; Select < 0 keeps the current item and offset.
void Dma(int Select, UINT32 Operation, void *Buffer, UINT32 Length) {
  UINT32 control = Operation;
  // The key travels in the upper 16 bits: reading key 0x19 from its start gives 0x0019000A (select
  // 8, read 2).
  if (Select >= 0) control |= DmaSelect | (static_cast<UINT32>(Select) << 16);
  Request.Control = Be32(control);
  Request.Length = Be32(Length);
  Request.Address = __builtin_bswap64(reinterpret_cast<UINT64>(Buffer));
  // The request must be complete in memory before the port write below makes the device read it.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  UINT64 address = reinterpret_cast<UINT64>(&Request);
  Out32(DmaAddressHighPort, Be32(static_cast<UINT32>(address >> 32)));
  Out32(DmaAddressLowPort, Be32(static_cast<UINT32>(address)));
  // QEMU completes the transfer within the port write; the loop covers a device that does not.
  while ((Be32(Request.Control) & ~DmaError) != 0) Pause();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (Be32(Request.Control) & DmaError) Fatal("fw_cfg DMA error (key 0x%x, %u bytes)", Select, Length);
}

void ReadBytes(int Select, UINT64 Skip, void *Buffer, UINT64 Length) {
  if (FwCfgHasDma()) {
    // Only the first operation carries the key, because selecting again would reset the offset
    // that the earlier skips and reads have advanced.
    bool first = true;
    while (Skip != 0) {
      // The request's length field has 32 bits, so large counts go in pieces of at most 1 GiB:
      // 0x50000000 becomes 0x40000000 and 0x10000000.
      UINT32 chunk = Skip > 0x40000000 ? 0x40000000 : static_cast<UINT32>(Skip);
      Dma(first ? Select : -1, DmaSkip, nullptr, chunk);
      first = false;
      Skip -= chunk;
    }
    UINT8 *out = static_cast<UINT8 *>(Buffer);
    // Runs at least once, even for a zero Length; FwCfgReadFile returns early in that case.
    do {
      UINT32 chunk = Length > 0x40000000 ? 0x40000000 : static_cast<UINT32>(Length);
      Dma(first ? Select : -1, DmaRead, out, chunk);
      first = false;
      out += chunk;
      Length -= chunk;
    } while (Length != 0);
    return;
  }
  Out16(SelectorPort, static_cast<UINT16>(Select));
  // The data port cannot seek, so skipped bytes are read and dropped one at a time.
  for (UINT64 i = 0; i < Skip; ++i) In8(DataPort);
  UINT8 *out = static_cast<UINT8 *>(Buffer);
  for (UINT64 i = 0; i < Length; ++i) out[i] = In8(DataPort);
}

}  // namespace

bool FwCfgHasDma() {
  if (DmaState == 0) {
    // Assume no DMA first, so an absent device is remembered too and not probed again.
    DmaState = 2;
    if (DevicePresent()) {
      Out16(SelectorPort, FeatureKey);
      UINT32 f = 0;
      for (int i = 0; i < 4; ++i) f |= static_cast<UINT32>(In8(DataPort)) << (8 * i);
      if (f & FeatureDma) DmaState = 1;
    }
  }
  return DmaState == 1;
}

bool FwCfgFindFile(const char *Name, FW_CFG_FILE *File) {
  if (!DevicePresent()) {
    UINT64 address = 0, size = 0;
    // Address 0 is refused since it would mark the file as a device item, and a size above 32 bits
    // would not fit File->Size.
    if (!FindBootModule(Name, &address, &size) || address == 0 || size > 0xFFFFFFFFULL) return false;
    File->Select = 0;
    File->Size = static_cast<UINT32>(size);
    File->Address = address;
    return true;
  }
  UINT32 count = 0;
  ReadBytes(FileDirectoryKey, 0, &count, sizeof count);
  count = Be32(count);
  for (UINT32 i = 0; i < count; ++i) {
    FW_CFG_DIRECTORY_ENTRY e;
    // Every read selects the directory afresh and skips to its entry: entry 2 lies at 4 + 2 * 64 =
    // 132.
    ReadBytes(FileDirectoryKey, sizeof(UINT32) + i * sizeof e, &e, sizeof e);
    // Forces a terminator so that the comparison cannot run past the entry.
    e.Name[sizeof e.Name - 1] = 0;
    if (!StringEquals(e.Name, Name)) continue;
    File->Select = Be16(e.Select);
    File->Size = Be32(e.Size);
    File->Address = 0;
    return true;
  }
  return false;
}

void FwCfgReadFile(const FW_CFG_FILE &File, UINT64 Offset, void *Buffer, UINT64 Length) {
  if (Length == 0) return;
  if (File.Address != 0) {
    memmove(Buffer, reinterpret_cast<const void *>(File.Address + Offset), Length);
    return;
  }
  ReadBytes(File.Select, Offset, Buffer, Length);
}

}  // namespace tb
