// An Intel TDX trust-domain guest: CPUID that identifies one ("GenuineIntel", hypervisor bit,
// leaf 0x21 "IntelTDX    ") and a host VMM answering TDG.VP.VMCALL. The VMM emulates the
// read-MSR (31) and write-MSR (32) calls on the processor's own MSR file, so device models
// hooked there (the local APIC) see them, and counts halt calls (12). Every call is recorded
// in Processor::tdCalls by the TDCALL primitive.
#pragma once

#include <cstdint>
#include <set>

#include "sim/processor.h"

namespace sim {

class TrustDomainVmm {
public:
  static constexpr uint64_t Halt = 12, ReadMsr = 31, WriteMsr = 32;
  static constexpr uint64_t InvalidOperand = 0x8000000000000000ull; // TDG.VP.VMCALL_INVALID_OPERAND

  // Makes `cpu` a trust-domain guest (raising its maximum basic leaf to 0x21 if lower) and
  // installs the VMM as its TDCALL responder. The processor must outlive the VMM, which
  // removes the responder again.
  explicit TrustDomainVmm(Processor &cpu);
  ~TrustDomainVmm();
  TrustDomainVmm(const TrustDomainVmm &) = delete;
  TrustDomainVmm &operator=(const TrustDomainVmm &) = delete;

  // MSR calls on this index fail with InvalidOperand in R10 (the MSR is left alone).
  void FailMsr(uint32_t index) { failing_.insert(index); }
  uint64_t HaltCalls() const { return haltCalls_; }

private:
  Processor &cpu_;
  std::set<uint32_t> failing_;
  uint64_t haltCalls_ = 0;
};

// CPUID of a trust-domain guest without the VMM (e.g. to check that CPUID alone decides).
void SetTrustDomainCpuid(Processor &cpu);

} // namespace sim
