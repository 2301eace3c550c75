// The machine-level side of exception handling: one 22-byte entry stub per vector, the
// chain-return stub template that hook-after records copy, the shared entry that saves the
// processor state as an EFI_SYSTEM_CONTEXT_X64 frame around DispatchException and returns with
// IRETQ or jumps on to a previous owner's handler, and the entry that takes control back after
// such a handler has run. Also the image's stub layout record.
//
// GNU syntax for the COFF x86-64 target; the Microsoft x64 convention for the call into C++.
#include "exceptions/entry_layout.h"

// The saved frame is built by pushes. FrameDepth counts the bytes pushed since RBP was set up,
// so FRAME_AT can prove at assembly time that the slot just pushed is the field at Offset of
// the frame (EFI_SYSTEM_CONTEXT_X64 followed by the chain flag and the chain target).
.macro FRAME_PUSH Operand
  pushq \Operand
  .set FrameDepth, FrameDepth + 8
.endm

.macro FRAME_RESERVE Bytes
  subq $\Bytes, %rsp
  .set FrameDepth, FrameDepth + \Bytes
.endm

.macro FRAME_AT Offset
  .if FRAME_SIZE - FrameDepth != \Offset
  .error "saved frame slot is not at its EFI_SYSTEM_CONTEXT_X64 offset"
  .endif
.endm

// The restore walks the frame upwards from ExceptionData; RestoreOffset is where RSP points.
.macro RESTORE_AT Offset
  .if RestoreOffset != \Offset
  .error "restore is not at the expected frame offset"
  .endif
.endm

.macro RESTORE_POP Operand
  popq \Operand
  .set RestoreOffset, RestoreOffset + 8
.endm

.macro RESTORE_SKIP Bytes
  addq $\Bytes, %rsp
  .set RestoreOffset, RestoreOffset + \Bytes
.endm

// Slots above RBP once the shared entry has set it up (step 3 below).
#define SLOT_SAVED_RBP 0
#define SLOT_RCX 8
#define SLOT_ERROR_CODE 16
#define SLOT_RIP 24
#define SLOT_CS 32
#define SLOT_RFLAGS 40
#define SLOT_RSP 48
#define SLOT_SS 56

// ---------------------------------------------------------------------------------------------
// Vector entry stubs: stub v pushes v, pushes RAX and jumps to SharedVectorEntry through RAX.
// The push uses the imm32 form (0x68) for every vector, so all stubs have one size; the movabs
// immediate is an absolute address that the loader relocates.
// Expects: entry through the interrupt gate of vector v (interrupts disabled), the processor's
//   frame (with its error code for the vectors that have one) on top of the stack.
// Leaves: [RAX][v] pushed on top of that frame, RAX = SharedVectorEntry, all else untouched.
  .text
  .p2align 4
  .globl VectorStubTable
VectorStubTable:
.irp High, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
.irp Low, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
  endbr64
  .byte 0x68
  .long \High * 16 + \Low
  pushq %rax
  movabsq $SharedVectorEntry, %rax
  jmpq *%rax
.endr
.endr
.LVectorStubTableEnd:
  .if .LVectorStubTableEnd - VectorStubTable != VECTOR_STUB_SIZE * VECTOR_STUB_COUNT
  .error "vector stubs are not 22 bytes each"
  .endif

// The stub that a hook-after record runs when the previous owner's handler returns. Each copy
// gets its vector in byte 5 (the low byte of the pushed value); here it is 0.
  .globl ChainReturnTemplate
ChainReturnTemplate:
  endbr64
  .byte 0x68
  .long 0
  pushq %rax
  movabsq $ChainReturnEntry, %rax
  jmpq *%rax
.LChainReturnTemplateEnd:
  .if .LChainReturnTemplateEnd - ChainReturnTemplate != VECTOR_STUB_SIZE
  .error "the chain-return template is not 22 bytes"
  .endif

// ---------------------------------------------------------------------------------------------
// SharedVectorEntry
// Expects: a jump from a vector stub or from ChainReturnEntry, interrupts disabled by the
//   interrupt gate (or by the previous owner's IRETQ into a chain-return stub), and the stack
//   [RAX][vector][error code, when the processor pushes one][RIP][CS][RFLAGS][RSP][SS]; every
//   other register holds the interrupted code's value. The processor aligned the frame to
//   16 bytes before pushing it.
// Leaves: the interrupted code's registers as the saved context holds them after
//   DispatchException, except RBP (its own slot), the debug registers, LDTR, TR, GDTR, IDTR, FS
//   and GS, which are not reloaded; CR4.DE and CR4.OSFXSR set; interrupts as the context's
//   RFLAGS say after IRETQ. With a chain target it instead jumps there with interrupts
//   disabled and exactly the processor's frame on the stack (with the error code on top when
//   the chain flag is 1), as if the processor had delivered the vector to that handler.
  .p2align 4
  .globl SharedVectorEntry
SharedVectorEntry:
  endbr64
  cli                                   // the gate did this; a chained return path repeats it
  popq %rax
  xchgq %rcx, (%rsp)                    // the slot keeps the interrupted RCX, RCX the vector
  andl $0xFF, %ecx
  cmpl $32, %ecx
  jae 1f
  btl %ecx, VectorErrorCodeMask(%rip)
  jc 2f                                 // the processor pushed an error code above the RCX slot
1:
  pushq (%rsp)                          // no error code: move the RCX slot down a slot ...
  movq $0, 8(%rsp)                      // ... and put a zero error code in its place
2:
  pushq %rbp
  movq %rsp, %rbp                       // RBP: saved RBP, RCX, error code, RIP, CS, RFLAGS, RSP, SS

  .set FrameDepth, 0
  FRAME_PUSH $0                         // chain target
  FRAME_AT FRAME_CHAIN_TARGET
  FRAME_PUSH $0                         // chain flag
  FRAME_AT FRAME_CHAIN_WITH_ERROR_CODE
  FRAME_PUSH %r15
  FRAME_AT CONTEXT_R15
  FRAME_PUSH %r14
  FRAME_PUSH %r13
  FRAME_PUSH %r12
  FRAME_PUSH %r11
  FRAME_PUSH %r10
  FRAME_PUSH %r9
  FRAME_PUSH %r8
  FRAME_PUSH %rax
  FRAME_AT CONTEXT_RAX
  FRAME_PUSH SLOT_RCX(%rbp)
  FRAME_PUSH %rdx
  FRAME_PUSH %rbx
  FRAME_PUSH SLOT_RSP(%rbp)             // the interrupted RSP, from the processor's frame
  FRAME_AT CONTEXT_RSP
  FRAME_PUSH SLOT_SAVED_RBP(%rbp)
  FRAME_PUSH %rsi
  FRAME_PUSH %rdi
  FRAME_AT CONTEXT_RDI
  movq %rcx, SLOT_RCX(%rbp)             // every register is saved: keep the vector in the slot

  movzwq SLOT_SS(%rbp), %rax            // the processor does not promise zero upper bits
  FRAME_PUSH %rax
  FRAME_AT CONTEXT_SS
  movzwq SLOT_CS(%rbp), %rax
  FRAME_PUSH %rax
  movq %ds, %rax                        // a 64-bit destination zero-extends the selector
  FRAME_PUSH %rax
  movq %es, %rax
  FRAME_PUSH %rax
  movq %fs, %rax
  FRAME_PUSH %rax
  movq %gs, %rax
  FRAME_PUSH %rax
  FRAME_AT CONTEXT_GS

  FRAME_PUSH SLOT_RIP(%rbp)
  FRAME_AT CONTEXT_RIP
  // SIDT/SGDT store limit then base; at offset 6 the base fills the upper slot. Swap them so
  // the base is in the lower slot and the zero-extended limit in the upper one.
  FRAME_RESERVE 16
  sidt 6(%rsp)
  movzwl 6(%rsp), %eax
  movq 8(%rsp), %rcx
  movq %rcx, (%rsp)
  movq %rax, 8(%rsp)
  FRAME_AT CONTEXT_IDTR
  FRAME_RESERVE 16
  sgdt 6(%rsp)
  movzwl 6(%rsp), %eax
  movq 8(%rsp), %rcx
  movq %rcx, (%rsp)
  movq %rax, 8(%rsp)
  FRAME_AT CONTEXT_GDTR
  xorl %eax, %eax
  strw %ax
  FRAME_PUSH %rax
  xorl %eax, %eax
  sldtw %ax
  FRAME_PUSH %rax
  FRAME_AT CONTEXT_LDTR
  FRAME_PUSH SLOT_RFLAGS(%rbp)
  FRAME_AT CONTEXT_RFLAGS
  movq %cr8, %rax
  FRAME_PUSH %rax
  FRAME_AT CONTEXT_CR8

  movq %cr4, %rax
  orq $VECTOR_ENTRY_CR4_BITS, %rax      // DE: DR4/DR5 references fault; OSFXSR: FXSAVE has XMM
  movq %rax, %cr4
  FRAME_PUSH %rax
  movq %cr3, %rax
  FRAME_PUSH %rax
  movq %cr2, %rax
  FRAME_PUSH %rax
  FRAME_PUSH $0                         // CR1 does not exist
  movq %cr0, %rax
  FRAME_PUSH %rax
  FRAME_AT CONTEXT_CR0

  // A #VC handler must not raise another #VC, and an SEV-ES guest's debug-register accesses
  // do exactly that; vector 29 reports the six registers as 0. Both paths push six slots.
  cmpq $29, SLOT_RCX(%rbp)
  jne 3f
  pushq $0
  pushq $0
  pushq $0
  pushq $0
  pushq $0
  pushq $0
  jmp 4f
3:
  movq %dr7, %rax
  pushq %rax
  movq %dr6, %rax
  pushq %rax
  movq %dr3, %rax
  pushq %rax
  movq %dr2, %rax
  pushq %rax
  movq %dr1, %rax
  pushq %rax
  movq %dr0, %rax
  pushq %rax
4:
  .set FrameDepth, FrameDepth + 48
  FRAME_AT CONTEXT_DR0

  // RBP is 16-byte aligned on every path (the processor's alignment plus the eight slots from
  // RAX to the saved RBP), and the context above this point is a multiple of 16 bytes.
  FRAME_RESERVE 512
  FRAME_AT CONTEXT_FX_SAVE_STATE
  fxsave64 (%rsp)
  cld                                   // the C++ convention wants DF clear
  FRAME_PUSH SLOT_ERROR_CODE(%rbp)
  FRAME_AT CONTEXT_EXCEPTION_DATA
  .if FrameDepth != FRAME_SIZE
  .error "the saved frame does not have the size of the C++ record"
  .endif

  // DispatchException(vector, context): RCX, RDX, 32 bytes of home space, and RSP 16-byte
  // aligned at the call (the frame leaves it 8 bytes off).
  movq SLOT_RCX(%rbp), %rcx
  movq %rsp, %rdx
  subq $40, %rsp
  callq DispatchException
  addq $40, %rsp

  cli                                   // whatever the handler did with IF
  .set RestoreOffset, 0
  RESTORE_SKIP 8                        // ExceptionData: changes are not applied
  RESTORE_AT CONTEXT_FX_SAVE_STATE
  fxrstor64 (%rsp)
  RESTORE_SKIP 512
  RESTORE_AT CONTEXT_DR0
  RESTORE_SKIP 48                       // the debug registers are not restored
  RESTORE_AT CONTEXT_CR0
  RESTORE_POP %rax
  movq %rax, %cr0
  RESTORE_SKIP 8                        // CR1
  RESTORE_POP %rax
  movq %rax, %cr2
  RESTORE_POP %rax
  movq %rax, %cr3
  RESTORE_POP %rax
  movq %rax, %cr4
  RESTORE_POP %rax
  movq %rax, %cr8
  RESTORE_AT CONTEXT_RFLAGS
  RESTORE_POP SLOT_RFLAGS(%rbp)
  RESTORE_SKIP 48                       // LDTR, TR, GDTR and IDTR are not reloaded
  RESTORE_AT CONTEXT_RIP
  RESTORE_POP SLOT_RIP(%rbp)
  RESTORE_SKIP 16                       // GS and FS are not reloaded (their bases live in MSRs)
  RESTORE_POP %rax
  movq %rax, %es
  RESTORE_POP %rax
  movq %rax, %ds
  RESTORE_POP SLOT_CS(%rbp)
  RESTORE_AT CONTEXT_SS
  RESTORE_POP SLOT_SS(%rbp)
  RESTORE_POP %rdi
  RESTORE_POP %rsi
  RESTORE_SKIP 8                        // RBP comes back from its own slot
  RESTORE_AT CONTEXT_RSP
  RESTORE_POP SLOT_RSP(%rbp)
  RESTORE_POP %rbx
  RESTORE_POP %rdx
  RESTORE_POP %rcx
  RESTORE_POP %rax
  RESTORE_POP %r8
  RESTORE_POP %r9
  RESTORE_POP %r10
  RESTORE_POP %r11
  RESTORE_POP %r12
  RESTORE_POP %r13
  RESTORE_POP %r14
  RESTORE_POP %r15
  RESTORE_AT FRAME_CHAIN_WITH_ERROR_CODE

  // Every register but RBP is the interrupted code's now; only memory operands from here on.
  // The stack: chain flag, chain target, saved RBP, vector, error code, the processor's frame.
  cmpq $0, 8(%rsp)
  jne 5f
  movq %rbp, %rsp
  popq %rbp
  addq $16, %rsp                        // drop the vector and error-code slots
  iretq
5:
  // Chaining: the target goes into the slot just below what the previous handler must see,
  // and RET pops it, so nothing is ever read from below RSP (an NMI could overwrite it).
  cmpq $1, (%rsp)
  je 6f
  pushq 8(%rsp)
  popq SLOT_ERROR_CODE(%rbp)            // no error code: the target replaces that slot
  movq %rbp, %rsp
  popq %rbp
  addq $8, %rsp
  retq
6:
  pushq 8(%rsp)
  popq SLOT_RCX(%rbp)                   // the processor's error code stays on top
  movq %rbp, %rsp
  popq %rbp
  retq

// ---------------------------------------------------------------------------------------------
// ChainReturnEntry
// Expects: a jump from a hook-after record's chain-return stub, reached when the previous
//   owner's handler returned with IRETQ through the frame the first pass prepared: interrupts
//   disabled, RSP the interrupted code's stack pointer less the stub's two pushes, the stack
//   [RAX][vector], RAX this entry's address, every other register as that handler left it.
// Leaves: the stack as a stub leaves it for SharedVectorEntry - [RAX][vector], an error-code
//   slot for vectors that have one, and room for a processor frame, 16-byte aligned like the
//   processor's own and wholly below the interrupted stack pointer - and continues there. The
//   frame slots hold nothing valid; the dispatcher's second pass fills the context from the
//   hook record, and the shared entry writes that into these slots for its IRETQ.
  .p2align 4
  .globl ChainReturnEntry
ChainReturnEntry:
  endbr64
  movq %rsp, %rax                       // the stub's pushes: saved RAX, then the vector
  andq $-16, %rsp
  subq $24, %rsp                        // RIP, CS and RFLAGS; RSP and SS fall in the gap above
  pushq %rcx
  movq 8(%rax), %rcx
  cmpl $32, %ecx
  jae 1f
  btl %ecx, VectorErrorCodeMask(%rip)
  jnc 1f
  pushq (%rsp)                          // room for the error-code slot
1:
  xchgq %rcx, (%rsp)                    // RCX the interrupted value again, the slot the vector
  pushq (%rax)                          // the saved RAX, where a stub leaves it
  jmp SharedVectorEntry

// ---------------------------------------------------------------------------------------------
  .section .rdata,"dr"
  .p2align 2
VectorErrorCodeMask:
  .long VECTOR_ERROR_CODE_MASK

// The image's stub layout (VECTOR_STUB_LAYOUT): first stub, stub size, chain-return template.
  .data
  .p2align 3
  .globl VectorStubs
VectorStubs:
  .quad VectorStubTable
  .quad VECTOR_STUB_SIZE
  .quad ChainReturnTemplate
