// The image entry point, called once by the DXE dispatcher on the bootstrap processor.
#include "core/startup_sequence.h"
#include "platform/firmware.h"

extern "C" EFI_STATUS EFIAPI CpuDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CacheFirmwareTables(SystemTable);
  return StartCpuServices(ImageHandle);
}
