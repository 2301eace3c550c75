// The multiprocessor services as the start-up sequence and EFI_MP_SERVICES_PROTOCOL see them.
#pragma once

#include "uefi/uefi.h"

// Builds the control block, finds the processors and readies every AP. Always EFI_SUCCESS.
EFI_STATUS InitializeMpControl();

// Total and enabled processor counts (BSP included); either output may be null, not both.
EFI_STATUS CountProcessorsEnabled(UINTN *Total, UINTN *Enabled);

// Information on one processor; SelfTestWord (may be null) receives the word recorded for it
// at start-up. Bit 24 of ProcessorNumber asks for the extended location too.
EFI_STATUS DescribeProcessor(UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION *Buffer, UINT32 *SelfTestWord);

extern EFI_MP_SERVICES_PROTOCOL MpServicesProtocol;
