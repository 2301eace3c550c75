/*
 * Makes a processor's CPUID describe a TDX guest and answers its TDCALLs through a lambda that
 * runs MSR calls on that processor's MSR file, after checking the index against the set of indexes
 * told to fail.
 */
#include "sim/devices/trust_domain.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint32_t HypervisorPresent = 1u << 31;
constexpr uint32_t TrustDomainLeaf = 0x21;
} // namespace

void SetTrustDomainCpuid(Processor &cpu) {
  CpuidTable &t = cpu.cpuid;
  const uint32_t maxBasic = t.Query(0).eax;
  // The maximum leaf is raised if needed but not lowered: 0x16 becomes 0x21, 0x24 stays.
  t.SetVendor("GenuineIntel", maxBasic < TrustDomainLeaf ? TrustDomainLeaf : maxBasic);
  t.Edit(1).ecx |= HypervisorPresent;
  const char signature[12] = {'I', 'n', 't', 'e', 'l', 'T', 'D', 'X', ' ', ' ', ' ', ' '};
  CpuidRegs r;
  // The registers are filled in the order EBX, EDX, ECX, giving "Inte", "lTDX" and four spaces.
  std::memcpy(&r.ebx, signature, 4);
  std::memcpy(&r.edx, signature + 4, 4);
  std::memcpy(&r.ecx, signature + 8, 4);
  t.SetSub(TrustDomainLeaf, 0, r);
}

TrustDomainVmm::TrustDomainVmm(Processor &cpu) : cpu_(cpu) {
  SetTrustDomainCpuid(cpu);
  // The lambda captures this, so the destructor has to remove it.
  cpu.tdCallResponder = [this](const TdCallRecord &call) -> TdCallResult {
    TdCallResult result;
    switch (call.subFunction) {
    case Halt:
      ++haltCalls_;
      break;
    case ReadMsr:
    case WriteMsr: {
      const uint32_t index = static_cast<uint32_t>(call.arg1);
      if (failing_.count(index) != 0) {
        result.vmmStatus = InvalidOperand;
        break;
      }
      if (call.subFunction == ReadMsr) {
        result.output = cpu_.msr.Read(cpu_, index);
      } else {
        cpu_.msr.Write(cpu_, index, call.arg2);
      }
      break;
    }
    default:
      result.vmmStatus = InvalidOperand;
      break;
    }
    return result;
  };
}

TrustDomainVmm::~TrustDomainVmm() { cpu_.tdCallResponder = nullptr; }

} // namespace sim
