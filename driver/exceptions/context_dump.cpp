/*
 * Turns a saved exception frame into text on the serial port. The vector picks the name and
 * decides whether an error code is printed, then the registers follow in fixed groups. Nothing
 * here takes a lock or changes the context, so the dispatcher serialises the calls and decides
 * what happens to the processor afterwards.
 */
#include "exceptions/context_dump.h"

#include "exceptions/exception_state.h"
#include "support/local_apic.h"
#include "support/serial_port.h"

namespace {

// Indexed by vector; vectors from 30 on are "Reserved".
constexpr const CHAR8 *ExceptionNames[] = {
    "#DE - Divide Error",
    "#DB - Debug",
    "NMI Interrupt",
    "#BP - Breakpoint",
    "#OF - Overflow",
    "#BR - BOUND Range Exceeded",
    "#UD - Invalid Opcode",
    "#NM - Device Not Available",
    "#DF - Double Fault",
    "Coprocessor Segment Overrun",
    "#TS - Invalid TSS",
    "#NP - Segment Not Present",
    "#SS - Stack Fault Fault",
    "#GP - General Protection",
    "#PF - Page-Fault",
    "Reserved",
    "#MF - x87 FPU Floating-Point Error",
    "#AC - Alignment Check",
    "#MC - Machine-Check",
    "#XM - SIMD floating-point",
    "#VE - Virtualization",
    "#CP - Control Protection",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "#VC - VMM Communication",
};
// Position in the table is the vector number, so a dropped or added line would shift the names
// after it; the count catches that for vectors 0 to 29.
static_assert(sizeof(ExceptionNames) / sizeof(ExceptionNames[0]) == 30);

constexpr UINT64 PageFaultVector = 14;

// Gives one bit as 0 or 1 for the page-fault line: an error code of 0x2 yields W:1 and P:0, a
// write to a page that is not present.
UINT64 Bit(UINT64 Value, unsigned Index) { return (Value >> Index) & 1; }

// Every variadic argument of SerialPrint is a 64-bit value, pointers included.
UINT64 Arg(const void *Pointer) { return reinterpret_cast<UINT64>(Pointer); }

} // namespace

void DumpProcessorContext(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64 *Context) {
  const EFI_SYSTEM_CONTEXT_X64 &c = *Context;
  const UINT64 nameCount = sizeof(ExceptionNames) / sizeof(ExceptionNames[0]);
  // The bound is tested before the table is read, so vectors 30 and 31 get the fallback text and
  // never index past the end.
  const CHAR8 *name = Vector < nameCount ? ExceptionNames[Vector] : "Reserved";
  SerialPrint("!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n", Vector, Arg(name),
              static_cast<UINT64>(LapicGetId()));
  // Without this test a vector that has no error code would show a meaningless value: vector 14
  // has its mask bit set and prints the line, vector 3 does not.
  if (VectorErrorCodeBit(Vector) != 0) {
    const UINT64 data = c.ExceptionData;
    SerialPrint("ExceptionData - %016lx", data);
    if (Vector == PageFaultVector) {
      // Instruction fetch, reserved bit, user, write, present, protection key, shadow stack, SGX.
      SerialPrint("  I:%x R:%x U:%x W:%x P:%x PK:%x SS:%x SGX:%x", Bit(data, 4), Bit(data, 3), Bit(data, 2),
                  Bit(data, 1), Bit(data, 0), Bit(data, 5), Bit(data, 6), Bit(data, 15));
    }
    SerialPrint("\n");
  }
  SerialPrint("RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", c.Rip, c.Cs, c.Rflags);
  SerialPrint("RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", c.Rax, c.Rcx, c.Rdx);
  SerialPrint("RBX  - %016lx, RSP - %016lx, RBP - %016lx\n", c.Rbx, c.Rsp, c.Rbp);
  SerialPrint("RSI  - %016lx, RDI - %016lx\n", c.Rsi, c.Rdi);
  SerialPrint("R8   - %016lx, R9  - %016lx, R10 - %016lx\n", c.R8, c.R9, c.R10);
  SerialPrint("R11  - %016lx, R12 - %016lx, R13 - %016lx\n", c.R11, c.R12, c.R13);
  SerialPrint("R14  - %016lx, R15 - %016lx\n", c.R14, c.R15);
  SerialPrint("DS   - %016lx, ES  - %016lx, FS  - %016lx\n", c.Ds, c.Es, c.Fs);
  SerialPrint("GS   - %016lx, SS  - %016lx\n", c.Gs, c.Ss);
  // For a page fault CR2 holds the linear address whose access failed, to be read together with
  // the decoded error code above.
  SerialPrint("CR0  - %016lx, CR2 - %016lx, CR3 - %016lx\n", c.Cr0, c.Cr2, c.Cr3);
  SerialPrint("CR4  - %016lx, CR8 - %016lx\n", c.Cr4, c.Cr8);
  SerialPrint("DR0  - %016lx, DR1 - %016lx, DR2 - %016lx\n", c.Dr0, c.Dr1, c.Dr2);
  SerialPrint("DR3  - %016lx, DR6 - %016lx, DR7 - %016lx\n", c.Dr3, c.Dr6, c.Dr7);
  SerialPrint("GDTR - %016lx %016lx, LDTR - %016lx\n", c.Gdtr[0], c.Gdtr[1], c.Ldtr);
  SerialPrint("IDTR - %016lx %016lx,   TR - %016lx\n", c.Idtr[0], c.Idtr[1], c.Tr);
  // The 512-byte area lies inside the context itself, so the printed address is good only while
  // that frame exists.
  SerialPrint("FXSAVE_STATE - %016lx\n", Arg(&c.FxSaveState));
}
