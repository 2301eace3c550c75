// Check-ins: what an AP records of itself when it is first counted, and the BSP's wait for the
// APs to check in.
#include "mp/check_in.h"

#include "mp/ap_state.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"
#include "support/local_apic.h"
#include "support/processor_vendor.h"
#include "support/timestamp_timer.h"

namespace {

// Ticks per microsecond assumed when the TSC frequency cannot be determined: the fastest
// counter in use, so the wait lasts at least as long as asked.
constexpr UINT64 UnknownFrequencyTicksPerUs = 4000;

} // namespace

void RecordProcessor(MP_CONTROL_BLOCK *Control, UINT64 ProcessorNumber, UINT32 SelfTestWord, UINT64 StackTop) {
  PROCESSOR_ENTRY &entry = Control->ProcessorTable[ProcessorNumber];
  entry.CpuidApicId = LapicInitialId();
  entry.LiveApicId = LapicGetId();
  entry.SelfTestWord = SelfTestWord;
  entry.StackTop = StackTop;
  *reinterpret_cast<UINT64 *>(StackTop - 8) = reinterpret_cast<UINT64>(Control);
  AP_RECORD &record = Control->ApRecords[ProcessorNumber];
  record.Pending = FALSE;
  record.Healthy = SelfTestWord == 0;
  if (!VendorIsAuthenticAmd()) {
    record.PlatformBits =
        static_cast<UINT8>((ReadMsr(IA32_PLATFORM_ID) >> IA32_PLATFORM_ID_SHIFT) & IA32_PLATFORM_ID_MASK);
  }
  UINT32 signature = 0;
  QueryCpuid(CPUID_VERSION_INFO, &signature, nullptr, nullptr, nullptr);
  record.Signature = signature;
  record.StateLock = MpLockReleased;
  SetApStateLocked(&record, AP_IDLE);
}

UINT32 WaitForCheckInsSince(MP_CONTROL_BLOCK *Control, UINT64 Microseconds, UINT64 StartTsc) {
  Control->ElapsedTicks = 0;
  UINT64 unused = 0;
  const UINT64 stepLimit = TicksForTimeout(CheckInStepLimitUs, &unused);
  Control->BudgetTicks = TicksForTimeout(Microseconds, &Control->LastTsc);
  Control->LastTsc = StartTsc;
  // A budget of 0 never expires; with an unknown frequency the count would never end.
  if (Control->BudgetTicks == 0 && Microseconds != 0) Control->BudgetTicks = Microseconds * UnknownFrequencyTicksPerUs;
  const UINT32 slotsForAps = Control->SlotCount - 1;
  const UINT32 expected = Control->ExpectedProcessors;
  for (;;) {
    const UINT32 checkIns = Control->CheckIns;
    if (checkIns >= slotsForAps) break;
    if (expected != 0 && checkIns + 1 >= expected) break;
    // The window is the time the BSP watched for check-ins: a hold-up of the BSP (an SMI, a
    // host that ran other vCPUs, the first start-up of the APs under an emulator) counts as one
    // step, since the APs were most likely held up with it.
    if (WatchedTimeElapsed(&Control->LastTsc, &Control->ElapsedTicks, Control->BudgetTicks, stepLimit)) break;
    SpinPause();
  }
  return Control->CheckIns;
}
