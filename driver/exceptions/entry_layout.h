// Numbers shared by the vector entry assembly (vector_stubs.S) and the C++ side: the stub
// form, the hook-record size and the saved frame the shared entry builds on the stack. Plain
// preprocessor constants so that both languages read the same definitions; exception_state.h
// pins each one against the C++ layouts with static_assert, and vector_stubs.S checks at
// assembly time that every slot it pushes lands at these offsets.
#pragma once

// push imm32 (5) + push rax (1) + movabs rax, imm64 (10) + jmp rax (2).
#define VECTOR_STUB_SIZE 22
// ENDBR64 first (an indirect branch target under indirect-branch tracking), then PUSH imm32:
// the low byte of the pushed vector number lies at this offset.
#define VECTOR_STUB_VECTOR_BYTE 5
#define VECTOR_STUB_COUNT 256
#define VECTOR_HOOK_RECORD_SIZE 96

// Bit v set: the processor pushes an error code for vector v.
#define VECTOR_ERROR_CODE_MASK 0x20227D00

// Set in the live CR4 on every entry: DE (debug extensions) and OSFXSR (FXSAVE covers XMM).
#define VECTOR_ENTRY_CR4_BITS 0x208

// EFI_SYSTEM_CONTEXT_X64 offsets the entry relies on.
#define CONTEXT_EXCEPTION_DATA 0x000
#define CONTEXT_FX_SAVE_STATE 0x008
#define CONTEXT_DR0 0x208
#define CONTEXT_CR0 0x238
#define CONTEXT_CR8 0x260
#define CONTEXT_RFLAGS 0x268
#define CONTEXT_LDTR 0x270
#define CONTEXT_GDTR 0x280
#define CONTEXT_IDTR 0x290
#define CONTEXT_RIP 0x2A0
#define CONTEXT_GS 0x2A8
#define CONTEXT_SS 0x2D0
#define CONTEXT_RDI 0x2D8
#define CONTEXT_RSP 0x2F0
#define CONTEXT_RAX 0x310
#define CONTEXT_R15 0x350
#define CONTEXT_SIZE 0x358

// The two entry-private slots after the standard frame, and the whole frame.
#define FRAME_CHAIN_WITH_ERROR_CODE 0x358
#define FRAME_CHAIN_TARGET 0x360
#define FRAME_SIZE 0x368
