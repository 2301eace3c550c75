// The testbed's own reading of the MTRRs, apart from the driver's code: the raw registers read
// with RDMSR, the effective memory type of an address by the processor's rules (a variable
// MTRR matches when the address agrees with PhysBase on every bit PhysMask selects), the
// addresses where the type may change, and a small expected map. Freestanding, no allocation.
#pragma once

#include "machine.h"
#include "testbed.h"

namespace tb::mtrr {

constexpr int Undefined = -1;

struct RAW_MTRRS {
  UINT64 Cap;
  UINT64 DefType;
  UINT64 Fixed[11];
  UINT32 Vcnt;
  UINT64 Base[32];
  UINT64 Mask[32];
  UINT64 AddressMask; // 2^W - 1 with bits 11:0 clear
};

inline constexpr UINT32 FixedMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

inline UINT32 AddressWidth() {
  return Cpuid(0x80000000).Eax >= 0x80000008 ? (Cpuid(0x80000008).Eax & 0xFF) : 36;
}

inline void ReadRaw(RAW_MTRRS &r) {
  r.Cap = Rdmsr(0xFE);
  r.DefType = Rdmsr(0x2FF);
  for (UINT32 i = 0; i < 11; ++i) r.Fixed[i] = Rdmsr(FixedMsrs[i]);
  r.Vcnt = static_cast<UINT32>(r.Cap & 0xFF);
  if (r.Vcnt > 32) r.Vcnt = 32;
  for (UINT32 n = 0; n < r.Vcnt; ++n) {
    r.Base[n] = Rdmsr(0x200 + 2 * n);
    r.Mask[n] = Rdmsr(0x201 + 2 * n);
  }
  r.AddressMask = ((1ULL << AddressWidth()) - 1) & ~0xFFFULL;
}

inline bool SameRegisters(const RAW_MTRRS &a, const RAW_MTRRS &b) {
  if (a.DefType != b.DefType || a.Vcnt != b.Vcnt) return false;
  for (UINT32 i = 0; i < 11; ++i) {
    if (a.Fixed[i] != b.Fixed[i]) return false;
  }
  for (UINT32 n = 0; n < a.Vcnt; ++n) {
    if (a.Base[n] != b.Base[n] || a.Mask[n] != b.Mask[n]) return false;
  }
  return true;
}

// The fixed byte of an address below 1 MiB: 8 x 64 KiB, 16 x 16 KiB, 64 x 4 KiB.
inline UINT8 FixedByte(const RAW_MTRRS &r, UINT64 a) {
  UINT32 index, byte;
  if (a < 0x80000) {
    index = 0;
    byte = static_cast<UINT32>(a >> 16);
  } else if (a < 0xC0000) {
    const UINT32 unit = static_cast<UINT32>((a - 0x80000) >> 14);
    index = 1 + unit / 8;
    byte = unit % 8;
  } else {
    const UINT32 unit = static_cast<UINT32>((a - 0xC0000) >> 12);
    index = 3 + unit / 8;
    byte = unit % 8;
  }
  return static_cast<UINT8>(r.Fixed[index] >> (8 * byte));
}

// The processor's rule over the first SlotLimit pairs: UC wins, WT over WB, identical types
// agree, anything else overlapping is undefined. RefreshOrder instead resolves WC, WT and WP
// over WB and among themselves by the higher slot, as the driver's GCD refresh writes them.
inline int VariableType(const RAW_MTRRS &r, UINT64 a, UINT32 SlotLimit, bool RefreshOrder) {
  bool any = false, uc = false, wb = false;
  int other = -1;       // a type other than UC and WB (the highest slot)
  bool otherClash = false;
  for (UINT32 n = 0; n < r.Vcnt && n < SlotLimit; ++n) {
    if ((r.Mask[n] & 0x800) == 0) continue;
    const UINT64 select = r.Mask[n] & r.AddressMask;
    if ((a & select) != (r.Base[n] & select)) continue;
    const int type = static_cast<int>(r.Base[n] & 0xFF);
    any = true;
    if (type == 0) {
      uc = true;
    } else if (type == 6) {
      wb = true;
    } else {
      if (other >= 0 && other != type) otherClash = true;
      other = type;
    }
  }
  if (!any) return static_cast<int>(r.DefType & 0x7);
  if (uc) return 0;
  if (other < 0) return 6;
  if (RefreshOrder) return other;
  if (otherClash) return Undefined;
  if (wb && other != 4) return Undefined;
  return other;
}

inline int EffectiveType(const RAW_MTRRS &r, UINT64 a) {
  if ((r.DefType & 0x800) == 0) return 0;
  if (a < 0x100000 && (r.DefType & 0x400) != 0) return FixedByte(r, a);
  return VariableType(r, a, 32, false);
}

// Sorted distinct addresses in [0, Top]: the fixed sub-ranges, each variable MTRR's start and
// end, and Extra. Returns the count (at most Capacity).
inline UINT32 Boundaries(const RAW_MTRRS &r, UINT64 Top, const UINT64 *Extra, UINT32 ExtraCount, UINT64 *Out,
                         UINT32 Capacity) {
  UINT32 n = 0;
  auto add = [&](UINT64 a) {
    if (a > Top || n == Capacity) return;
    UINT32 i = n;
    while (i > 0 && Out[i - 1] > a) --i;
    if (i > 0 && Out[i - 1] == a) return;
    for (UINT32 j = n; j > i; --j) Out[j] = Out[j - 1];
    Out[i] = a;
    ++n;
  };
  for (UINT64 a = 0; a < 0x80000; a += 0x10000) add(a);
  for (UINT64 a = 0x80000; a < 0xC0000; a += 0x4000) add(a);
  for (UINT64 a = 0xC0000; a <= 0x100000; a += 0x1000) add(a);
  for (UINT32 k = 0; k < r.Vcnt; ++k) {
    if ((r.Mask[k] & 0x800) == 0) continue;
    const UINT64 select = r.Mask[k] & r.AddressMask;
    const UINT64 start = r.Base[k] & select;
    add(start);
    add(start + ((~select & r.AddressMask) + 0x1000));
  }
  for (UINT32 k = 0; k < ExtraCount; ++k) add(Extra[k]);
  add(Top);
  return n;
}

// An expected map: Start[i] has Type[i] up to Start[i + 1]; the last entry ends at Top.
struct TYPE_MAP {
  static constexpr UINT32 Capacity = 1024;
  UINT64 Start[Capacity];
  int Type[Capacity];
  UINT32 Count;
  UINT64 Top;

  int At(UINT64 a) const {
    UINT32 i = 0;
    while (i + 1 < Count && Start[i + 1] <= a) ++i;
    return Type[i];
  }
  // False when the map is full.
  bool Assign(UINT64 Base, UINT64 End, int T) {
    const int after = End < Top ? At(End) : T;
    static UINT64 start[Capacity]; // the testbed runs one thread
    static int type[Capacity];
    UINT32 n = 0;
    auto push = [&](UINT64 s, int t) {
      if (n > 0 && type[n - 1] == t) return true;
      if (n == Capacity) return false;
      start[n] = s;
      type[n] = t;
      ++n;
      return true;
    };
    for (UINT32 i = 0; i < Count; ++i) {
      if (Start[i] >= Base) break;
      if (!push(Start[i], Type[i])) return false;
    }
    if (!push(Base, T)) return false;
    if (End < Top && !push(End, after)) return false;
    for (UINT32 i = 0; i < Count; ++i) {
      if (Start[i] > End && !push(Start[i], Type[i])) return false;
    }
    for (UINT32 i = 0; i < n; ++i) {
      Start[i] = start[i];
      Type[i] = type[i];
    }
    Count = n;
    return true;
  }
};

}  // namespace tb::mtrr
