#include "support/apic_ipi.h"

#include "platform/cpu.h"
#include "platform/msr_index.h"
#include "support/guest_msr.h"
#include "support/local_apic.h"
#include "support/processor_vendor.h"
#include "support/timestamp_timer.h"

IPI_SENDER IpiSender;

namespace {

constexpr UINT64 InitToStartupMicroseconds = 0;
constexpr UINT64 BetweenStartupMicroseconds = 200;

void WaitIpiDelivered(UINT64 Base) {
  while ((ReadMmio32(Base + LapicIcrLowRegister) & IcrDeliveryPending) != 0) SpinPause();
}

// The INIT-SIPI-SIPI sequence of the SDM (vol. 3A, 9.4.4.1). AMD processors take the first
// start-up IPI, and a second one could restart an AP that is already running.
void Wake(IPI_SHORTHAND Shorthand, UINT32 Destination, UINT64 StartupAddress) {
  const UINT32 startup = IcrLow(IPI_DELIVERY_MODE::Startup, Shorthand, StartupVector(StartupAddress));
  LapicPostIpi(IcrLow(IPI_DELIVERY_MODE::Init, Shorthand), Destination);
  StallMicroseconds(InitToStartupMicroseconds);
  LapicPostIpi(startup, Destination);
  if (IpiSenderIsAmd()) return;
  StallMicroseconds(BetweenStartupMicroseconds);
  LapicPostIpi(startup, Destination);
}

} // namespace

void LapicLearnIpiSender() {
  // The mode and window only: an IPI needs no ID of its sender.
  IpiSender.Facts = {};
  IpiSender.Facts.TrustDomain = IsTrustDomainGuest();
  IpiSender.Facts.BaseMsrPresent = ApicBaseMsrPresent();
  IpiSender.Facts.Mode = LapicMode();
  IpiSender.Facts.Base = LapicBase();
  IpiSender.Amd = VendorIsAuthenticAmd();
  IpiSender.Known = TRUE;
}

void LapicForgetIpiSender() { IpiSender = {}; }

bool IpiSenderIsAmd() {
  if (!IpiSender.Known) LapicLearnIpiSender();
  return IpiSender.Amd;
}

bool LapicPostIpi(UINT32 IcrLowValue, UINT32 Destination) {
  if (!IpiSender.Known) LapicLearnIpiSender();
  if (IpiSender.Facts.Mode == LapicModeX2apic) {
    // Always a direct WRMSR: a trust-domain guest reaches the ICR itself.
    WriteMsr(IA32_X2APIC_ICR, (static_cast<UINT64>(Destination) << 32) | IcrLowValue);
    return true;
  }
  // The xAPIC destination field has 8 bits: a larger ID would name another processor (256
  // becomes 0). Only a shorthand reaches such a processor in this mode.
  if ((IcrLowValue & IcrShorthandMask) == 0 && Destination > XapicDestinationLimit) return false;
  const bool interruptsWereOn = (ReadRflags() & RFLAGS_IF) != 0;
  MaskInterrupts();
  // An interrupt handler on this processor could send its own IPI between the ICR writes.
  const UINT64 base = IpiSender.Facts.Base;
  const UINT32 savedHigh = ReadMmio32(base + LapicIcrHighRegister);
  WaitIpiDelivered(base);
  WriteMmio32(base + LapicIcrHighRegister, Destination << LapicXapicIdShift);
  WriteMmio32(base + LapicIcrLowRegister, IcrLowValue); // sends
  WaitIpiDelivered(base);
  WriteMmio32(base + LapicIcrHighRegister, savedHigh);
  if (interruptsWereOn) {
    UnmaskInterrupts();
  } else {
    MaskInterrupts();
  }
  return true;
}

void LapicWakeOne(UINT32 Destination, UINT64 StartupAddress) { Wake(IPI_SHORTHAND::None, Destination, StartupAddress); }

void LapicWakeAllOthers(UINT64 StartupAddress) { Wake(IPI_SHORTHAND::AllExcludingSelf, 0, StartupAddress); }
