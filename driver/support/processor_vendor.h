// Processor vendor tests, asked of the calling processor on every call.
#pragma once

#include "support/cpuid_source.h"

// CPUID leaf 0 vendor string is "AuthenticAMD".
bool VendorIsAuthenticAmd();
bool VendorIsAuthenticAmd(const CPUID_SOURCE &Cpuid);

// CPUID leaf 0 vendor string is "GenuineIntel".
bool VendorIsGenuineIntel(const CPUID_SOURCE &Cpuid);
