// The MTRR register model: memory types, the fixed-range layout below 1 MiB, the variable
// pairs and their encoding, and the complete MTRR image of one processor (Intel SDM vol. 3A,
// section 12.11). Every operation reads the registers afresh; nothing is cached.
#pragma once

#include "uefi/uefi.h"

// The architectural memory-type codes of a fixed-range byte, IA32_MTRR_PHYSBASEn bits 7:0 and
// IA32_MTRR_DEF_TYPE bits 7:0. Codes 2, 3 and 7 are reserved.
enum CACHE_TYPE : UINT8 {
  UC = 0,
  WC = 1,
  WT = 4,
  WP = 5,
  WB = 6,
};
// Not a memory type: "no MTRR has given a type yet".
constexpr UINT8 CacheTypeNone = 7;

// One naturally aligned or arbitrary range of one type: the unit of the range map and of the
// planned MTRR list.
struct CACHE_RANGE {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};
static_assert(sizeof(CACHE_RANGE) == 24);
static_assert(offsetof(CACHE_RANGE, Length) == 8);
static_assert(offsetof(CACHE_RANGE, Type) == 16);

// One fixed-range MTRR: eight sub-ranges of UnitSize bytes from Base, byte k for the k-th.
struct FIXED_RANGE_ENTRY {
  UINT32 Msr;
  UINT32 Base;
  UINT32 UnitSize;
};

constexpr UINT32 FixedRangeCount = 11;
constexpr UINT64 FixedRangeLimit = 0x100000; // the fixed MTRRs cover [0, 1 MiB)

// In address order, which is also the order of reading, writing and searching them and of
// the values in MTRR_SNAPSHOT.
inline constexpr FIXED_RANGE_ENTRY FixedRangeTable[FixedRangeCount] = {
    {0x250, 0x00000, 0x10000}, // IA32_MTRR_FIX64K_00000
    {0x258, 0x80000, 0x4000},  // IA32_MTRR_FIX16K_80000
    {0x259, 0xA0000, 0x4000},  // IA32_MTRR_FIX16K_A0000
    {0x268, 0xC0000, 0x1000},  // IA32_MTRR_FIX4K_C0000
    {0x269, 0xC8000, 0x1000},  // IA32_MTRR_FIX4K_C8000
    {0x26A, 0xD0000, 0x1000},  // IA32_MTRR_FIX4K_D0000
    {0x26B, 0xD8000, 0x1000},  // IA32_MTRR_FIX4K_D8000
    {0x26C, 0xE0000, 0x1000},  // IA32_MTRR_FIX4K_E0000
    {0x26D, 0xE8000, 0x1000},  // IA32_MTRR_FIX4K_E8000
    {0x26E, 0xF0000, 0x1000},  // IA32_MTRR_FIX4K_F0000
    {0x26F, 0xF8000, 0x1000},  // IA32_MTRR_FIX4K_F8000
};

// The snapshot and the decode arrays hold this many pairs; a processor reporting more in
// IA32_MTRRCAP.VCNT is treated as having this many.
constexpr UINT32 VariableMtrrLimit = 32;

struct VARIABLE_MTRR_PAIR {
  UINT64 PhysBase;
  UINT64 PhysMask;
};
static_assert(sizeof(VARIABLE_MTRR_PAIR) == 16);

// The complete MTRR image of one processor. A plain value: filled on one processor, it may be
// written unchanged into another. Only the first VCNT pairs are read or written.
struct MTRR_SNAPSHOT {
  UINT64 FixedValues[FixedRangeCount];
  VARIABLE_MTRR_PAIR VariablePairs[VariableMtrrLimit];
  UINT64 DefTypeValue;
};
static_assert(offsetof(MTRR_SNAPSHOT, VariablePairs) == 88);
static_assert(offsetof(MTRR_SNAPSHOT, DefTypeValue) == 600);
static_assert(sizeof(MTRR_SNAPSHOT) == 608);

// 2^W - 1 for the physical-address width W, and the same without bits 11:0.
struct ADDRESS_MASKS {
  UINT64 PhysicalLimitMask;
  UINT64 PhysicalPageMask;
};

// The physical-address width from CPUID (36 bits without leaf 0x80000008), less the key
// identifier bits that active total memory encryption takes from the top.
ADDRESS_MASKS ComputeAddressMasks();

// IA32_MTRRCAP.VCNT, at most VariableMtrrLimit.
UINT32 VariableMtrrCount();

// Count pairs in index order, base register first, then mask register.
void ReadVariableMtrrPairs(UINT32 Count, VARIABLE_MTRR_PAIR *Pairs);

// Clears all VariableMtrrLimit entries of Ranges, then decodes each valid pair n into entry n;
// an invalid pair leaves its entry zero (Length 0: the slot holds no MTRR).
void DecodeVariableMtrrs(const VARIABLE_MTRR_PAIR *Pairs, UINT32 Count, UINT64 PhysicalLimitMask,
                         UINT64 PhysicalPageMask, CACHE_RANGE *Ranges);

// The pair for a naturally aligned power-of-two range; an empty range (Length 0) gives 0 and 0.
VARIABLE_MTRR_PAIR EncodeVariableMtrr(const CACHE_RANGE &Range, UINT64 PhysicalPageMask);

// Fixed MTRRs in table order, VCNT pairs, then IA32_MTRR_DEF_TYPE. Without MTRR support the
// snapshot is left as it was.
void ReadAllMtrrs(MTRR_SNAPSHOT *Snapshot);

// True when the running processor already holds every value WriteAllMtrrs would write from
// Snapshot (fixed MTRRs, its own VCNT pairs, IA32_MTRR_DEF_TYPE); true without MTRR support,
// where WriteAllMtrrs does nothing.
bool MtrrsMatchSnapshot(const MTRR_SNAPSHOT *Snapshot);

// Programs the running processor from an MTRR_SNAPSHOT inside the update bracket: fixed
// MTRRs, VCNT pairs, then IA32_MTRR_DEF_TYPE exactly as captured. Its one argument is the
// snapshot, so it runs directly as the EFI_AP_PROCEDURE that copies the BSP's MTRRs to an AP;
// many processors may run it at once on one snapshot that nobody writes meanwhile. Without
// MTRR support it does nothing.
VOID EFIAPI WriteAllMtrrs(VOID *Snapshot);

// The memory type in effect at Address on the running processor, by the processor's
// precedence. The caller has checked MtrrSupported.
UINT8 MtrrTypeAtAddress(UINT64 Address);

// True when every address of [Base, Base + Length) already has Type on the running processor
// (MTRRs disabled count as UC everywhere). Reads the registers, writes none. False for an
// empty range, one that wraps or one beyond the address width. The caller has checked
// MtrrSupported.
bool MtrrRangeHasType(UINT64 Base, UINT64 Length, UINT8 Type);
