// The handle and protocol database, protocol notifications and the configuration table.
#pragma once

#include "testbed.h"

namespace tb {

struct PROTOCOL_INSTANCE {
  EFI_GUID Guid;
  // Untyped, so whoever looks an interface up casts it to the type the GUID stands for, as
  // LocateCpuArch does.
  VOID *Interface;
};

struct HANDLE_RECORD {
  UINT32 Signature;
  UINT32 Count;
  UINT64 Order;  // creation order, for AllHandles
  // Entries are held by value in the record, which gives one handle room for 16 interfaces.
  PROTOCOL_INSTANCE Protocols[16];
  bool CreatedByDriver;
};

// Handle is read and written: when *Handle is null a new handle is created and stored there,
// otherwise the protocol joins the existing handle.
EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface);
EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI RegisterProtocolNotifyService(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
// BufferSize counts bytes, not handles, and goes both ways: two 8-byte handles need 16, and a
// buffer too small gets the needed size back with EFI_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer);
// NoHandles counts handles, unlike the byte size above. The buffer comes from pool and the caller
// frees it.
EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS EFIAPI LocateProtocolService(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// The arguments after Handle are pairs of GUID pointer and interface, ended by a null GUID
// pointer; without that end the callee would read past the last argument.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesService(EFI_HANDLE *Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesService(EFI_HANDLE Handle, ...);
EFI_STATUS EFIAPI OpenProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle, UINT32 Attributes);
EFI_STATUS EFIAPI CloseProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                       EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
EFI_STATUS EFIAPI InstallConfigurationTableService(EFI_GUID *Guid, VOID *Table);

// Drops the notification registrations of a closed event.
void ForgetEventRegistrations(EFI_EVENT Event);

HANDLE_RECORD *HandleFromPointer(EFI_HANDLE Handle);  // null when not a live handle
// The handle that carries Interface for Protocol, or null.
EFI_HANDLE HandleOfInterface(const EFI_GUID &Protocol, const VOID *Interface);
VOID *FindProtocol(const EFI_GUID &Protocol);  // first instance, or null

void ConfigurationTableInit();

}  // namespace tb
