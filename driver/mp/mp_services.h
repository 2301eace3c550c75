// The multiprocessor services as the start-up sequence and EFI_MP_SERVICES_PROTOCOL see them.
#pragma once

#include "uefi/uefi.h"

// Builds the control block, finds the processors and readies every AP. EFI_SUCCESS, or the
// status of the firmware service (poll timer, exit-boot-services event) whose failure left the
// services to the BSP alone; they are usable either way.
EFI_STATUS InitializeMpControl();

// Stops every AP by INIT, closes the poll timer and the parking events and leaves the services
// to the BSP alone, for good: the start-up's way out when the APs cannot be served (nothing
// would complete their calls, or move them out of boot-services memory when boot services
// end). Nothing to do with one processor.
void ServeAsOneProcessor();

// Total and enabled processor counts (BSP included); either output may be null, not both.
EFI_STATUS CountProcessorsEnabled(UINTN *Total, UINTN *Enabled);

// Information on one processor; SelfTestWord (may be null) receives the word recorded for it
// at start-up. Bit 24 of ProcessorNumber asks for the extended location too.
EFI_STATUS DescribeProcessor(UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION *Buffer, UINT32 *SelfTestWord);

extern EFI_MP_SERVICES_PROTOCOL MpServicesProtocol;
