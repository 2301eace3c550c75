/*
 * Reads, decodes, encodes and writes the MTRRs of the processor it runs on. ReadAllMtrrs fills a
 * snapshot, which MtrrsMatchSnapshot compares with the live registers and WriteAllMtrrs programs;
 * all three bound the pairs by the running processor's own count. DecodeVariableMtrrs and
 * EncodeVariableMtrr translate between register pairs and base/length ranges, with masks that come
 * from ComputeAddressMasks.
 */
#include "mtrr/mtrr_registers.h"

#include "mtrr/mtrr_support.h"
#include "mtrr/mtrr_update.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"

ADDRESS_MASKS ComputeAddressMasks() {
  UINT32 maxExtended = 0;
  QueryCpuid(CPUID_EXTENDED_FUNCTION, &maxExtended, nullptr, nullptr, nullptr);
  UINT8 width = 36;
  if (maxExtended >= CPUID_CAPACITY_PARAMETERS) {
    UINT32 eax = 0;
    QueryCpuid(CPUID_CAPACITY_PARAMETERS, &eax, nullptr, nullptr, nullptr);
    width = static_cast<UINT8>(eax & 0xFF);
  }
  UINT32 maxBasic = 0;
  QueryCpuid(CPUID_VENDOR_AND_MAX_LEAF, &maxBasic, nullptr, nullptr, nullptr);
  // CPUID may answer a leaf above the maximum with unrelated data, so the TME bit means something
  // only after this check. The bit in turn guards the MSR read, which would fault on a processor
  // without that register.
  if (maxBasic >= CPUID_STRUCTURED_EXTENDED_FEATURES) {
    UINT32 ecx = 0;
    QueryCpuidSub(CPUID_STRUCTURED_EXTENDED_FEATURES, 0, nullptr, nullptr, &ecx, nullptr);
    if (ecx & CPUID_7_ECX_TME_EN) {
      const UINT64 tme = ReadMsr(IA32_TME_ACTIVATE);
      if (tme & IA32_TME_ACTIVATE_ENABLED) {
        // With TME active the top key-identifier bits of an address are not address bits.
        width = static_cast<UINT8>(width - ((tme >> IA32_TME_ACTIVATE_KEYID_BITS_SHIFT) &
                                            IA32_TME_ACTIVATE_KEYID_BITS_MASK));
      }
    }
  }
  // A width of 64 or more (only a broken CPUID gives one) would shift past the register.
  const UINT64 limit = width >= 64 ? ~0ULL : (1ULL << width) - 1;
  // A width of 39 gives 0x7FFFFFFFFF and 0x7FFFFFF000.
  return {limit, limit & ~0xFFFULL};
}

UINT32 VariableMtrrCount() {
  const UINT32 count = static_cast<UINT32>(ReadMsr(IA32_MTRRCAP) & IA32_MTRRCAP_VCNT_MASK);
  return count > VariableMtrrLimit ? VariableMtrrLimit : count;
}

void ReadVariableMtrrPairs(UINT32 Count, VARIABLE_MTRR_PAIR *Pairs) {
  for (UINT32 n = 0; n < Count; ++n) {
    // Base and mask registers alternate in the MSR index space, hence the step of 2 per pair.
    Pairs[n].PhysBase = ReadMsr(IA32_MTRR_PHYSBASE0 + 2 * n);
    Pairs[n].PhysMask = ReadMsr(IA32_MTRR_PHYSMASK0 + 2 * n);
  }
}

void DecodeVariableMtrrs(const VARIABLE_MTRR_PAIR *Pairs, UINT32 Count, UINT64 PhysicalLimitMask,
                         UINT64 PhysicalPageMask, CACHE_RANGE *Ranges) {
  for (UINT32 n = 0; n < VariableMtrrLimit; ++n) Ranges[n] = CACHE_RANGE{};
  for (UINT32 n = 0; n < Count && n < VariableMtrrLimit; ++n) {
    if ((Pairs[n].PhysMask & IA32_MTRR_PHYSMASK_VALID) == 0) continue;
    Ranges[n].Base = Pairs[n].PhysBase & PhysicalPageMask;
    // The mask has ones where address bits must match, so its inverse within the physical width is
    // the length minus one. With 36 bits, page bits 0xFFFF00000 invert to 0xFFFFF, and adding 1
    // gives 0x100000 (1 MiB).
    Ranges[n].Length = (~(Pairs[n].PhysMask & PhysicalPageMask) & PhysicalLimitMask) + 1;
    Ranges[n].Type = static_cast<UINT32>(Pairs[n].PhysBase & 0xFF);
  }
}

VARIABLE_MTRR_PAIR EncodeVariableMtrr(const CACHE_RANGE &Range, UINT64 PhysicalPageMask) {
  if (Range.Length == 0) return {0, 0};
  // The inverse of the decoding: a length of 0x100000 at 36 bits gives mask bits 0xFFFF00000, plus
  // the valid flag. The page mask also drops bits above the physical width, which are reserved and
  // would fault when written.
  return {(Range.Base & PhysicalPageMask) | Range.Type,
          (~(Range.Length - 1) & PhysicalPageMask) | IA32_MTRR_PHYSMASK_VALID};
}

void ReadAllMtrrs(MTRR_SNAPSHOT *Snapshot) {
  if (!MtrrSupported()) return;
  for (UINT32 i = 0; i < FixedRangeCount; ++i) Snapshot->FixedValues[i] = ReadMsr(FixedRangeTable[i].Msr);
  ReadVariableMtrrPairs(VariableMtrrCount(), Snapshot->VariablePairs);
  Snapshot->DefTypeValue = ReadMsr(IA32_MTRR_DEF_TYPE);
}

bool MtrrsMatchSnapshot(const MTRR_SNAPSHOT *Snapshot) {
  if (!MtrrSupported()) return true;
  MTRR_SNAPSHOT now;
  ReadAllMtrrs(&now);
  for (UINT32 i = 0; i < FixedRangeCount; ++i) {
    if (now.FixedValues[i] != Snapshot->FixedValues[i]) return false;
  }
  // Only this processor's own pairs were read, and only those are written.
  const UINT32 count = VariableMtrrCount();
  for (UINT32 n = 0; n < count; ++n) {
    if (now.VariablePairs[n].PhysBase != Snapshot->VariablePairs[n].PhysBase ||
        now.VariablePairs[n].PhysMask != Snapshot->VariablePairs[n].PhysMask)
      return false;
  }
  // Compared whole, so a difference in the enable bits alone is a mismatch.
  return now.DefTypeValue == Snapshot->DefTypeValue;
}

VOID EFIAPI WriteAllMtrrs(VOID *Snapshot) {
  if (!MtrrSupported()) return;
  const MTRR_SNAPSHOT *snapshot = static_cast<const MTRR_SNAPSHOT *>(Snapshot);
  const UINT32 count = VariableMtrrCount();
  MTRR_UPDATE_STATE state;
  BeginMtrrUpdate(&state);
  for (UINT32 i = 0; i < FixedRangeCount; ++i) WriteMsr(FixedRangeTable[i].Msr, snapshot->FixedValues[i]);
  for (UINT32 n = 0; n < count; ++n) {
    WriteMsr(IA32_MTRR_PHYSBASE0 + 2 * n, snapshot->VariablePairs[n].PhysBase);
    WriteMsr(IA32_MTRR_PHYSMASK0 + 2 * n, snapshot->VariablePairs[n].PhysMask);
  }
  // As captured, enable bits included: a snapshot with MTRRs off leaves them off.
  WriteMsr(IA32_MTRR_DEF_TYPE, snapshot->DefTypeValue);
  // BeginMtrrUpdate cleared the E bit and this call does not restore it, so IA32_MTRR_DEF_TYPE has
  // to be written before it.
  EndMtrrUpdate(&state);
}
