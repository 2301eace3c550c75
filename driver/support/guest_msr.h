// MSR access that also works in an Intel TDX trust-domain guest, where most MSRs are emulated
// by the host VMM and must be asked for with TDG.VP.VMCALL instead of RDMSR/WRMSR.
#pragma once

#include "uefi/base.h"

// TDG.VP.VMCALL sub-functions (Intel GHCI, section 3: the exit reasons they stand for).
constexpr UINT64 TdVmcallHalt = 12;
constexpr UINT64 TdVmcallReadMsr = 31;
constexpr UINT64 TdVmcallWriteMsr = 32;

// True when the calling processor is a TDX guest ("GenuineIntel", hypervisor bit, leaf 0x21
// signature "IntelTDX    ") and Index is not one of the x2APIC registers the TDX module lets
// the guest reach directly (TPR, PPR, EOI, ISR and TMR and IRR 0x810-0x827). Asked afresh on
// every call.
bool MsrNeedsGuestCall(UINT32 Index);

// CPUID says "GenuineIntel", the hypervisor bit and leaf 0x21 "IntelTDX    ". A fact of the
// boot: a caller that keeps it may pass it to GuestAwareReadMsrAs.
bool IsTrustDomainGuest();

// RDMSR, or the read-MSR call to the VMM when MsrNeedsGuestCall. A failed call is followed by
// the halt call and reads 0.
UINT64 GuestAwareReadMsr(UINT32 Index);
// The same with the trust-domain fact given: no CPUID.
UINT64 GuestAwareReadMsrAs(bool TrustDomain, UINT32 Index);

// WRMSR, or the write-MSR call; a failed call is followed by the halt call. Returns Value.
UINT64 GuestAwareWriteMsr(UINT32 Index, UINT64 Value);
UINT64 GuestAwareWriteMsrAs(bool TrustDomain, UINT32 Index, UINT64 Value);
