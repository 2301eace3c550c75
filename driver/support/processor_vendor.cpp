/*
 * Compares the CPUID leaf 0 vendor text, read through the caller's source or the running
 * processor's, with a fixed name.
 */
#include "support/processor_vendor.h"

#include "platform/cpuid_bits.h"

bool VendorIsAuthenticAmd() { return VendorIsAuthenticAmd(ProcessorCpuid()); }

bool VendorIsAuthenticAmd(const CPUID_SOURCE &Cpuid) {
  return CpuidTextEquals(Cpuid(CPUID_VENDOR_AND_MAX_LEAF), "AuthenticAMD");
}

bool VendorIsGenuineIntel(const CPUID_SOURCE &Cpuid) {
  return CpuidTextEquals(Cpuid(CPUID_VENDOR_AND_MAX_LEAF), "GenuineIntel");
}
