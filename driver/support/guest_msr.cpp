/*
 * Sends each MSR access either to the processor's own RDMSR/WRMSR or, in a trust-domain guest, to
 * the host as a call. The plain read and write run the CPUID detection every time and hand the
 * answer to the As forms, which choose the route and handle a failed call. No state is kept, so
 * the As forms rely on the caller's answer.
 */
#include "support/guest_msr.h"

#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"
#include "support/processor_vendor.h"

bool IsTrustDomainGuest() {
  const CPUID_SOURCE cpuid = ProcessorCpuid();
  if (!VendorIsGenuineIntel(cpuid)) return false;
  if ((cpuid(CPUID_VERSION_INFO).Ecx & CPUID_1_ECX_HYPERVISOR) == 0) return false;
  // Intel processors answer a basic leaf above the maximum with data of the highest one, so the
  // range is checked before the signature.
  if (cpuid(CPUID_VENDOR_AND_MAX_LEAF).Eax < CPUID_TRUST_DOMAIN) return false;
  return CpuidTextEquals(cpuid(CPUID_TRUST_DOMAIN, 0), "IntelTDX    ");
}

namespace {

// The x2APIC registers the TDX module virtualizes for the guest itself.
bool GuestReachesDirectly(UINT32 Index) {
  return Index == IA32_X2APIC_TPR || Index == IA32_X2APIC_PPR || Index == IA32_X2APIC_EOI ||
         (Index >= IA32_X2APIC_ISR0 && Index <= IA32_X2APIC_IRR7);
}

// A VMM that refuses an MSR access leaves the guest nothing sensible to continue with.
void HaltAfterFailedCall(UINT64 Status) {
  if (Status != 0) TrustDomainCall(TdVmcallHalt, 0, 0, 0, 0, nullptr);
}

} // namespace

bool MsrNeedsGuestCall(UINT32 Index) { return IsTrustDomainGuest() && !GuestReachesDirectly(Index); }

UINT64 GuestAwareReadMsr(UINT32 Index) { return GuestAwareReadMsrAs(IsTrustDomainGuest(), Index); }

UINT64 GuestAwareReadMsrAs(bool TrustDomain, UINT32 Index) {
  if (!TrustDomain || GuestReachesDirectly(Index)) return ReadMsr(Index);
  UINT64 value = 0;
  const UINT64 status = TrustDomainCall(TdVmcallReadMsr, Index, 0, 0, 0, &value);
  HaltAfterFailedCall(status);
  // Reached after a failure only if the halt call returns; the result is then 0, whatever value
  // holds.
  return status == 0 ? value : 0;
}

UINT64 GuestAwareWriteMsr(UINT32 Index, UINT64 Value) { return GuestAwareWriteMsrAs(IsTrustDomainGuest(), Index, Value); }

UINT64 GuestAwareWriteMsrAs(bool TrustDomain, UINT32 Index, UINT64 Value) {
  if (!TrustDomain || GuestReachesDirectly(Index)) {
    WriteMsr(Index, Value);
    return Value;
  }
  HaltAfterFailedCall(TrustDomainCall(TdVmcallWriteMsr, Index, Value, 0, 0, nullptr));
  return Value;
}
