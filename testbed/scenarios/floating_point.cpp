// floating-point: the driver's entry starts the x87 and SSE units afresh. The earlier phase
// leaves them in a state of its own (another rounding mode in both control words, values on
// the x87 stack, a raised exception flag, CR4.OSFXSR clear); after the entry the x87 control
// word is 0x037F, the x87 status and tag words are those of FNINIT, CR4.OSFXSR is set and MXCSR
// is 0x1F80.
#include "machine.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT64 Cr4Osfxsr = 1ULL << 9;

// FNSTENV's 28-byte protected-mode image: control, status and tag words first.
struct X87_ENVIRONMENT {
  UINT16 Control, Reserved0, Status, Reserved1, Tag, Reserved2;
  UINT32 Rest[4];
};

void Prepare(PREPARE_CONTEXT &) {
  const UINT16 fcw = 0x0F7F;      // all exceptions masked, round toward zero
  const UINT32 mxcsr = 0x7FA0;    // all exceptions masked, round toward zero, precision flag set
  // FWAIT first, as the driver's own set-up does: a host whose KVM cannot run the x87 in a guest
  // stops here on the instruction the runner knows, and the boot is skipped.
  __asm__ volatile(
      "fwait\n\t"
      "fldcw %0\n\t"
      "fld1\n\t"
      "fldz\n\t"
      "fdivr %%st(0), %%st(1)\n\t"  // 1 / 0: the divide-by-zero flag, masked, and two registers in use
      "ldmxcsr %1"
      :
      : "m"(fcw), "m"(mxcsr)
      : "memory");
  WriteCr4(ReadCr4() & ~Cr4Osfxsr);
}

void Run() {
  // Nothing between the entry and here touches the floating-point units.
  X87_ENVIRONMENT env = {};
  __asm__ volatile("fnstenv %0" : "=m"(env));
  const UINT64 cr4 = ReadCr4();
  UINT32 mxcsr = 0;
  if (cr4 & Cr4Osfxsr) __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  Check(env.Control == 0x037F, "x87-control-word", "FCW 0x%04x after the entry", env.Control);
  Check(env.Status == 0 && env.Tag == 0xFFFF, "x87-initialized", "FSW 0x%04x, tag word 0x%04x after the entry",
        env.Status, env.Tag);
  if (!Check((cr4 & Cr4Osfxsr) != 0, "cr4-osfxsr", "CR4 0x%lx after the entry", cr4)) return;
  Check(mxcsr == 0x1F80, "mxcsr", "MXCSR 0x%08x after the entry", mxcsr);
}

}  // namespace

TESTBED_SCENARIO("floating-point", "cpu-models", Prepare, Run);
