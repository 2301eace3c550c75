// Protocols a test installs on demand: the platform configuration database, status codes,
// the timer architectural protocol and SMM base 2. One static record each (one Firmware is
// active at a time); the members forward to the active Firmware.
#include "sim/firmware_internal.h"

namespace sim {

namespace {

constexpr EFI_GUID SettingsGuid = PLATFORM_SETTINGS_PROTOCOL_GUID;
constexpr EFI_GUID StatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
constexpr EFI_GUID TimerArchGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID SmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;

VOID EFIAPI SettingsSelectSku(UINTN sku) {
  Firmware &fw = ActiveFirmware();
  // The function returns nothing, so a failure status from Enter has no way to the caller and is
  // not looked at.
  fw.Enter(Service::PlatformSettingsSelectSku);
  fw.Log(Service::PlatformSettingsSelectSku, EFI_SUCCESS, sku);
}

// One body serves all four widths. The cast keeps the low bits, so a setting of 0x1FF read as
// UINT8 gives 0xFF, and the log shows that narrowed value.
template <typename T, unsigned Width, Service S> T EFIAPI SettingsRead(UINTN token) {
  Firmware &fw = ActiveFirmware();
  fw.Enter(S);
  T value = static_cast<T>(fw.ReadSetting(Width, token));
  fw.Log(S, EFI_SUCCESS, token, value);
  return value;
}

// Filled by position, so the entries must stay in the order in which the protocol structure
// declares its members.
PLATFORM_SETTINGS_PROTOCOL g_settings = {
    SettingsSelectSku,
    SettingsRead<UINT8, 8, Service::PlatformSettingsRead8>,
    SettingsRead<UINT16, 16, Service::PlatformSettingsRead16>,
    SettingsRead<UINT32, 32, Service::PlatformSettingsRead32>,
    SettingsRead<UINT64, 64, Service::PlatformSettingsRead64>,
};

EFI_STATUS EFIAPI ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID *callerId, EFI_STATUS_CODE_DATA *data) {
  Firmware &fw = ActiveFirmware();
  // A nonzero status from Enter is an injected failure. Returning here, before RecordStatusCode,
  // means a failed report is logged as a call but does not appear among the recorded status codes.
  // The timer functions below follow the same pattern.
  if (EFI_STATUS injected = fw.Enter(Service::ReportStatusCode)) {
    return fw.LogInjected(Service::ReportStatusCode, injected, type, value, instance);
  }
  // The caller's GUID is copied, so the report does not depend on the pointer after the call. The
  // flag tells a null callerId from a GUID that is all zero.
  StatusCodeReport report{type, value, instance, callerId != nullptr, callerId != nullptr ? *callerId : EFI_GUID{},
                          data};
  return fw.Log(Service::ReportStatusCode, fw.RecordStatusCode(report), type, value, instance);
}

EFI_STATUS_CODE_PROTOCOL g_statusCode = {ReportStatus};

EFI_STATUS EFIAPI TimerRegisterHandler(EFI_TIMER_ARCH_PROTOCOL *, EFI_TIMER_NOTIFY notify) {
  Firmware &fw = ActiveFirmware();
  if (EFI_STATUS injected = fw.Enter(Service::TimerRegisterHandler)) {
    return fw.LogInjected(Service::TimerRegisterHandler, injected, reinterpret_cast<uint64_t>(notify));
  }
  // The handler is only logged; it is neither stored nor called here.
  return fw.Log(Service::TimerRegisterHandler, EFI_SUCCESS, reinterpret_cast<uint64_t>(notify));
}

EFI_STATUS EFIAPI TimerSetPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 period) {
  Firmware &fw = ActiveFirmware();
  if (EFI_STATUS injected = fw.Enter(Service::TimerSetTimerPeriod)) {
    return fw.LogInjected(Service::TimerSetTimerPeriod, injected, period);
  }
  // The new period is stored while the arguments are evaluated, so it is in force before Log runs.
  // An injected failure leaves the old one.
  return fw.Log(Service::TimerSetTimerPeriod, fw.SetTimerPeriodValue(period), period);
}

EFI_STATUS EFIAPI TimerGetPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 *period) {
  Firmware &fw = ActiveFirmware();
  if (EFI_STATUS injected = fw.Enter(Service::TimerGetTimerPeriod)) {
    return fw.LogInjected(Service::TimerGetTimerPeriod, injected);
  }
  // Checked after Enter, so an injected failure takes precedence over the null pointer, and the
  // rejected call is still logged.
  if (period == nullptr) return fw.Log(Service::TimerGetTimerPeriod, EFI_INVALID_PARAMETER);
  *period = fw.TimerPeriod();
  return fw.Log(Service::TimerGetTimerPeriod, EFI_SUCCESS, *period);
}

EFI_STATUS EFIAPI TimerSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL *) {
  Firmware &fw = ActiveFirmware();
  if (EFI_STATUS injected = fw.Enter(Service::TimerGenerateSoftInterrupt)) {
    return fw.LogInjected(Service::TimerGenerateSoftInterrupt, injected, 0);
  }
  // Success is all the caller gets: no interrupt is raised here.
  return fw.Log(Service::TimerGenerateSoftInterrupt, EFI_SUCCESS);
}

EFI_TIMER_ARCH_PROTOCOL g_timerArch = {TimerRegisterHandler, TimerSetPeriod, TimerGetPeriod, TimerSoftInterrupt};

EFI_STATUS EFIAPI SmmInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *inSmram) {
  Firmware &fw = ActiveFirmware();
  if (EFI_STATUS injected = fw.Enter(Service::SmmInSmm)) return fw.LogInjected(Service::SmmInSmm, injected, 0);
  if (inSmram == nullptr) return fw.Log(Service::SmmInSmm, EFI_INVALID_PARAMETER);
  *inSmram = fw.InSmm() ? TRUE : FALSE;
  return fw.Log(Service::SmmInSmm, EFI_SUCCESS, *inSmram);
}

EFI_SMM_BASE2_PROTOCOL g_smmBase2 = {SmmInSmm,
                                     StubFor<Service::SmmGetSmstLocation, EFI_SMM_GET_SMST_LOCATION2>::Call};

} // namespace

uint64_t Firmware::ReadSetting(unsigned width, UINTN token) {
  // Noted before the lookup, so reads of tokens nobody set are on record too. Those give 0, and
  // find is used so that they add no entry. Width plays no part in the lookup: one token has one
  // value, which SettingsRead narrows.
  settingReads_.push_back({width, token});
  auto it = settings_.find(token);
  return it == settings_.end() ? 0 : it->second;
}

EFI_STATUS Firmware::RecordStatusCode(const StatusCodeReport &report) {
  statusCodes_.push_back(report);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SetTimerPeriodValue(uint64_t period) {
  // The list keeps each successful write in order, repeats included, while timerPeriod_ holds just
  // the latest.
  timerPeriodWrites_.push_back(period);
  timerPeriod_ = period;
  return EFI_SUCCESS;
}

EFI_HANDLE Firmware::InstallPlatformSettings() { return InstallProtocol(SettingsGuid, &g_settings); }
EFI_HANDLE Firmware::InstallStatusCode() { return InstallProtocol(StatusCodeGuid, &g_statusCode); }

EFI_HANDLE Firmware::InstallTimerArch(uint64_t initialPeriod) {
  // Set before the install, which signals registered events: a notification function may ask for
  // the period at once. The initial value does not count as a write in timerPeriodWrites_.
  timerPeriod_ = initialPeriod;
  return InstallProtocol(TimerArchGuid, &g_timerArch);
}

EFI_HANDLE Firmware::InstallSmmBase2(bool inSmm) {
  // Set first for the same reason, so that a notified caller already gets the right answer from
  // SmmInSmm.
  inSmm_ = inSmm;
  return InstallProtocol(SmmBase2Guid, &g_smmBase2);
}

} // namespace sim
