// Processor access primitives. Every CPUID, MSR, control-register, descriptor-table, port, MMIO
// and cache operation of the driver goes through these routines. The image links the real
// implementation (processor_x64.cpp); host builds link the simulator's, which acts on the
// simulated processor of the calling thread.
#pragma once

#include "platform/descriptor_table_register.h"
#include "uefi/base.h"


// CPUID. Null outputs are not stored. Both return Leaf.
UINT32 QueryCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
UINT32 QueryCpuidSub(UINT32 Leaf, UINT32 Subleaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// RDMSR / WRMSR (EDX:EAX joined).
UINT64 ReadMsr(UINT32 Index);
void WriteMsr(UINT32 Index, UINT64 Value);

// Control registers. The writes return the value written.
UINT64 ReadCr0();
UINT64 ReadCr2();
UINT64 ReadCr3();
UINT64 ReadCr4();
UINT64 WriteCr0(UINT64 Value);
UINT64 WriteCr3(UINT64 Value);
UINT64 WriteCr4(UINT64 Value);

// Under supervisor shadow stacks a CR4.CET change must not lie between a call and its return
// (the call pushes with CET on, the return with CET off pops nothing, or the reverse): these
// two change CET and give it back within their own frame.
//
// CR3, CR4 without CET, CR0, then CR4 as given: setting CR4.CET while CR0.WP is clear raises
// #GP, and a processor after INIT has WP clear.
void LoadControlRegisters(UINT64 Cr0, UINT64 Cr3, UINT64 Cr4);
// Masks interrupts, clears CR4.CET and then CR0.WP where set, calls Body (stores then ignore
// read-only pages), then sets WP and CET back as they were and restores the interrupt flag.
void RunWithWriteProtectOff(void (*Body)(void *Context), void *Context);

// Debug registers DR0 to DR3, DR6 and DR7; Index is the register number.
UINT64 ReadDebugRegister(UINT32 Index);
void WriteDebugRegister(UINT32 Index, UINT64 Value);

// Descriptor tables. LoadIdtr masks interrupts around LIDT and restores RFLAGS.IF.
void SaveGdtr(DESCRIPTOR_TABLE_REGISTER *Gdtr);
void LoadGdtr(const DESCRIPTOR_TABLE_REGISTER *Gdtr);
void SaveIdtr(DESCRIPTOR_TABLE_REGISTER *Idtr);
void LoadIdtr(const DESCRIPTOR_TABLE_REGISTER *Idtr);
UINT16 SaveTr();
void LoadTr(UINT16 Selector);

// Segments. ReloadCs performs a far return to Selector:next-instruction.
UINT16 ReadCs();
UINT16 ReadDs();
void ReloadCs(UINT16 Selector);
void LoadDataSegments(UINT16 Selector); // SS, DS, ES, FS and GS

// Interrupt flag.
void MaskInterrupts();   // CLI
void UnmaskInterrupts(); // STI
UINT64 ReadRflags();
#define RFLAGS_IF (1ULL << 9)

// Waiting.
void HaltProcessor(); // HLT
void SpinPause();     // PAUSE
// MONITOR arms the line at Address: RAX carries the whole 64-bit linear address (DS-relative,
// a flat segment), so the monitored line may lie anywhere the page tables map.
void MonitorAddress(UINT64 Address, UINT32 Extensions, UINT32 Hints);
void WaitOnMonitor(UINT32 Hints, UINT32 Extensions); // MWAIT

// Caches.
void WriteBackInvalidateCaches(); // WBINVD
void InvalidateCaches();          // INVD, no write-back
void DisableCaches();             // CR0.CD set, CR0.NW clear, WBINVD
void EnableCaches();              // WBINVD, CR0.CD and CR0.NW clear

UINT64 ReadTsc();
// LFENCE, RDTSC, LFENCE: the counter is read after every earlier instruction has completed
// (an IN included) and before any later one starts, so two of them bracket a port read.
// RDTSC alone is not ordered with its neighbours. (LFENCE orders so on Intel processors and on
// AMD ones from family 17h on, and on earlier AMD families where MSR C001_1029 bit 1 is set.)
UINT64 ReadTscOrdered();

// 8-bit port I/O.
UINT8 PortIn8(UINT16 Port);
void PortOut8(UINT16 Port, UINT8 Value);

// FWAIT, FNINIT, x87 control word 0x037F, CR4.OSFXSR, MXCSR 0x1F80.
void StartFloatingPoint();

// 32-bit memory-mapped register access.
UINT32 ReadMmio32(UINT64 Address);
void WriteMmio32(UINT64 Address, UINT32 Value);

// TDCALL leaf 0 (call to the host VMM) with register mask 0xFFEC: R11 = SubFunction,
// R12..R15 = Arg1..Arg4. Returns the TDCALL status if non-zero, else the status in R10;
// on success R11 is stored in *Output when Output is given.
UINT64 TrustDomainCall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4, UINT64 *Output);
