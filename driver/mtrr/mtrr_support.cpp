/*
 * Gates MTRR use: IA32_MTRRCAP is read only after CPUID reports MTRRs, because reading an
 * unimplemented MSR faults.
 */
#include "mtrr/mtrr_support.h"

#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"

bool MtrrSupported() {
  UINT32 edx = 0;
  QueryCpuid(CPUID_VERSION_INFO, nullptr, nullptr, nullptr, &edx);
  if ((edx & CPUID_1_EDX_MTRR) == 0) return false;
  const UINT64 cap = ReadMsr(IA32_MTRRCAP);
  return (cap & IA32_MTRRCAP_VCNT_MASK) != 0 && (cap & IA32_MTRRCAP_FIX) != 0;
}
