// The platform's protocols that the driver locates: status codes (recorded for the scenarios)
// and the platform configuration database (token 0x4EA answers the boot's sleep= setting, token
// 0x4EB the expected processor count: fw_cfg's count with the expect-cpus word, else 0).
#pragma once

#include "testbed.h"

namespace tb {

struct STATUS_CODE_RECORD {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  EFI_GUID CallerId;
  bool HasCallerId;
  bool HasData;
};

void InstallPlatformProtocols();
UINT32 StatusCodeCount();
const STATUS_CODE_RECORD &StatusCodeByIndex(UINT32 Index);
UINT32 SleepSettingReads();
UINT32 ExpectedProcessorsReads();
UINT32 UnknownTokenReads();

}  // namespace tb
