// The hand-over to an operating system: the testbed plays the OS loader, ends boot services and
// boots the Linux kernel and initramfs the runner put in fw_cfg, by the 64-bit boot protocol.
#pragma once

#include "testbed.h"

namespace tb {

// fw_cfg names the runner gives the kernel (a bzImage) and the initramfs.
constexpr const char LinuxKernelFile[] = "opt/x64cpu/kernel";
constexpr const char LinuxInitrdFile[] = "opt/x64cpu/initrd";

// A variable MTRR as the bootstrap processor holds it.
struct VARIABLE_MTRR {
  UINT64 Base;
  UINT64 Size;
  UINT8 Type;
};
// The enabled variable MTRRs of the calling processor, in register order; returns how many.
UINT32 ReadVariableMtrrs(VARIABLE_MTRR *Out, UINT32 Max);

// Ends boot services (GetMemoryMap, ExitBootServices with its map key), loads the kernel and
// the initramfs, builds the zero page (e820 from the final memory map, command line
// "console=ttyS0 panic=-1" + Words + what the init needs to judge the boot, the ACPI RSDP) and
// enters the kernel's 64-bit entry with interrupts off on identity-mapped tables. Never
// returns: the init prints the closing line and ends the machine. When a check failed before,
// or the kernel is not in fw_cfg, the run ends here instead.
//
// The boot word "linux-break=NAME" breaks the hand-over on purpose, to show that the init's
// checks can fail: "mtrr" changes a variable MTRR on the bootstrap processor only, just before
// ExitBootServices; "low-memory" reports all memory below 1 MiB as reserved; "no-exit-event"
// ends boot services without signalling the exit-boot-services event group. The word
// "linux-ap-loop=boot-services|reserved" starts the APs, once boot services have ended, in a
// loop of the testbed's own in memory of that type, which the loader then overwrites or not.
[[noreturn]] void BootLinux(const char *Words);

// The boot word "handover=linux": any scenario ends with BootLinux (what `make run LINUX=1` uses).
bool LinuxHandOverRequested();

// What BootLinux needs to learn before the driver starts (a scenario's Prepare calls it):
// whether INIT keeps the MTRRs here, found by starting the APs twice with a probe of its own.
void PrepareLinuxHandOver();

}  // namespace tb
