// EFI_MP_SERVICES_PROTOCOL (PI 1.8 volume 2, section 13.4).
#pragma once

#include "uefi/base.h"

// Describes the protocol by which the boot processor counts the processors, queries them and runs
// procedures on the others. A caller usually gets the number of processors, reads the information
// of each by index, and then starts a procedure on all application processors or on a chosen one.
// Indexes run from 0 to the count less one and are handles of this protocol, distinct from the
// APIC ID in ProcessorId. The structures are filled in by firmware, so their layouts are fixed and
// asserted.
#define EFI_MP_SERVICES_PROTOCOL_GUID \
  {0x3fdda605, 0xa76e, 0x4f46, {0xad, 0x29, 0x12, 0xf4, 0x53, 0x1b, 0x3d, 0x08}}

// Masks for StatusFlag. The bits are independent: an enabled, healthy application processor reads
// 6 in these three, and the boot processor in the same state reads 7.
#define PROCESSOR_AS_BSP_BIT 0x00000001U
#define PROCESSOR_ENABLED_BIT 0x00000002U
#define PROCESSOR_HEALTH_STATUS_BIT 0x00000004U

// Set in ProcessorNumber of GetProcessorInfo to ask for the extended location as well.
#define CPU_V2_EXTENDED_TOPOLOGY (1ULL << 24)

// Ends the FailedCpuList array. Its elements are 64-bit UINTN but the marker fills only the low 32
// bits, so comparing with an all-ones UINTN would run past the end.
#define END_OF_CPU_LIST 0xFFFFFFFFULL

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};
static_assert(sizeof(EFI_CPU_PHYSICAL_LOCATION) == 12);

// Adds module, tile and die levels between package and core. Core and Thread therefore sit at
// other offsets than in the three-level form, and the two cannot be cast into each other.
struct EFI_CPU_PHYSICAL_LOCATION2 {
  UINT32 Package;
  UINT32 Module;
  UINT32 Tile;
  UINT32 Die;
  UINT32 Core;
  UINT32 Thread;
};
static_assert(sizeof(EFI_CPU_PHYSICAL_LOCATION2) == 24);

union EXTENDED_PROCESSOR_INFORMATION {
  EFI_CPU_PHYSICAL_LOCATION2 Location2;
};

// The caller provides all 48 bytes. ExtendedInformation is meaningful only when the processor
// number was passed with CPU_V2_EXTENDED_TOPOLOGY, for example 0x1000003 for processor 3.
struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
  EXTENDED_PROCESSOR_INFORMATION ExtendedInformation;
};
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, StatusFlag) == 8);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, Location) == 12);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, ExtendedInformation) == 24);
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);

// Runs on an application processor, where most boot services may not be called; results go back
// through memory that ProcedureArgument points to.
typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS)(EFI_MP_SERVICES_PROTOCOL *This,
                                                                     UINTN *NumberOfProcessors,
                                                                     UINTN *NumberOfEnabledProcessors);
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_GET_PROCESSOR_INFO)(EFI_MP_SERVICES_PROTOCOL *This,
                                                               UINTN ProcessorNumber,
                                                               EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer);
// With a null WaitEvent the call blocks until the processors finish or the timeout expires;
// otherwise it returns at once and the event is signalled later, so the argument must outlive the
// call. A timeout of 0 means no limit. SingleThread runs the processors one after another.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_STARTUP_ALL_APS)(EFI_MP_SERVICES_PROTOCOL *This,
                                                            EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                                            EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                                            VOID *ProcedureArgument, UINTN **FailedCpuList);
// Finished matters in blocking mode: it tells completion from a timeout.
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_STARTUP_THIS_AP)(EFI_MP_SERVICES_PROTOCOL *This,
                                                            EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
                                                            EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                                            VOID *ProcedureArgument, BOOLEAN *Finished);
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_SWITCH_BSP)(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                                       BOOLEAN EnableOldBSP);
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_ENABLEDISABLEAP)(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                                            BOOLEAN EnableAP, UINT32 *HealthFlag);
typedef EFI_STATUS(EFIAPI *EFI_MP_SERVICES_WHOAMI)(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);

// The seven pointers are called by position, the last at 6 × 8 = 0x30, so neither their order nor
// their number may change.
struct EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS GetNumberOfProcessors;
  EFI_MP_SERVICES_GET_PROCESSOR_INFO GetProcessorInfo;
  EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  EFI_MP_SERVICES_WHOAMI WhoAmI;
};
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 0x10);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 0x30);
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 0x38);
