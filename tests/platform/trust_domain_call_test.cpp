// The trust-domain call's machine code (driver/platform/trust_domain_call.S), assembled for the
// host with a simulated host VMM in place of TDCALL that scrambles every register the mask
// 0xFFEC hands to it. The caller's registers and memory must come through intact, nothing of
// the driver's may reach the host, and the result follows the two statuses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/trust_domain_call.h"

namespace {

// Registers the Microsoft x64 convention keeps across a call, in the probe's order.
const char *const KeptNames[8] = {"RBX", "RBP", "RSI", "RDI", "R12", "R13", "R14", "R15"};
const char *const ScratchNames[6] = {"RCX", "RDX", "R8", "R9", "R10", "R11"};

struct TDCALL_PROBE {
  uint64_t SubFunction, Arg1, Arg2, Arg3, Arg4;
  uint64_t *Output;
  uint64_t Result;
  uint64_t Canary[8];
  uint64_t Kept[8];
  uint64_t Scratch[6];
};
static_assert(offsetof(TDCALL_PROBE, Result) == 48);
static_assert(offsetof(TDCALL_PROBE, Canary) == 56);
static_assert(offsetof(TDCALL_PROBE, Kept) == 120);
static_assert(offsetof(TDCALL_PROBE, Scratch) == 184);

// Registers as the stand-in host received them: RAX, RCX, RDX, RBX, RBP, RSI, RDI, R8..R15.
enum { Rax, Rcx, Rdx, Rbx, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15, RegisterCount };

} // namespace

extern "C" {
void TdCallProbe(TDCALL_PROBE *Probe); // System V, trust_domain_host.S
uint64_t TdHostSeen[RegisterCount];
uint64_t TdHostResponse[3]; // TDCALL status, VMM status (R10), output (R11)
uint8_t TdHostTrap[256];
}

namespace {

struct CallCase {
  const char *name;
  uint64_t tdcallStatus, vmmStatus, output;
  bool withOutput;
  uint64_t result;
  bool outputWritten;
};

constexpr uint64_t Unwritten = 0x0BADC0DE0BADC0DEull;
constexpr uint64_t Answer = 0x1122334455667788ull;

const CallCase Cases[] = {
    {"success stores R11", 0, 0, Answer, true, 0, true},
    {"success without an output pointer", 0, 0, Answer, false, 0, false},
    {"VMM status is the result", 0, 0x8000000000000000ull, Answer, true, 0x8000000000000000ull, false},
    {"TDCALL status wins over R10", 0xC000010000000000ull, 0, Answer, true, 0xC000010000000000ull, false},
};

TEST(TrustDomainCall, ScramblingHostLeavesTheCallerIntact) {
  for (const CallCase &c : Cases) {
    SCOPED_TRACE(c.name);
    std::memset(TdHostTrap, 0, sizeof(TdHostTrap));
    std::memset(TdHostSeen, 0xEE, sizeof(TdHostSeen));
    TdHostResponse[0] = c.tdcallStatus;
    TdHostResponse[1] = c.vmmStatus;
    TdHostResponse[2] = c.output;
    uint64_t output = Unwritten;
    TDCALL_PROBE probe = {};
    probe.SubFunction = 31;
    probe.Arg1 = 0xA1A1A1A1A1A1A1A1ull;
    probe.Arg2 = 0xA2A2A2A2A2A2A2A2ull;
    probe.Arg3 = 0xA3A3A3A3A3A3A3A3ull;
    probe.Arg4 = 0xA4A4A4A4A4A4A4A4ull;
    probe.Output = c.withOutput ? &output : nullptr;
    for (int i = 0; i < 8; ++i) probe.Canary[i] = 0xCA11E20000000000ull | (uint64_t(i) << 8);
    TdCallProbe(&probe);

    EXPECT_EQ(probe.Result, c.result);
    EXPECT_EQ(output, c.outputWritten ? Answer : Unwritten);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(probe.Kept[i], probe.Canary[i]) << KeptNames[i] << " not restored";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(probe.Scratch[i], 0u) << ScratchNames[i] << " left non-zero";
    for (size_t i = 0; i < sizeof(TdHostTrap); ++i) {
      ASSERT_EQ(TdHostTrap[i], 0) << "memory the host pointed a register at was written, byte " << i;
    }

    // What the host was handed: the call's registers, and zeros wherever the driver had no
    // argument to give.
    EXPECT_EQ(TdHostSeen[Rax], 0u) << "leaf 0";
    EXPECT_EQ(TdHostSeen[Rcx], 0xFFECu) << "register mask";
    EXPECT_EQ(TdHostSeen[R10], 0u);
    EXPECT_EQ(TdHostSeen[R11], 31u);
    EXPECT_EQ(TdHostSeen[R12], probe.Arg1);
    EXPECT_EQ(TdHostSeen[R13], probe.Arg2);
    EXPECT_EQ(TdHostSeen[R14], probe.Arg3);
    EXPECT_EQ(TdHostSeen[R15], probe.Arg4);
    const struct {
      int reg;
      const char *name;
    } unused[] = {{Rdx, "RDX"}, {Rbx, "RBX"}, {Rbp, "RBP"}, {Rsi, "RSI"}, {Rdi, "RDI"}, {R8, "R8"}, {R9, "R9"}};
    for (const auto &u : unused) EXPECT_EQ(TdHostSeen[u.reg], 0u) << u.name << " reached the host non-zero";
  }
}

} // namespace
