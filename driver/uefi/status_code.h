// EFI_STATUS_CODE_PROTOCOL and the status-code values the driver reports
// (PI 1.8 volume 2 section 14.2; volume 3 chapter 6).
#pragma once

#include "uefi/base.h"

// Declares the one-call protocol for reporting progress and errors, with code values meant to be
// combined by OR. The type argument carries the kind of code in its low bits and the severity in
// its top bits; the value argument carries class, subclass and operation.
#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID \
  {0xd2b2b828, 0x0826, 0x48a7, {0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0}}

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Leads any extended data; 2 + 2 + 16 bytes give the asserted 20.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

#define EFI_PROGRESS_CODE 0x00000001U
#define EFI_ERROR_CODE 0x00000002U
#define EFI_DEBUG_CODE 0x00000003U
#define EFI_ERROR_MINOR 0x40000000U
#define EFI_ERROR_MAJOR 0x80000000U
#define EFI_ERROR_UNRECOVERED 0x90000000U

#define EFI_COMPUTING_UNIT_HOST_PROCESSOR 0x00010000U
#define EFI_SUBCLASS_SPECIFIC 0x00001000U
// Works out to 0x1004, so with the host processor subclass the reported value is 0x00011004.
#define EFI_CU_HP_EC_SELF_TEST (EFI_SUBCLASS_SPECIFIC | 0x00000004U)

#define EFI_SOFTWARE 0x03000000U
#define EFI_SOFTWARE_DXE_BS_DRIVER (EFI_SOFTWARE | 0x00050000U)
#define EFI_SW_EC_START_ERROR 0x00000009U

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_STATUS_CODE_PROTOCOL) == 8);
