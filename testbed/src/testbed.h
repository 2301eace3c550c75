// State shared by the testbed's firmware services, its loader and the scenarios.
#pragma once

#include "uefi/uefi.h"

namespace tb {

// isa-debug-exit at 0xF4: QEMU exits with (value << 1) | 1. The runner expects these.
enum EXIT_CODE : UINT8 {
  ExitPassed = 0x10,  // status 33
  ExitFailed = 0x11,  // status 35: a check failed
  ExitFault = 0x12,   // status 37: an exception reached the testbed's handlers, or a fatal error
};
[[noreturn]] void ExitQemu(EXIT_CODE Code);
// Prints "testbed: fatal: <text>" and the closing line, then ends with ExitFault.
[[noreturn]] void Fatal(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// Options from the kernel command line (-append): "scenario=NAME sleep=N require=PART[,PART]
// expect-cpus".
struct BOOT_OPTIONS {
  char Scenario[64];
  UINT8 SleepModeSetting;  // answer to token 0x4EA
  bool ExpectCpus;             // the boot has the expect-cpus word
  UINT32 ExpectedProcessors;   // answer to token 0x4EB: fw_cfg's count with expect-cpus, else 0
                               // (a scenario's Prepare may change it)
  UINT32 Sockets, Cores, Threads;  // topology=S,C,T: QEMU's -smp topology; 0 when not given
  UINT32 RequiredParts;    // DRIVER_PART bits whose checks fail instead of skipping
  bool ImageFromFfs;       // image=ffs: the driver comes from the PE32 section of x64cpu.ffs
  // icount: guest time follows QEMU's instruction count. From the first INIT on it jumps: the
  // reset of the AP that takes it counts that vCPU's unused budget as executed, and a halted
  // machine skips to its next timer. Figures after that point are not work.
  bool InstructionCountClock;
};

struct E820_ENTRY {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};

struct MACHINE_INFO {
  E820_ENTRY E820[64];
  UINT32 E820Count;
  UINT64 RamTop;          // end of the highest RAM range
  UINT64 FwCfgRamSize;    // fw_cfg key 0x03 (Bochs: the runner's machine record), 0 when absent
  UINT32 FwCfgCpuCount;   // fw_cfg key 0x05 (Bochs: the runner's machine record), 0 when absent
  UINT64 TscHz;           // measured against PIT channel 2
  bool Has1GPages;
  bool HasNx;
  UINT64 PageTableRoot;   // CR3 of the final tables
  bool FiveLevel;         // CR4.LA57: the tables have five levels
};

// What the loader knows about the driver image.
struct LOADED_IMAGE_INFO {
  UINT64 Base;        // where it was loaded
  UINT64 Size;        // SizeOfImage
  UINT64 LinkBase;    // ImageBase from the optional header
  UINT64 Entry;       // absolute entry point
  UINT32 Relocations; // DIR64 fixups applied
  EFI_HANDLE Handle;
  EFI_STATUS EntryStatus;
  bool EntryCalled;
};

// The CPU state captured around the driver entry.
struct ENTRY_SNAPSHOT {
  UINT16 CsBefore, DsBefore, CsAfter, DsAfter, SsAfter, EsAfter, FsAfter, GsAfter;
  UINT64 GdtBaseBefore, IdtBaseBefore;
  UINT16 GdtLimitBefore, IdtLimitBefore;
  UINT64 GdtBaseAfter, IdtBaseAfter;
  UINT16 GdtLimitAfter, IdtLimitAfter;
  UINT64 RflagsAfter;
  UINT64 EntryStartTsc, EntryEndTsc;  // TSC just before the entry is called and after it returned
};

extern BOOT_OPTIONS Options;
extern MACHINE_INFO Machine;
extern LOADED_IMAGE_INFO Driver;
extern ENTRY_SNAPSHOT EntryState;
extern EFI_SYSTEM_TABLE SystemTable;
extern EFI_BOOT_SERVICES BootServices;
extern EFI_DXE_SERVICES DxeServices;
extern EFI_HANDLE TestbedImageHandle;

// The located CPU architectural protocol (set by a protocol notification, as a DXE core does).
extern EFI_CPU_ARCH_PROTOCOL *CpuArch;

inline bool InDriverImage(UINT64 Address) {
  return Driver.Base != 0 && Address >= Driver.Base && Address < Driver.Base + Driver.Size;
}

// Byte helpers (the compiler also calls memcpy/memset, defined in libc.cpp).
extern "C" void *memcpy(void *, const void *, UINTN);
extern "C" void *memset(void *, int, UINTN);
extern "C" void *memmove(void *, const void *, UINTN);
extern "C" int memcmp(const void *, const void *, UINTN);
bool StringEquals(const char *a, const char *b);
UINTN StringLength(const char *s);

// Busy-waits on the TSC.
void StallUs(UINT64 Microseconds);
void CalibrateTsc();

}  // namespace tb
