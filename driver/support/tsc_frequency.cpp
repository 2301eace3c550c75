#include "support/tsc_frequency.h"

#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"
#include "support/pit_calibration.h"
#include "support/processor_vendor.h"

namespace {

constexpr UINT64 Mhz = 1000000;

UINT64 PstateFrequencyOfCurrentState() {
  UINT32 signature = 0;
  QueryCpuid(CPUID_EXTENDED_CPU_SIG, &signature, nullptr, nullptr, nullptr);
  const UINT64 current = ReadMsr(AMD_PSTATE_STAT) & AMD_PSTATE_STAT_CUR_MASK;
  const UINT64 definition = ReadMsr(AMD_PSTATE_DEF0 + static_cast<UINT32>(current));
  return AmdPstateFrequency(definition, Family1AhOrLater(signature));
}

} // namespace

bool Family1AhOrLater(UINT32 ExtendedSignatureEax) {
  const UINT32 baseFamily = (ExtendedSignatureEax >> 8) & 0xF;
  const UINT32 extendedFamily = (ExtendedSignatureEax >> 20) & 0xFF;
  return baseFamily == 0xF && extendedFamily >= 0x0B;
}

UINT64 AmdPstateFrequency(UINT64 PstateDefinition, bool Family1AhOrLater) {
  if (Family1AhOrLater) return (PstateDefinition & 0xFFF) * 5 * Mhz;
  const UINT64 fid = PstateDefinition & 0xFF;
  const UINT64 did = (PstateDefinition >> 8) & 0x3F;
  if (did == 0) return 0;
  if (did >= 8 && did <= 60) return (fid * 200 / did) * Mhz;
  return fid * 25 * Mhz;
}

UINT64 CrystalRatioFrequency(const CPUID_REGISTERS &Leaf15) {
  if (Leaf15.Eax == 0 || Leaf15.Ebx == 0 || Leaf15.Ecx == 0) return 0;
  // Both factors are below 2^32, so the product fits in 64 bits.
  return static_cast<UINT64>(Leaf15.Ecx) * Leaf15.Ebx / Leaf15.Eax;
}

UINT64 BaseFrequency(const CPUID_REGISTERS &Leaf16) { return static_cast<UINT64>(Leaf16.Eax & 0xFFFF) * Mhz; }

bool HasHardwarePstates(const CPUID_SOURCE &Cpuid) {
  if (!VendorIsAuthenticAmd(Cpuid)) return false;
  if (Cpuid(CPUID_EXTENDED_FUNCTION).Eax < CPUID_POWER_MANAGEMENT) return false;
  return (Cpuid(CPUID_POWER_MANAGEMENT).Edx & CPUID_80000007_EDX_HWPSTATE) != 0;
}

UINT64 DetermineTscFrequency() {
  const CPUID_SOURCE cpuid = ProcessorCpuid();
  // The P-state MSRs raise #GP where hardware P-states are absent (Intel, KVM guests) and
  // read 0 under emulators, so they are asked only when CPUID promises them.
  if (HasHardwarePstates(cpuid)) return PstateFrequencyOfCurrentState();

  const UINT32 maxBasic = cpuid(CPUID_VENDOR_AND_MAX_LEAF).Eax;
  if (maxBasic >= CPUID_TSC_CRYSTAL_RATIO) {
    const UINT64 f = CrystalRatioFrequency(cpuid(CPUID_TSC_CRYSTAL_RATIO));
    if (f != 0) return f;
  }
  if (maxBasic >= CPUID_FREQUENCY_INFO) {
    const UINT64 f = BaseFrequency(cpuid(CPUID_FREQUENCY_INFO));
    if (f != 0) return f;
  }
  return CalibrateTscWithPit();
}
