// The text of DumpProcessorContext, byte for byte as the UART receives it (the formatter turns
// each line feed into CR LF).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/driver_reset.h"
#include "exceptions/context_dump.h"
#include "sim/devices/local_apic.h"
#include "sim/sim.h"

namespace {

// Every field holds a value that names its offset, with letters so that the case of the hex
// digits shows.
constexpr uint64_t Tag = 0xABCDEF0000000000;
// Tag's low 40 bits are zero, so the OR acts as an addition and the offset stays readable in the
// last digits: At(0x2A0) is 0xABCDEF00000002A0.
uint64_t At(size_t offset) { return Tag | offset; }

// Holds one simulated processor and a context whose slots are all distinct, so a register printed
// from the wrong field shows up as a wrong offset in the text. Tests overwrite only ExceptionData,
// then compare the UART output with RegisterLines.
class ContextDump : public testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    machine.uart.SetState(0x03, 1, true); // as the driver's entry leaves COM1: FIFOs on
    // The dump prints this ID in its first line, as 0000002A in the expected texts.
    apic.SetApicId(0, 0x2A);
    // The context is filled as a plain array of 64-bit slots, so ExceptionData and the FXSAVE area
    // get tags too. ExceptionData is therefore nonzero in any test that doesn't set it.
    auto *slots = reinterpret_cast<uint64_t *>(&context);
    for (size_t i = 0; i < sizeof(context) / 8; ++i) slots[i] = At(i * 8);
  }
  void TearDown() override { ResetDriverState(); }

  // Clears the UART record first, so the returned text is this dump alone; the tests that dump
  // repeatedly in a loop depend on that.
  std::string Dump(uint64_t vector) {
    machine.uart.ClearTransmitted();
    DumpProcessorContext(vector, &context);
    return machine.uart.Transmitted();
  }

  // Lines 3 to 18, which do not depend on the vector.
  std::string RegisterLines() const {
    // The last line prints the address of FxSaveState, not its contents. The address differs from
    // run to run, so it is formatted here from the fixture's own context, the same object Dump
    // passes.
    char fx[64];
    std::snprintf(fx, sizeof fx, "FXSAVE_STATE - %016llX\r\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&context.FxSaveState)));
    return "RIP  - ABCDEF00000002A0, CS  - ABCDEF00000002C8, RFLAGS - ABCDEF0000000268\r\n"
           "RAX  - ABCDEF0000000310, RCX - ABCDEF0000000308, RDX - ABCDEF0000000300\r\n"
           "RBX  - ABCDEF00000002F8, RSP - ABCDEF00000002F0, RBP - ABCDEF00000002E8\r\n"
           "RSI  - ABCDEF00000002E0, RDI - ABCDEF00000002D8\r\n"
           "R8   - ABCDEF0000000318, R9  - ABCDEF0000000320, R10 - ABCDEF0000000328\r\n"
           "R11  - ABCDEF0000000330, R12 - ABCDEF0000000338, R13 - ABCDEF0000000340\r\n"
           "R14  - ABCDEF0000000348, R15 - ABCDEF0000000350\r\n"
           "DS   - ABCDEF00000002C0, ES  - ABCDEF00000002B8, FS  - ABCDEF00000002B0\r\n"
           "GS   - ABCDEF00000002A8, SS  - ABCDEF00000002D0\r\n"
           "CR0  - ABCDEF0000000238, CR2 - ABCDEF0000000248, CR3 - ABCDEF0000000250\r\n"
           "CR4  - ABCDEF0000000258, CR8 - ABCDEF0000000260\r\n"
           "DR0  - ABCDEF0000000208, DR1 - ABCDEF0000000210, DR2 - ABCDEF0000000218\r\n"
           "DR3  - ABCDEF0000000220, DR6 - ABCDEF0000000228, DR7 - ABCDEF0000000230\r\n"
           "GDTR - ABCDEF0000000280 ABCDEF0000000288, LDTR - ABCDEF0000000270\r\n"
           "IDTR - ABCDEF0000000290 ABCDEF0000000298,   TR - ABCDEF0000000278\r\n" +
           std::string(fx);
  }

  // Must stay declared before apic, which is constructed from it; members are initialised in
  // declaration order and destroyed in reverse.
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::GenericIntel}};
  sim::LocalApicModel apic{machine};
  EFI_SYSTEM_CONTEXT_X64 context{};
};

TEST_F(ContextDump, PageFaultDecodesTheErrorCodeOnTheSameLine) {
  // 0x8007 sets bits 0, 1, 2 and 15, which decode as P, W, U and SGX; the other four flags must
  // print 0.
  context.ExceptionData = 0x8007;
  EXPECT_EQ(Dump(14), "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 0000002A !!!!\r\n"
                      "ExceptionData - 0000000000008007  I:0 R:0 U:1 W:1 P:1 PK:0 SS:0 SGX:1\r\n" +
                          RegisterLines());
}

struct DecodeCase {
  uint64_t errorCode;
  const char *decode;
};

TEST_F(ContextDump, PageFaultDecodeTakesEachBitFromItsPlace) {
  // One bit is set at a time: P is bit 0, W 1, U 2, R 3, I 4, PK 5, SS 6 and SGX 15. The last
  // case, 0x7F80, sets bits 7 to 14 together, and none of them may show in a flag.
  const DecodeCase cases[] = {
      {0x0000, "I:0 R:0 U:0 W:0 P:0 PK:0 SS:0 SGX:0"}, {0x0001, "I:0 R:0 U:0 W:0 P:1 PK:0 SS:0 SGX:0"},
      {0x0002, "I:0 R:0 U:0 W:1 P:0 PK:0 SS:0 SGX:0"}, {0x0004, "I:0 R:0 U:1 W:0 P:0 PK:0 SS:0 SGX:0"},
      {0x0008, "I:0 R:1 U:0 W:0 P:0 PK:0 SS:0 SGX:0"}, {0x0010, "I:1 R:0 U:0 W:0 P:0 PK:0 SS:0 SGX:0"},
      {0x0020, "I:0 R:0 U:0 W:0 P:0 PK:1 SS:0 SGX:0"}, {0x0040, "I:0 R:0 U:0 W:0 P:0 PK:0 SS:1 SGX:0"},
      {0x8000, "I:0 R:0 U:0 W:0 P:0 PK:0 SS:0 SGX:1"}, {0x7F80, "I:0 R:0 U:0 W:0 P:0 PK:0 SS:0 SGX:0"},
  };
  for (const DecodeCase &c : cases) {
    context.ExceptionData = c.errorCode;
    char line[128];
    std::snprintf(line, sizeof line, "ExceptionData - %016llX  %s\r\n", static_cast<unsigned long long>(c.errorCode),
                  c.decode);
    // Only the error-code line is searched for; its closing CR LF makes sure nothing follows the
    // SGX flag.
    EXPECT_NE(Dump(14).find(line), std::string::npos) << line;
  }
}

TEST_F(ContextDump, GeneralProtectionPrintsTheErrorCodeAlone) {
  context.ExceptionData = 0x18;
  EXPECT_EQ(Dump(13), "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 0000002A !!!!\r\n"
                      "ExceptionData - 0000000000000018\r\n" +
                          RegisterLines());
}

TEST_F(ContextDump, InvalidOpcodeHasNoErrorCodeLine) {
  // ExceptionData still holds its nonzero tag from SetUp, so the line is missing because of the
  // vector and not because the value is zero.
  EXPECT_EQ(Dump(6), "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 0000002A !!!!\r\n" +
                         RegisterLines());
}

TEST_F(ContextDump, VmmCommunicationPrintsTheDebugRegistersAsSaved) {
  // The dump prints what the context holds; the zeros a #VC context carries come from the
  // vector entry, which never reads the debug registers for vector 29 (the testbed's
  // exceptions-vc-debug scenario shows it on a processor). Nothing here zeroes them.
  context.ExceptionData = 0x7B;
  EXPECT_EQ(Dump(29), "!!!! X64 Exception Type - 1D(#VC - VMM Communication)  CPU Apic ID - 0000002A !!!!\r\n"
                      "ExceptionData - 000000000000007B\r\n" +
                          RegisterLines());
}

struct NameCase {
  uint64_t vector;
  const char *name;
  // True when the dump must print an ExceptionData line directly after the header.
  bool errorCodeLine;
};

// One row for each vector from 0 to 31. The error-code line is expected for 8, 10 to 14, 17, 21
// and 29 only.
const NameCase Names[] = {
    {0, "#DE - Divide Error", false},
    {1, "#DB - Debug", false},
    {2, "NMI Interrupt", false},
    {3, "#BP - Breakpoint", false},
    {4, "#OF - Overflow", false},
    {5, "#BR - BOUND Range Exceeded", false},
    {6, "#UD - Invalid Opcode", false},
    {7, "#NM - Device Not Available", false},
    {8, "#DF - Double Fault", true},
    {9, "Coprocessor Segment Overrun", false},
    {10, "#TS - Invalid TSS", true},
    {11, "#NP - Segment Not Present", true},
    {12, "#SS - Stack Fault Fault", true},
    {13, "#GP - General Protection", true},
    {14, "#PF - Page-Fault", true},
    {15, "Reserved", false},
    {16, "#MF - x87 FPU Floating-Point Error", false},
    {17, "#AC - Alignment Check", true},
    {18, "#MC - Machine-Check", false},
    {19, "#XM - SIMD floating-point", false},
    {20, "#VE - Virtualization", false},
    {21, "#CP - Control Protection", true},
    {22, "Reserved", false},
    {23, "Reserved", false},
    {24, "Reserved", false},
    {25, "Reserved", false},
    {26, "Reserved", false},
    {27, "Reserved", false},
    {28, "Reserved", false},
    {29, "#VC - VMM Communication", true},
    {30, "Reserved", false},
    {31, "Reserved", false},
};

TEST_F(ContextDump, EveryVectorHasItsNameAndErrorCodeLine) {
  for (const NameCase &c : Names) {
    char first[128];
    // The vector is printed as two upper-case hex digits, so 29 appears as 1D.
    std::snprintf(first, sizeof first, "!!!! X64 Exception Type - %02llX(%s)  CPU Apic ID - 0000002A !!!!\r\n",
                  static_cast<unsigned long long>(c.vector), c.name);
    const std::string text = Dump(c.vector);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the header.
    EXPECT_EQ(text.rfind(first, 0), 0u) << text;
    // Sixteen characters is the length of "ExceptionData - ". Without an error code the same span
    // holds the start of the RIP line, "RIP  - ABCDEF000", and the comparison below is false.
    const std::string second = text.substr(std::strlen(first), 16);
    EXPECT_EQ(second == "ExceptionData - ", c.errorCodeLine) << "vector " << c.vector << ": " << second;
  }
}

} // namespace
