/*
 * Reads and writes local APIC registers by xAPIC offset, turning it into an MSR number or a memory
 * address according to the mode in IA32_APIC_BASE. One set of functions asks the processor for
 * mode and base at each access; the With set takes them from a LAPIC_FACTS, which LapicLearnFacts
 * must have filled on the same processor. The virtual-wire and LINT routines are read-modify-write
 * steps on top of the With set.
 */
#include "support/local_apic.h"

#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"
#include "support/guest_msr.h"

namespace {

// xAPIC registers lie 16 bytes apart, their MSRs one apart: offset 0xF0 gives 0xF0 / 16 = 0xF, so
// MSR 0x80F.
UINT32 X2apicMsr(UINT32 Offset) { return X2APIC_MSR_FIRST + Offset / 16; }

LAPIC_MODE ModeOfBase(UINT64 ApicBase) {
  return (ApicBase & IA32_APIC_BASE_EXTD) != 0 ? LapicModeX2apic : LapicModeXapic;
}

// Set is ORed in after the mask, so a field being replaced must be cleared in Keep or its old bits
// remain.
void UpdateRegister(const LAPIC_FACTS *Facts, UINT32 Offset, UINT32 Keep, UINT32 Set) {
  LapicWriteWith(Facts, Offset, (LapicReadWith(Facts, Offset) & Keep) | Set);
}

// The initial APIC ID as CPUID reports it (leaf 0xB when it reports levels, else leaf 1).
UINT32 InitialIdFromCpuid() {
  UINT32 maxBasic = 0;
  QueryCpuid(CPUID_VENDOR_AND_MAX_LEAF, &maxBasic, nullptr, nullptr, nullptr);
  if (maxBasic >= CPUID_TOPOLOGY) {
    UINT32 ebx = 0, edx = 0;
    QueryCpuidSub(CPUID_TOPOLOGY, 0, nullptr, &ebx, nullptr, &edx);
    // A zero count in EBX bits 15:0 means the leaf describes no level; its EDX is then ignored and
    // leaf 1 decides.
    if ((ebx & 0xFFFF) != 0) return edx;
  }
  UINT32 ebx = 0;
  QueryCpuid(CPUID_VERSION_INFO, nullptr, &ebx, nullptr, nullptr);
  return ebx >> 24;
}

} // namespace

bool ApicBaseMsrPresent() {
  UINT32 eax = 0;
  QueryCpuid(CPUID_VERSION_INFO, &eax, nullptr, nullptr, nullptr);
  const UINT32 family = (eax >> 8) & 0xF; // the extended family does not matter here
  return family != 4 && family != 5;
}

UINT64 LapicBase() {
  if (!ApicBaseMsrPresent()) return LapicDefaultBase;
  return GuestAwareReadMsr(IA32_APIC_BASE) & IA32_APIC_BASE_ADDRESS_MASK;
}

LAPIC_MODE LapicMode() {
  if (!ApicBaseMsrPresent()) return LapicModeXapic;
  return ModeOfBase(GuestAwareReadMsr(IA32_APIC_BASE));
}

UINT32 LapicRead(UINT32 Offset) {
  if (LapicMode() == LapicModeX2apic) return static_cast<UINT32>(GuestAwareReadMsr(X2apicMsr(Offset)));
  return ReadMmio32(LapicBase() + Offset);
}

void LapicWrite(UINT32 Offset, UINT32 Value) {
  if (LapicMode() == LapicModeX2apic) {
    GuestAwareWriteMsr(X2apicMsr(Offset), Value);
    return;
  }
  WriteMmio32(LapicBase() + Offset, Value);
}

UINT32 LapicGetId() {
  const UINT32 id = LapicRead(LapicIdRegister);
  // Returning here keeps this and LapicInitialId from calling each other without end: that one
  // calls back only in x2APIC mode.
  if (LapicMode() == LapicModeX2apic) return id;
  const UINT32 initial = LapicInitialId();
  return initial < 256 ? id >> LapicXapicIdShift : initial;
}

UINT32 LapicInitialId() {
  if (LapicMode() == LapicModeX2apic) return LapicGetId();
  return InitialIdFromCpuid();
}

UINT32 LapicReadWith(const LAPIC_FACTS *Facts, UINT32 Offset) {
  if (Facts == nullptr) return LapicRead(Offset);
  if (Facts->Mode == LapicModeX2apic)
    return static_cast<UINT32>(GuestAwareReadMsrAs(Facts->TrustDomain, X2apicMsr(Offset)));
  return ReadMmio32(Facts->Base + Offset);
}

void LapicWriteWith(const LAPIC_FACTS *Facts, UINT32 Offset, UINT32 Value) {
  if (Facts == nullptr) {
    LapicWrite(Offset, Value);
    return;
  }
  if (Facts->Mode == LapicModeX2apic) {
    GuestAwareWriteMsrAs(Facts->TrustDomain, X2apicMsr(Offset), Value);
    return;
  }
  WriteMmio32(Facts->Base + Offset, Value);
}

namespace {

// IA32_APIC_BASE, or what it would hold without that MSR: the default base, xAPIC mode.
UINT64 ApicBaseWith(const LAPIC_FACTS &Facts) {
  if (!Facts.BaseMsrPresent) return LapicDefaultBase;
  return GuestAwareReadMsrAs(Facts.TrustDomain, IA32_APIC_BASE);
}

} // namespace

void LapicLearnFacts(LAPIC_FACTS *Facts) {
  // The order matters: ApicBaseWith needs the first two facts, and LapicReadWith below needs Mode
  // and Base as well.
  Facts->TrustDomain = IsTrustDomainGuest();
  Facts->BaseMsrPresent = ApicBaseMsrPresent();
  const UINT64 base = ApicBaseWith(*Facts);
  Facts->Mode = ModeOfBase(base);
  Facts->Base = base & IA32_APIC_BASE_ADDRESS_MASK;
  // LapicGetId and LapicInitialId, with what is known by now.
  if (Facts->Mode == LapicModeX2apic) {
    Facts->LiveId = LapicReadWith(Facts, LapicIdRegister);
    Facts->InitialId = Facts->LiveId;
    return;
  }
  Facts->InitialId = InitialIdFromCpuid();
  Facts->LiveId =
      Facts->InitialId < 256 ? LapicReadWith(Facts, LapicIdRegister) >> LapicXapicIdShift : Facts->InitialId;
}

LAPIC_MODE LapicIdsAfterForeignCode(const LAPIC_FACTS &Facts, UINT32 *LiveId, UINT32 *InitialId) {
  // Read afresh so that a changed mode is noticed and, in xAPIC mode, the ID comes from the
  // window's present address, not Facts.Base.
  const UINT64 base = ApicBaseWith(Facts);
  const LAPIC_MODE mode = ModeOfBase(base);
  if (mode != Facts.Mode) {
    *LiveId = LapicGetId();
    *InitialId = LapicInitialId();
    return mode;
  }
  *InitialId = Facts.InitialId;
  if (mode == LapicModeX2apic || Facts.InitialId >= 256) {
    *LiveId = Facts.LiveId;
    return mode;
  }
  *LiveId = ReadMmio32((base & IA32_APIC_BASE_ADDRESS_MASK) + LapicIdRegister) >> LapicXapicIdShift;
  return mode;
}

void LapicEnterX2apic() {
  // LapicMode also answers xAPIC where the MSR does not exist, so the mode test alone would let
  // such a processor reach the MSR access below.
  if (!ApicBaseMsrPresent() || LapicMode() != LapicModeXapic) return;
  GuestAwareWriteMsr(IA32_APIC_BASE, GuestAwareReadMsr(IA32_APIC_BASE) | IA32_APIC_BASE_EXTD);
}

// The spurious register goes first because a software-disabled APIC holds its LVT mask bits set;
// bit 8 of 0x10F enables it. For example, 0xFF & 0xFFFFFF0F = 0x0F, then | 0x10F = 0x10F. LINT0
// needs no clearing of the delivery mode, since ExtINT sets all three of its bits; NMI does not,
// so LINT1 clears them.
void LapicSetVirtualWire(const LAPIC_FACTS *Facts) {
  // Spurious vector 0x0F keeps bits 3:0 at 1, which P6 and Pentium processors hard-wire; the
  // other bits of the register (focus checking, EOI broadcast) are kept.
  UpdateRegister(Facts, LapicSpuriousVectorRegister, 0xFFFFFF0F, 0x10F);
  // LINT0 from the 8259: ExtINT, active high, edge, unmasked.
  UpdateRegister(Facts, LapicLvtLint0Register, ~(LapicLvtPolarityLow | LapicLvtLevelTriggered | LapicLvtMasked),
                 LapicLvtDeliveryExtInt);
  // LINT1 is the NMI line: NMI, active high, edge, unmasked; the delivery mode is replaced.
  UpdateRegister(Facts, LapicLvtLint1Register,
                 ~(LapicLvtDeliveryModeMask | LapicLvtPolarityLow | LapicLvtLevelTriggered | LapicLvtMasked),
                 LapicLvtDeliveryNmi);
}

void LapicMaskLint(const LAPIC_FACTS *Facts) {
  // Keeping all bits leaves vector and delivery mode intact, so only the mask bit changes.
  UpdateRegister(Facts, LapicLvtLint0Register, ~0U, LapicLvtMasked);
  UpdateRegister(Facts, LapicLvtLint1Register, ~0U, LapicLvtMasked);
}
