/*
 * Programs and reads the local APIC timer by read-modify-write of its registers, so bits that a
 * call does not own keep their values. Two pure helpers translate between a divisor and the split
 * 3-bit divide code, and the query and set-up routines use them. Set-up and masking can go through
 * caller-supplied LAPIC_FACTS, while the other routines use the plain register access.
 */
#include "support/apic_timer.h"

#include "support/local_apic.h"

UINTN LapicDivisorFromCode(UINT32 DivideRegister) {
  // Moves bit 3 down to bit 2, over the reserved bit. Register value 0xB gives code 7 and divisor
  // 1; value 0 gives code 0 and divisor 2.
  const UINT32 code = ((DivideRegister >> 1) & 0x4) | (DivideRegister & 0x3);
  return UINTN{1} << ((code + 1) & 7);
}

UINT32 LapicDivideRegisterFor(UINTN Divisor, UINT32 Old) {
  // Divisor must not be 0, for which the builtin is undefined. For 128 the highest bit is 7, the
  // code 6 (binary 110), and the register bits 0xA.
  const UINT32 highestBit = 63 - static_cast<UINT32>(__builtin_clzll(Divisor));
  const UINT32 code = (highestBit - 1) & 7; // divisor 1 (bit 0) wraps to code 7
  return (Old & ~LapicDivideCodeMask) | ((code & 4) << 1) | (code & 3);
}

void LapicTimerQuery(UINTN *Divisor, BOOLEAN *Periodic, UINT8 *Vector) {
  if (Divisor != nullptr) *Divisor = LapicDivisorFromCode(LapicRead(LapicTimerDivideRegister));
  if (Periodic == nullptr && Vector == nullptr) return;
  const UINT32 lvt = LapicRead(LapicLvtTimerRegister);
  if (Periodic != nullptr) *Periodic = (lvt & LapicLvtTimerPeriodic) != 0 ? TRUE : FALSE;
  if (Vector != nullptr) *Vector = static_cast<UINT8>(lvt & LapicLvtVectorMask);
}

UINT32 LapicTimerCount() { return LapicRead(LapicTimerCurrentCountRegister); }

void LapicTimerSetup(UINTN Divisor, UINT32 InitialCount, BOOLEAN Periodic, UINT8 Vector, const LAPIC_FACTS *Facts) {
  // A software-disabled APIC keeps every LVT entry masked.
  const UINT32 svr = LapicReadWith(Facts, LapicSpuriousVectorRegister);
  // Comes before the LVT write, since the unmasked entry would not stick while the APIC is
  // software-disabled.
  if ((svr & LapicSvrSoftwareEnable) == 0) LapicWriteWith(Facts, LapicSpuriousVectorRegister, svr | LapicSvrSoftwareEnable);
  if (Divisor != 0) {
    LapicWriteWith(Facts, LapicTimerDivideRegister,
                   LapicDivideRegisterFor(Divisor, LapicReadWith(Facts, LapicTimerDivideRegister)));
  }
  UINT32 lvt =
      LapicReadWith(Facts, LapicLvtTimerRegister) & ~(LapicLvtTimerPeriodic | LapicLvtMasked | LapicLvtVectorMask);
  if (Periodic) lvt |= LapicLvtTimerPeriodic;
  LapicWriteWith(Facts, LapicLvtTimerRegister, lvt | Vector);
  // Last, so that the count starts with divisor, mode and vector already in place.
  LapicWriteWith(Facts, LapicTimerInitialCountRegister, InitialCount);
}

void LapicTimerMask(const LAPIC_FACTS *Facts) {
  LapicWriteWith(Facts, LapicLvtTimerRegister, LapicReadWith(Facts, LapicLvtTimerRegister) | LapicLvtMasked);
}

void LapicTimerUnmask() {
  LapicWrite(LapicLvtTimerRegister, LapicRead(LapicLvtTimerRegister) & ~LapicLvtMasked);
}

bool LapicTimerIsUnmasked() { return (LapicRead(LapicLvtTimerRegister) & LapicLvtMasked) == 0; }
