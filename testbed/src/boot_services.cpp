/*
 * Builds the EFI system table and boot services table the driver is given, and ends boot services
 * on request. BootServicesInit wires each slot to a service from the memory, event and protocol
 * code, to a small local one, or to a stub that refuses, and then seals both tables with a CRC32.
 * Crc32 also backs the CalculateCrc32 service. A later change to SystemTable has to be followed by
 * UpdateSystemTableCrc, or its header checksum no longer matches. ExitBootServicesService is the
 * one-way step: once it succeeds, Ended stays set and the boot services pointer is gone from the
 * system table.
 */
#include "boot_services.h"

#include "ap_real_mode.h"
#include "console.h"
#include "events.h"
#include "machine.h"
#include "memory_map.h"
#include "protocols.h"

namespace tb {

EFI_SYSTEM_TABLE SystemTable;
EFI_BOOT_SERVICES BootServices;
bool ExitBootServicesSkipsEventGroup;

namespace {

bool Ended;
UINT64 MonotonicCount;
const char16_t VendorName[] = u"x64cpu testbed";

// Services the driver has no business calling here: each says who called it, once, and
// refuses. The arguments are ignored, so one signature fits every slot.
#define UNIMPLEMENTED_SERVICE(name)                                                          \
  EFI_STATUS EFIAPI Unimplemented##name() {                                                \
    static bool said;                                                                      \
    if (!said) {                                                                           \
      said = true;                                                                         \
      Print("# testbed: boot service " #name " is not provided (caller %p)\n",            \
            __builtin_return_address(0));                                                  \
    }                                                                                      \
    return EFI_UNSUPPORTED;                                                                \
  }
UNIMPLEMENTED_SERVICE(LocateDevicePath)
UNIMPLEMENTED_SERVICE(LoadImage)
UNIMPLEMENTED_SERVICE(StartImage)
UNIMPLEMENTED_SERVICE(Exit)
UNIMPLEMENTED_SERVICE(UnloadImage)
UNIMPLEMENTED_SERVICE(ConnectController)
UNIMPLEMENTED_SERVICE(DisconnectController)
UNIMPLEMENTED_SERVICE(OpenProtocolInformation)
#undef UNIMPLEMENTED_SERVICE

template <typename T, typename F>
T As(F f) {
  return reinterpret_cast<T>(f);
}

EFI_STATUS EFIAPI StallService(UINTN Microseconds) {
  StallUs(Microseconds);
  return EFI_SUCCESS;
}

// Accepts every setting and arms nothing, so a caller sees success and no watchdog ever fires from
// here.
EFI_STATUS EFIAPI SetWatchdogTimerService(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }

// The counter is raised before it is stored, so the first caller gets 1 and 0 is never handed out
// at the start.
EFI_STATUS EFIAPI GetNextMonotonicCountService(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ++MonotonicCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32Service(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  // Zero length is refused here, although Crc32 itself would accept it and return 0.
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// memmove rather than memcpy, because CopyMem has to work for overlapping buffers.
VOID EFIAPI CopyMemoryService(VOID *Destination, VOID *Source, UINTN Length) { memmove(Destination, Source, Length); }
// SetMem takes the size before the value and memset the value before the size, so the arguments
// swap places.
VOID EFIAPI FillMemoryService(VOID *Buffer, UINTN Size, UINT8 Value) { memset(Buffer, Value, Size); }

EFI_STATUS EFIAPI ExitBootServicesService(EFI_HANDLE ImageHandle, UINTN MapKey) {
  if (Ended) return EFI_INVALID_PARAMETER;
  // The key must match the current memory map. Both refusals come before anything is torn down, so
  // after a stale key the caller can fetch the map again and retry with boot services intact.
  if (MapKey != MemoryMapKey()) return EFI_INVALID_PARAMETER;
  // The exit group runs first, while the tick, the interrupt state and the table pointers are
  // still as its notifications knew them.
  if (!ExitBootServicesSkipsEventGroup) SignalGroup(ExitBootServicesEventGroup);
  StopTimerForExit();
  DisarmWarmResetVector();
  if (CpuArch != nullptr) CpuArch->DisableInterrupt(CpuArch);
  // Needed as well as the CpuArch call above, which is skipped when no CPU protocol is installed:
  // either way this processor leaves with interrupts off.
  Cli();
  Ended = true;
  SystemTable.BootServices = nullptr;
  SystemTable.ConIn = nullptr;
  SystemTable.ConOut = nullptr;
  SystemTable.StdErr = nullptr;
  // Comes after the four pointers are cleared, since they lie inside the checksummed range.
  UpdateSystemTableCrc();
  return EFI_SUCCESS;
}

}  // namespace

// Bitwise CRC-32 with the reflected polynomial, starting from all ones and inverted at the end.
// Size 0 skips the loop and gives ~0xFFFFFFFF = 0; the nine ASCII bytes "123456789" give
// 0xCBF43926.
UINT32 Crc32(const void *Data, UINTN Size) {
  const UINT8 *p = static_cast<const UINT8 *>(Data);
  UINT32 crc = 0xFFFFFFFFU;
  for (UINTN i = 0; i < Size; ++i) {
    crc ^= p[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void UpdateSystemTableCrc() {
  // The checksum field is part of the range it covers, so it has to be 0 during the calculation;
  // otherwise the old value would leak into the new one.
  SystemTable.Hdr.CRC32 = 0;
  SystemTable.Hdr.CRC32 = Crc32(&SystemTable, sizeof SystemTable);
}

bool BootServicesEnded() { return Ended; }

void BootServicesInit() {
  EFI_BOOT_SERVICES &b = BootServices;
  b = EFI_BOOT_SERVICES{};
  b.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // Major revision in the high half and minor in the low half: 0x00020046, which is UEFI 2.70.
  b.Hdr.Revision = (2 << 16) | 70;
  b.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  b.RaiseTPL = RaiseTplService;
  b.RestoreTPL = RestoreTplService;
  b.AllocatePages = AllocatePagesService;
  b.FreePages = FreePagesService;
  b.GetMemoryMap = GetMemoryMapService;
  b.AllocatePool = AllocatePoolService;
  b.FreePool = FreePoolService;
  b.CreateEvent = CreateEventService;
  b.SetTimer = SetTimerService;
  b.WaitForEvent = WaitForEventService;
  b.SignalEvent = SignalEventService;
  b.CloseEvent = CloseEventService;
  b.CheckEvent = CheckEventService;
  b.InstallProtocolInterface = InstallProtocolInterfaceService;
  b.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  b.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  b.HandleProtocol = HandleProtocolService;
  b.RegisterProtocolNotify = RegisterProtocolNotifyService;
  b.LocateHandle = LocateHandleService;
  b.LocateDevicePath = As<EFI_LOCATE_DEVICE_PATH>(UnimplementedLocateDevicePath);
  b.InstallConfigurationTable = InstallConfigurationTableService;
  b.LoadImage = As<EFI_IMAGE_LOAD>(UnimplementedLoadImage);
  b.StartImage = As<EFI_IMAGE_START>(UnimplementedStartImage);
  b.Exit = As<EFI_EXIT>(UnimplementedExit);
  b.UnloadImage = As<EFI_IMAGE_UNLOAD>(UnimplementedUnloadImage);
  b.ExitBootServices = ExitBootServicesService;
  b.GetNextMonotonicCount = GetNextMonotonicCountService;
  b.Stall = StallService;
  b.SetWatchdogTimer = SetWatchdogTimerService;
  b.ConnectController = As<EFI_CONNECT_CONTROLLER>(UnimplementedConnectController);
  b.DisconnectController = As<EFI_DISCONNECT_CONTROLLER>(UnimplementedDisconnectController);
  b.OpenProtocol = OpenProtocolService;
  b.CloseProtocol = CloseProtocolService;
  b.OpenProtocolInformation = As<EFI_OPEN_PROTOCOL_INFORMATION>(UnimplementedOpenProtocolInformation);
  b.ProtocolsPerHandle = ProtocolsPerHandleService;
  b.LocateHandleBuffer = LocateHandleBufferService;
  b.LocateProtocol = LocateProtocolService;
  b.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesService;
  b.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesService;
  b.CalculateCrc32 = CalculateCrc32Service;
  b.CopyMem = CopyMemoryService;
  b.SetMem = FillMemoryService;
  b.CreateEventEx = CreateEventExService;
  // Must stay after the last slot assignment. Hdr.CRC32 is still 0 from the clearing at the top,
  // as the calculation requires.
  b.Hdr.CRC32 = Crc32(&b, sizeof b);

  SystemTable = EFI_SYSTEM_TABLE{};
  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.Revision = (2 << 16) | 70;
  SystemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SystemTable.FirmwareVendor = const_cast<CHAR16 *>(VendorName);
  SystemTable.FirmwareRevision = 1;
  SystemTable.BootServices = &BootServices;
  // Runs after SystemTable is cleared and before its checksum, so whatever it stores there is
  // neither wiped nor left out of the CRC.
  ConfigurationTableInit();
  UpdateSystemTableCrc();
}

}  // namespace tb
