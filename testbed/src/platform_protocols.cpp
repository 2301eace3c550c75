/*
 * Answers the driver's status-code and settings calls and counts them, so scenarios can check
 * afterwards what was asked. InstallPlatformProtocols publishes two static interface tables; calls
 * through them update the counters and the Codes array, which the accessors at the end read.
 * Nothing here resets this state, so the counts keep adding up.
 */
#include "platform_protocols.h"

#include "console.h"
#include "protocols.h"
#include "service_trace.h"

namespace tb {
namespace {

constexpr UINT32 MaxCodes = 64;
STATUS_CODE_RECORD Codes[MaxCodes];
UINT32 CodeCount;
UINT32 SleepReads;
UINT32 ExpectedReads;
UINT32 UnknownReads;

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  // Once 64 records are held, later codes are dropped but still answered with success, so a count
  // of 64 can mean that more were reported.
  if (CodeCount < MaxCodes) {
    STATUS_CODE_RECORD &r = Codes[CodeCount++];
    r = STATUS_CODE_RECORD{};
    r.Type = Type;
    r.Value = Value;
    r.Instance = Instance;
    r.HasCallerId = CallerId != nullptr;
    if (CallerId != nullptr) r.CallerId = *CallerId;
    // Only the presence of Data is kept, not its contents.
    r.HasData = Data != nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL StatusCode = {ReportStatusCode};

void Unknown(UINTN token, unsigned bits) {
  ++UnknownReads;
  Print("# testbed: platform setting token 0x%lx (%u bits) is unknown; answering 0\n", token, bits);
}

VOID EFIAPI SelectSku(UINTN) {}
UINT8 EFIAPI Read8(UINTN Token) {
  // The return address tells the trace which code made the call.
  TraceDriverService(__builtin_return_address(0), ServiceSettingRead, Token);
  if (Token == AP_SLEEP_MODE_TOKEN) {
    ++SleepReads;
    return Options.SleepModeSetting;
  }
  Unknown(Token, 8);
  return 0;
}
UINT16 EFIAPI Read16(UINTN Token) {
  Unknown(Token, 16);
  return 0;
}
UINT32 EFIAPI Read32(UINTN Token) {
  TraceDriverService(__builtin_return_address(0), ServiceSettingRead, Token);
  // The platform's processor count, when the boot says the platform knows it; 0 means "not set".
  if (Token == EXPECTED_PROCESSORS_TOKEN) {
    ++ExpectedReads;
    return Options.ExpectedProcessors;
  }
  Unknown(Token, 32);
  return 0;
}
UINT64 EFIAPI Read64(UINTN Token) {
  Unknown(Token, 64);
  return 0;
}

PLATFORM_SETTINGS_PROTOCOL Settings = {SelectSku, Read8, Read16, Read32, Read64};

}  // namespace

void InstallPlatformProtocols() {
  EFI_GUID statusGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  EFI_GUID settingsGuid = PLATFORM_SETTINGS_PROTOCOL_GUID;
  // Null handles make each install create its own handle.
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  InstallProtocolInterfaceService(&h1, &statusGuid, EFI_NATIVE_INTERFACE, &StatusCode);
  InstallProtocolInterfaceService(&h2, &settingsGuid, EFI_NATIVE_INTERFACE, &Settings);
}

UINT32 StatusCodeCount() { return CodeCount; }
// Index must be below StatusCodeCount, as slots past it hold no record.
const STATUS_CODE_RECORD &StatusCodeByIndex(UINT32 Index) { return Codes[Index]; }
UINT32 SleepSettingReads() { return SleepReads; }
UINT32 ExpectedProcessorsReads() { return ExpectedReads; }
UINT32 UnknownTokenReads() { return UnknownReads; }

}  // namespace tb
