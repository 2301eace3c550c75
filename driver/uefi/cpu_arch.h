// EFI_CPU_ARCH_PROTOCOL and the x64 saved processor context (PI 1.8 volume 2 section 12.3;
// UEFI 2.10 section 18.2, EFI_DEBUG_SUPPORT_PROTOCOL system context).
#pragma once

#include "uefi/base.h"

// Describes the CPU architectural protocol, a table of firmware functions for caches, interrupts,
// timers and memory attributes, together with the register image an exception handler receives. A
// driver finds the table by this GUID and passes RegisterInterruptHandler a vector and a callback.
// When the vector fires, the callback gets its number and a union whose x64 member points to the
// saved registers. There is no executable code here, only layouts shared with the firmware, and
// the assertions stop the build when an edit moves a checked field.
#define EFI_CPU_ARCH_PROTOCOL_GUID \
  {0x26baccb1, 0x6f42, 0x11d4, {0xbc, 0xe7, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}}

// Signed and pointer-sized; on x64 it carries the interrupt vector number.
typedef INTN EFI_EXCEPTION_TYPE;

// The 512-byte image the FXSAVE instruction writes in 64-bit mode. The header takes 32 bytes,
// eight x87 slots of 16 bytes reach 160, sixteen XMM registers reach 416, and 96 reserved bytes
// complete it. FXSAVE demands 16-byte alignment, but this type promises only the 8 of its UINT64
// fields, so whoever provides the storage has to arrange it.
struct EFI_FX_SAVE_STATE_X64 {
  UINT16 Fcw;
  UINT16 Fsw;
  UINT16 Ftw;
  UINT16 Opcode;
  UINT64 Rip;
  UINT64 DataOffset;
  UINT8 Reserved1[8];
  // An x87 register has 10 bytes of content; the 6 reserved ones keep the slots 16 bytes apart.
  UINT8 St0Mm0[10], Reserved2[6];
  UINT8 St1Mm1[10], Reserved3[6];
  UINT8 St2Mm2[10], Reserved4[6];
  UINT8 St3Mm3[10], Reserved5[6];
  UINT8 St4Mm4[10], Reserved6[6];
  UINT8 St5Mm5[10], Reserved7[6];
  UINT8 St6Mm6[10], Reserved8[6];
  UINT8 St7Mm7[10], Reserved9[6];
  UINT8 Xmm0[16];
  UINT8 Xmm1[16];
  UINT8 Xmm2[16];
  UINT8 Xmm3[16];
  UINT8 Xmm4[16];
  UINT8 Xmm5[16];
  UINT8 Xmm6[16];
  UINT8 Xmm7[16];
  UINT8 Xmm8[16];
  UINT8 Xmm9[16];
  UINT8 Xmm10[16];
  UINT8 Xmm11[16];
  UINT8 Xmm12[16];
  UINT8 Xmm13[16];
  UINT8 Xmm14[16];
  UINT8 Xmm15[16];
  UINT8 Reserved11[6 * 16];
};
static_assert(offsetof(EFI_FX_SAVE_STATE_X64, St0Mm0) == 32);
static_assert(offsetof(EFI_FX_SAVE_STATE_X64, Xmm0) == 160);
static_assert(sizeof(EFI_FX_SAVE_STATE_X64) == 512);

// The order is that of the saved image in memory, so fields cannot be regrouped. FxSaveState
// starts at offset 8, so it is 16-byte aligned only when the whole context begins 8 bytes past a
// 16-byte boundary. Selectors are widened to 64 bits like the other registers, which keeps the
// structure free of padding.
struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  // Cr1 holds its place although the processor has no usable register of that number; dropping it
  // would move Cr2 and all that follows by 8 bytes. CR5 to CR7 have no slot, so Cr8 comes directly
  // after Cr4, at 0x260.
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  // Two words each, because a descriptor table register holds a 64-bit base and a limit and does
  // not fit in one.
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 0x008);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 0x208);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr7) == 0x230);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 0x238);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr8) == 0x260);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 0x268);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ldtr) == 0x270);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Tr) == 0x278);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 0x280);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Idtr) == 0x290);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 0x2A0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gs) == 0x2A8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ds) == 0x2C0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cs) == 0x2C8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ss) == 0x2D0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 0x2D8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rsp) == 0x2F0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == 0x310);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R8) == 0x318);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R15) == 0x350);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 0x358);

// Declared without a body so that the union can hold pointers to them; code that includes only
// this header cannot read through those pointers.
struct EFI_SYSTEM_CONTEXT_EBC;
struct EFI_SYSTEM_CONTEXT_IA32;
struct EFI_SYSTEM_CONTEXT_IPF;
struct EFI_SYSTEM_CONTEXT_ARM;
struct EFI_SYSTEM_CONTEXT_AARCH64;

// The union carries no tag saying which member is valid: the processor architecture decides, and
// x64 code reads SystemContextX64. Being 8 bytes, it travels in a register just like a plain
// pointer.
union EFI_SYSTEM_CONTEXT {
  EFI_SYSTEM_CONTEXT_EBC *SystemContextEbc;
  EFI_SYSTEM_CONTEXT_IA32 *SystemContextIa32;
  EFI_SYSTEM_CONTEXT_X64 *SystemContextX64;
  EFI_SYSTEM_CONTEXT_IPF *SystemContextIpf;
  EFI_SYSTEM_CONTEXT_ARM *SystemContextArm;
  EFI_SYSTEM_CONTEXT_AARCH64 *SystemContextAArch64;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

// The context arrives by value, but it is a pointer, so the registers behind it are the saved
// image and not a private copy.
typedef VOID(EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);

enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate = 0,
  EfiCpuFlushTypeWriteBack = 1,
  EfiCpuFlushTypeInvalidate = 2,
  EfiCpuMaxFlushType = 3,
};
static_assert(sizeof(EFI_CPU_FLUSH_TYPE) == 4);

enum EFI_CPU_INIT_TYPE : UINT32 {
  EfiCpuInit = 0,
  EfiCpuMaxInitType = 1,
};
static_assert(sizeof(EFI_CPU_INIT_TYPE) == 4);

// Named ahead of its definition because the function types below take a This pointer, while the
// structure itself is made of those types.
struct EFI_CPU_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_CPU_FLUSH_DATA_CACHE)(EFI_CPU_ARCH_PROTOCOL *This, EFI_PHYSICAL_ADDRESS Start,
                                                     UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS(EFIAPI *EFI_CPU_ENABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_CPU_DISABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_CPU_GET_INTERRUPT_STATE)(EFI_CPU_ARCH_PROTOCOL *This, BOOLEAN *State);
typedef EFI_STATUS(EFIAPI *EFI_CPU_INIT)(EFI_CPU_ARCH_PROTOCOL *This, EFI_CPU_INIT_TYPE InitType);
// One handler is registered per call for one vector; by the PI standard a null handler removes the
// one installed.
typedef EFI_STATUS(EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(EFI_CPU_ARCH_PROTOCOL *This,
                                                               EFI_EXCEPTION_TYPE InterruptType,
                                                               EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
// TimerPeriod is in femtoseconds, the time one step of TimerValue takes, so large differences
// multiplied by it can overflow 64 bits.
typedef EFI_STATUS(EFIAPI *EFI_CPU_GET_TIMER_VALUE)(EFI_CPU_ARCH_PROTOCOL *This, UINT32 TimerIndex,
                                                    UINT64 *TimerValue, UINT64 *TimerPeriod);
// Attributes takes the EFI_MEMORY_ bits of base.h.
typedef EFI_STATUS(EFIAPI *EFI_CPU_SET_MEMORY_ATTRIBUTES)(EFI_CPU_ARCH_PROTOCOL *This,
                                                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                          UINT64 Attributes);

// Callers reach a function by its offset, so the member order is binding: RegisterInterruptHandler
// is the sixth pointer, at 5 × 8 = 0x28. The eight pointers end at 0x40, and two 32-bit values
// bring the size to 0x48.
struct EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE GetInterruptState;
  EFI_CPU_INIT Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 0x28);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 0x38);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 0x40);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DmaBufferAlignment) == 0x44);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 0x48);
