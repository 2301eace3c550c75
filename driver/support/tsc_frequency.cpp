#include "support/tsc_frequency.h"

#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/msr_index.h"
#include "support/pit_calibration.h"
#include "support/processor_vendor.h"

namespace {

constexpr UINT64 Mhz = 1000000;

// The TSC counts at the P0 frequency whatever P-state the core is in (a core found in P2 still
// counts at P0's rate), so P0's definition gives it, not the current one's.
UINT64 PstateFrequencyOfP0() {
  UINT32 signature = 0;
  QueryCpuid(CPUID_EXTENDED_CPU_SIG, &signature, nullptr, nullptr, nullptr);
  return AmdPstateFrequency(ReadMsr(AMD_PSTATE_DEF0), Family1AhOrLater(signature));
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

UINT64 NominalCrystalNear(UINT64 BaseHz, UINT32 RatioEax, UINT32 RatioEbx) {
  if (RatioEax == 0 || RatioEbx == 0) return 0;
  // The crystals of processors that state a ratio without one: 24 MHz (client cores), 25 MHz
  // (server cores), 19.2 MHz (Atom cores), 38.4 MHz (later client cores).
  static constexpr UINT64 Nominal[] = {24000000, 25000000, 19200000, 38400000};
  // Base × EAX / EBX within 1 % of the crystal: |base × EAX - crystal × EBX| × 100 <= crystal × EBX.
  for (const UINT64 crystal : Nominal) {
    const unsigned __int128 derived = static_cast<unsigned __int128>(BaseHz) * RatioEax;
    const unsigned __int128 nominal = static_cast<unsigned __int128>(crystal) * RatioEbx;
    const unsigned __int128 distance = derived > nominal ? derived - nominal : nominal - derived;
    if (distance * 100 <= nominal) return crystal;
  }
  return 0;
}

UINT64 BaseFrequency(const CPUID_REGISTERS &Leaf16) { return static_cast<UINT64>(Leaf16.Eax & 0xFFFF) * Mhz; }

bool HasHardwarePstates(const CPUID_SOURCE &Cpuid) {
  if (!VendorIsAuthenticAmd(Cpuid)) return false;
  if (Cpuid(CPUID_EXTENDED_FUNCTION).Eax < CPUID_POWER_MANAGEMENT) return false;
  return (Cpuid(CPUID_POWER_MANAGEMENT).Edx & CPUID_80000007_EDX_HWPSTATE) != 0;
}

UINT64 HypervisorTscFrequency(const CPUID_SOURCE &Cpuid) {
  if ((Cpuid(CPUID_VERSION_INFO).Ecx & CPUID_1_ECX_HYPERVISOR) == 0) return 0;
  const UINT32 highest = Cpuid(CpuidHypervisorBase).Eax;
  // Below the base the answer is a basic leaf's: no hypervisor leaves at all.
  if (highest < CpuidHypervisorTiming || highest > CpuidHypervisorBase + 0xFFFF) return 0;
  const UINT64 hz = static_cast<UINT64>(Cpuid(CpuidHypervisorTiming).Eax) * 1000;
  return hz >= PlausibleTscMinHz && hz <= PlausibleTscMaxHz ? hz : 0;
}

namespace {

// A stated frequency of a given resolution, as a bound in ppm (rounded up).
TSC_FREQUENCY Stated(UINT64 Hz, UINT32 Source, UINT64 ResolutionHz) {
  const UINT64 ppm = ResolutionHz == 0 ? 0 : (ResolutionHz * Mhz + Hz - 1) / Hz;
  return TSC_FREQUENCY{Hz, Source, static_cast<UINT32>(ppm), {}};
}

} // namespace

TSC_FREQUENCY StatedTscFrequency(const CPUID_SOURCE &Cpuid) {
  const UINT32 maxBasic = Cpuid(CPUID_VENDOR_AND_MAX_LEAF).Eax;
  const CPUID_REGISTERS leaf15 = maxBasic >= CPUID_TSC_CRYSTAL_RATIO ? Cpuid(CPUID_TSC_CRYSTAL_RATIO) : CPUID_REGISTERS{};
  const UINT64 base = maxBasic >= CPUID_FREQUENCY_INFO ? BaseFrequency(Cpuid(CPUID_FREQUENCY_INFO)) : 0;
  const UINT64 ratio = CrystalRatioFrequency(leaf15);
  // The quotient truncates: within 1 Hz.
  if (ratio != 0) return Stated(ratio, TscSourceCrystalRatio, 1);
  // A ratio without the crystal: the crystal is about base × EAX / EBX. Only where that is one
  // of the crystals processors are built with is the TSC that crystal × EBX / EAX (the base is
  // a rounded figure: 3400 MHz where the TSC runs at 24 MHz × 142 = 3408 MHz). Any other
  // product says the base is not the TSC's rate: neither is believed.
  const bool ratioWithoutCrystal = leaf15.Eax != 0 && leaf15.Ebx != 0 && base != 0;
  if (ratioWithoutCrystal) {
    const UINT64 crystal = NominalCrystalNear(base, leaf15.Eax, leaf15.Ebx);
    if (crystal != 0) return Stated(crystal * leaf15.Ebx / leaf15.Eax, TscSourceRatioAndBase, 1);
  }
  const UINT64 hypervisor = HypervisorTscFrequency(Cpuid);
  if (hypervisor != 0) return Stated(hypervisor, TscSourceHypervisor, 1000);
  if (base != 0 && !ratioWithoutCrystal) return Stated(base, TscSourceBaseFrequency, Mhz);
  return TSC_FREQUENCY{0, TscSourceNone, 0, {}};
}

TSC_FREQUENCY_RECORD TscFrequencyRecord = {TscFrequencyRecordSignature, 0, TscSourceNone, 0, 0, 0, 0, 0, 0, 0, 0};

EARLY_PIT_TIMING EarlyPit;

namespace {

bool OnlyThePitTells(const CPUID_SOURCE &Cpuid) {
  return !HasHardwarePstates(Cpuid) && StatedTscFrequency(Cpuid).Hz == 0;
}

// The PIT's answer: the early timing's where it gave one, else a calibration afresh.
PIT_CALIBRATION PitFrequency(UINT64 *PausedTicks) {
  *PausedTicks = 0;
  if (EarlyPit.Pending) {
    EarlyPit.Pending = false;
    *PausedTicks = ReadTsc() - EarlyPit.PausedTsc;
    const PIT_CALIBRATION early = FinishPitEdgeTiming(&EarlyPit.Timing);
    // Quick, or long where reads are slow (a hypervisor's exits): the longer method would only
    // start over. Nothing where channel 2 was used meanwhile.
    if (early.Hz != 0) return early;
  }
  return EarlyPit.EdgesFailed ? CalibrateTscWithPitOutput() : CalibrateTscFromPit();
}

} // namespace

void BeginTscFrequency() {
  if (EarlyPit.Pending) return;
  const UINT64 start = ReadTsc();
  if (!OnlyThePitTells(ProcessorCpuid())) return;
  if (!StartPitEdgeTiming(&EarlyPit.Timing)) {
    // Reads made and no two edges: a counter that does not step, which the edge timing need
    // not watch for milliseconds a second time.
    EarlyPit.EdgesFailed = EarlyPit.Timing.Reads != 0;
    return;
  }
  EarlyPit.StartTsc = start;
  EarlyPit.PausedTsc = ReadTsc();
  EarlyPit.Pending = true;
}

bool TscFrequencyPending() { return EarlyPit.Pending; }

UINT64 DetermineTscFrequency() {
  UINT64 start = ReadTsc();
  // Time spent before this call: the early timing's first part.
  const UINT64 earlier = EarlyPit.Pending ? EarlyPit.PausedTsc - EarlyPit.StartTsc : 0;
  if (EarlyPit.Pending) start = EarlyPit.StartTsc;
  const UINT64 callStart = ReadTsc();
  UINT64 pausedTicks = 0;
  const CPUID_SOURCE cpuid = ProcessorCpuid();
  TSC_FREQUENCY f{0, TscSourceNone, 0, {}};
  // The P-state MSRs raise #GP where hardware P-states are absent (Intel, KVM guests) and
  // read 0 under emulators, so they are asked only when CPUID promises them.
  if (HasHardwarePstates(cpuid)) {
    f = TSC_FREQUENCY{PstateFrequencyOfP0(), TscSourceAmdPstate, 0, {}};
  } else {
    f = StatedTscFrequency(cpuid);
    if (f.Hz == 0) {
      const PIT_CALIBRATION pit = PitFrequency(&pausedTicks);
      const UINT32 source = pit.Method == PitMethodQuick  ? TscSourcePitQuick
                            : pit.Method == PitMethodLong ? TscSourcePitLong
                                                          : TscSourcePitOutput;
      const UINT32 bound = pit.BoundPpm > ~UINT32{0} - PitReferenceTolerancePpm ? ~UINT32{0}
                                                                                  : pit.BoundPpm + PitReferenceTolerancePpm;
      if (pit.Hz != 0) f = TSC_FREQUENCY{pit.Hz, source, bound, pit};
    }
  }
  // Left pending only where the source changed under it: its counter is not needed any more.
  if (EarlyPit.Pending) {
    EarlyPit.Pending = false;
    FinishPitEdgeTiming(&EarlyPit.Timing);
  }
  if (f.Hz == 0) f.Source = TscSourceNone;
  // Field by field: the signature stays as the image was built with it.
  TscFrequencyRecord.Hz = f.Hz;
  TscFrequencyRecord.Source = f.Source;
  TscFrequencyRecord.BoundPpm = f.BoundPpm;
  TscFrequencyRecord.StartTsc = start;
  TscFrequencyRecord.DurationTicks = earlier + (ReadTsc() - callStart);
  TscFrequencyRecord.PausedTicks = pausedTicks;
  TscFrequencyRecord.PitReads = f.Pit.Reads;
  TscFrequencyRecord.PitSpanClocks = f.Pit.SpanClocks;
  TscFrequencyRecord.PitElapsedClocks = f.Pit.ElapsedClocks;
  TscFrequencyRecord.PitSegments = f.Pit.Segments;
  return f.Hz;
}
