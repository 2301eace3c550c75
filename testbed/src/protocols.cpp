/*
 * Keeps the handle database, protocol notifications and configuration tables in fixed static
 * arrays, so a handle or registration key is a pointer to an array slot whose signature marks it
 * as in use. The services validate such pointers, then work through shared helpers: InstallOne
 * adds an interface and calls NotifyInstalled, which queues it for matching registrations and
 * signals their events, and the locate services read the result. Installs and uninstalls change
 * the database at TPL_NOTIFY, so a notify function at or below that level starts only after the
 * change is complete.
 */
#include "protocols.h"

#include "boot_services.h"
#include "events.h"
#include "memory_map.h"
#include "service_trace.h"

namespace tb {
namespace {

constexpr UINT32 HandleSignature = 0x4C444E48;  // "HNDL"
constexpr UINT32 MaxHandles = 128;
HANDLE_RECORD Handles[MaxHandles];
// Grows with each new handle and is never reused, so it gives creation order even when slots are
// recycled.
UINT64 NextOrder = 1;

constexpr UINT32 RegistrationSignature = 0x59544F4E;  // "NOTY"
constexpr UINT32 MaxRegistrations = 64;
constexpr UINT32 RegistrationQueue = 32;
// One notify registration with a ring of installs not yet fetched. Head and Tail only grow, and
// the slot is taken modulo 32: with Head 5 and Tail 33, 28 entries wait and the next goes to slot
// 1. The counters may wrap because 32 divides 2^32.
struct REGISTRATION {
  UINT32 Signature;
  EFI_GUID Guid;
  EFI_EVENT Event;
  EFI_HANDLE PendingHandles[RegistrationQueue];
  VOID *PendingInterfaces[RegistrationQueue];
  UINT32 Head, Tail;  // Tail - Head entries waiting
};
REGISTRATION Registrations[MaxRegistrations];

constexpr UINT32 MaxTables = 32;
EFI_CONFIGURATION_TABLE Tables[MaxTables];

int FindOnHandle(const HANDLE_RECORD &h, const EFI_GUID &g) {
  for (UINT32 i = 0; i < h.Count; ++i)
    if (GuidEquals(h.Protocols[i].Guid, g)) return static_cast<int>(i);
  return -1;
}

REGISTRATION *RegistrationFromKey(VOID *key) {
  REGISTRATION *r = static_cast<REGISTRATION *>(key);
  // The range is checked first, so a pointer outside the array is not dereferenced.
  if (r < &Registrations[0] || r >= &Registrations[MaxRegistrations] || r->Signature != RegistrationSignature)
    return nullptr;
  return r;
}

void NotifyInstalled(const EFI_GUID &g, EFI_HANDLE handle, VOID *iface) {
  for (UINT32 i = 0; i < MaxRegistrations; ++i) {
    REGISTRATION &r = Registrations[i];
    if (r.Signature != RegistrationSignature || !GuidEquals(r.Guid, g)) continue;
    // A full queue drops the new entry, but the event is still signalled.
    if (r.Tail - r.Head < RegistrationQueue) {
      r.PendingHandles[r.Tail % RegistrationQueue] = handle;
      r.PendingInterfaces[r.Tail % RegistrationQueue] = iface;
      ++r.Tail;
    }
    SignalEventService(r.Event);
  }
}

EFI_STATUS InstallOne(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface, UINT64 caller) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HANDLE_RECORD *h = nullptr;
  if (*Handle == nullptr) {
    for (UINT32 i = 0; i < MaxHandles && h == nullptr; ++i)
      if (Handles[i].Signature != HandleSignature) h = &Handles[i];
    if (h == nullptr) return EFI_OUT_OF_RESOURCES;
    *h = HANDLE_RECORD{};
    h->Signature = HandleSignature;
    h->Order = NextOrder++;
    h->CreatedByDriver = InDriverImage(caller);
  } else {
    h = HandleFromPointer(*Handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
  }
  // A handle carries a GUID at most once, which lets FindOnHandle stop at the first match. A
  // handle created just above is empty, so neither this check nor the next can fail and leave it
  // behind without protocols.
  if (FindOnHandle(*h, *Protocol) >= 0) return EFI_INVALID_PARAMETER;
  if (h->Count == 16) return EFI_OUT_OF_RESOURCES;
  h->Protocols[h->Count++] = PROTOCOL_INSTANCE{*Protocol, Interface};
  *Handle = h;
  // Last, so that the instance and the caller's handle are in place when events are signalled.
  NotifyInstalled(*Protocol, h, Interface);
  return EFI_SUCCESS;
}

EFI_STATUS UninstallOne(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  HANDLE_RECORD *h = HandleFromPointer(Handle);
  if (h == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  int k = FindOnHandle(*h, *Protocol);
  // The interface must match too; the GUID alone does not remove an instance.
  if (k < 0 || h->Protocols[k].Interface != Interface) return EFI_NOT_FOUND;
  for (UINT32 i = static_cast<UINT32>(k); i + 1 < h->Count; ++i) h->Protocols[i] = h->Protocols[i + 1];
  // A handle lives as long as it has protocols. Clearing the signature frees the slot and makes
  // HandleFromPointer refuse the old handle.
  if (--h->Count == 0) h->Signature = 0;
  return EFI_SUCCESS;
}

// Handles carrying Protocol (all handles when Protocol is null), in creation order.
UINT32 Collect(const EFI_GUID *Protocol, EFI_HANDLE *out, UINT32 max) {
  UINT32 n = 0;
  // Searching for each order number in turn needs no sorting; numbers of freed handles match
  // nothing.
  for (UINT64 order = 1; order < NextOrder; ++order) {
    for (UINT32 i = 0; i < MaxHandles; ++i) {
      HANDLE_RECORD &h = Handles[i];
      if (h.Signature != HandleSignature || h.Order != order) continue;
      if (Protocol == nullptr || FindOnHandle(h, *Protocol) >= 0) {
        // Matches past max are counted but not stored, so the result can exceed max.
        if (n < max) out[n] = &h;
        ++n;
      }
    }
  }
  return n;
}

}  // namespace

HANDLE_RECORD *HandleFromPointer(EFI_HANDLE Handle) {
  HANDLE_RECORD *h = static_cast<HANDLE_RECORD *>(Handle);
  if (h < &Handles[0] || h >= &Handles[MaxHandles] || h->Signature != HandleSignature) return nullptr;
  return h;
}

// Goes by array slot, so if several handles carry the same pair, the first slot wins, which need
// not be the oldest handle.
EFI_HANDLE HandleOfInterface(const EFI_GUID &Protocol, const VOID *Interface) {
  for (UINT32 i = 0; i < MaxHandles; ++i) {
    if (Handles[i].Signature != HandleSignature) continue;
    int k = FindOnHandle(Handles[i], Protocol);
    if (k >= 0 && Handles[i].Protocols[k].Interface == Interface) return &Handles[i];
  }
  return nullptr;
}

VOID *FindProtocol(const EFI_GUID &Protocol) {
  VOID *iface = nullptr;
  return EFI_ERROR(LocateProtocolService(const_cast<EFI_GUID *>(&Protocol), nullptr, &iface)) ? nullptr : iface;
}

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  // Taken here because inside InstallOne the return address would point into this function. It
  // decides CreatedByDriver.
  UINT64 caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
  if (InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  EFI_TPL old = RaiseTplService(TPL_NOTIFY);
  EFI_STATUS s = InstallOne(Handle, Protocol, Interface, caller);
  RestoreTplService(old);
  return s;
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface) {
  HANDLE_RECORD *h = HandleFromPointer(Handle);
  if (h == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  int k = FindOnHandle(*h, *Protocol);
  if (k < 0 || h->Protocols[k].Interface != OldInterface) return EFI_NOT_FOUND;
  EFI_TPL old = RaiseTplService(TPL_NOTIFY);
  // The instance keeps its place on the handle, and registrations are notified as for a new
  // install, even when both pointers are equal.
  h->Protocols[k].Interface = NewInterface;
  NotifyInstalled(*Protocol, h, NewInterface);
  RestoreTplService(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  EFI_TPL old = RaiseTplService(TPL_NOTIFY);
  EFI_STATUS s = UninstallOne(Handle, Protocol, Interface);
  RestoreTplService(old);
  return s;
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  HANDLE_RECORD *h = HandleFromPointer(Handle);
  if (h == nullptr || Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  int k = FindOnHandle(*h, *Protocol);
  if (k < 0) {
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Interface = h->Protocols[k].Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE,
                                      EFI_HANDLE, UINT32 Attributes) {
  HANDLE_RECORD *h = HandleFromPointer(Handle);
  if (h == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Interface == nullptr && Attributes != 0x00000004U /* TEST_PROTOCOL */) return EFI_INVALID_PARAMETER;
  int k = FindOnHandle(*h, *Protocol);
  if (k < 0) {
    if (Interface != nullptr) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (Interface != nullptr) *Interface = h->Protocols[k].Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE, EFI_HANDLE) {
  HANDLE_RECORD *h = HandleFromPointer(Handle);
  if (h == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // OpenProtocolService records no opens, so there is nothing to release, and closing only
  // confirms that the protocol is present.
  return FindOnHandle(*h, *Protocol) >= 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr || EventFromHandle(Event) == nullptr)
    return EFI_INVALID_PARAMETER;
  // The key handed out is the slot's address. Protocols installed earlier are not queued, so a
  // caller that wants those must locate them separately.
  for (UINT32 i = 0; i < MaxRegistrations; ++i) {
    REGISTRATION &r = Registrations[i];
    if (r.Signature == RegistrationSignature) continue;
    r = REGISTRATION{};
    r.Signature = RegistrationSignature;
    r.Guid = *Protocol;
    r.Event = Event;
    *Registration = &r;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

// Without this NotifyInstalled would go on signalling the event. The keys of these registrations
// stop being valid, and their queued entries are lost.
void ForgetEventRegistrations(EFI_EVENT Event) {
  for (UINT32 i = 0; i < MaxRegistrations; ++i)
    if (Registrations[i].Signature == RegistrationSignature && Registrations[i].Event == Event)
      Registrations[i].Signature = 0;
}

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE found[MaxHandles];
  UINT32 n = 0;
  switch (SearchType) {
    case AllHandles:
      n = Collect(nullptr, found, MaxHandles);
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      n = Collect(Protocol, found, MaxHandles);
      break;
    case ByRegisterNotify: {
      REGISTRATION *r = RegistrationFromKey(SearchKey);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      if (r->Tail == r->Head) return EFI_NOT_FOUND;
      // A size query returns from here with the entry still queued; only a call with room for a
      // handle takes it. Each call yields one handle, so callers repeat until EFI_NOT_FOUND.
      if (*BufferSize < sizeof(EFI_HANDLE)) {
        *BufferSize = sizeof(EFI_HANDLE);
        return EFI_BUFFER_TOO_SMALL;
      }
      if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
      Buffer[0] = r->PendingHandles[r->Head % RegistrationQueue];
      ++r->Head;
      *BufferSize = sizeof(EFI_HANDLE);
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (n == 0) return EFI_NOT_FOUND;
  UINTN needed = n * sizeof(EFI_HANDLE);
  // Three matching handles need 24 bytes: a call with size 0 gets EFI_BUFFER_TOO_SMALL and 24, and
  // a second call with that size gets the handles.
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < n; ++i) Buffer[i] = found[i];
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN size = 0;
  // With size 0 a match ends in EFI_BUFFER_TOO_SMALL, so other results mean that nothing was found
  // or an argument was bad.
  EFI_STATUS s = LocateHandleService(SearchType, Protocol, SearchKey, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) {
    *NoHandles = 0;
    *Buffer = nullptr;
    return s == EFI_SUCCESS ? EFI_NOT_FOUND : s;
  }
  VOID *mem = nullptr;
  if (EFI_ERROR(AllocatePoolService(EfiBootServicesData, size, &mem))) return EFI_OUT_OF_RESOURCES;
  // The second call writes the size really used, from which the count is derived. On success the
  // pool buffer belongs to the caller.
  s = LocateHandleService(SearchType, Protocol, SearchKey, &size, static_cast<EFI_HANDLE *>(mem));
  if (EFI_ERROR(s)) {
    FreePoolService(mem);
    return s;
  }
  *NoHandles = size / sizeof(EFI_HANDLE);
  *Buffer = static_cast<EFI_HANDLE *>(mem);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocolService(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // Takes the oldest queued install. LocateHandleService consumes the same queue, so an entry
  // fetched by one is gone for the other.
  if (Registration != nullptr) {
    REGISTRATION *r = RegistrationFromKey(Registration);
    if (r == nullptr || r->Tail == r->Head) return EFI_NOT_FOUND;
    *Interface = r->PendingInterfaces[r->Head % RegistrationQueue];
    ++r->Head;
    return EFI_SUCCESS;
  }
  EFI_HANDLE first = nullptr;
  if (Collect(Protocol, &first, 1) == 0) return EFI_NOT_FOUND;
  HANDLE_RECORD *h = static_cast<HANDLE_RECORD *>(first);
  *Interface = h->Protocols[FindOnHandle(*h, *Protocol)].Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesService(EFI_HANDLE *Handle, ...) {
  UINT64 caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID *guids[16];
  VOID *ifaces[16];
  UINT32 n = 0;
  // EFIAPI functions use the Microsoft x64 convention, whose variable arguments need the matching
  // list type.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  for (;;) {
    EFI_GUID *g = __builtin_va_arg(ap, EFI_GUID *);
    // Only a null GUID ends the list; a null interface is accepted.
    if (g == nullptr) break;
    VOID *iface = __builtin_va_arg(ap, VOID *);
    // Refused before anything is installed, so no rollback is needed.
    if (n == 16) {
      __builtin_ms_va_end(ap);
      return EFI_OUT_OF_RESOURCES;
    }
    guids[n] = g;
    ifaces[n] = iface;
    ++n;
  }
  __builtin_ms_va_end(ap);
  TraceDriverService(__builtin_return_address(0), ServiceInstallProtocols, n != 0 ? guids[0]->Data1 : 0);
  EFI_TPL old = RaiseTplService(TPL_NOTIFY);
  EFI_HANDLE original = *Handle;
  EFI_STATUS s = EFI_SUCCESS;
  UINT32 done = 0;
  for (; done < n; ++done) {
    s = InstallOne(Handle, guids[done], ifaces[done], caller);
    if (EFI_ERROR(s)) break;
  }
  // Undoes the pairs in reverse, starting below the one that failed: after a failure at index 2,
  // pairs 1 and 0 are removed. If the handle was created here, removing its last protocol frees
  // it, and the caller's variable goes back to null.
  if (EFI_ERROR(s)) {
    while (done-- != 0) UninstallOne(*Handle, guids[done], ifaces[done]);
    *Handle = original;
  }
  RestoreTplService(old);
  return s;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesService(EFI_HANDLE Handle, ...) {
  EFI_GUID *guids[16];
  VOID *ifaces[16];
  UINT32 n = 0;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  for (;;) {
    EFI_GUID *g = __builtin_va_arg(ap, EFI_GUID *);
    if (g == nullptr || n == 16) break;
    guids[n] = g;
    ifaces[n] = __builtin_va_arg(ap, VOID *);
    ++n;
  }
  __builtin_ms_va_end(ap);
  EFI_TPL old = RaiseTplService(TPL_NOTIFY);
  EFI_STATUS s = EFI_SUCCESS;
  UINT32 done = 0;
  for (; done < n; ++done) {
    s = UninstallOne(Handle, guids[done], ifaces[done]);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    while (done-- != 0) InstallOne(&Handle, guids[done], ifaces[done], 0);
    // Replaces the code from UninstallOne, such as EFI_NOT_FOUND.
    s = EFI_INVALID_PARAMETER;
  }
  RestoreTplService(old);
  return s;
}

EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  HANDLE_RECORD *h = HandleFromPointer(Handle);
  if (h == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  VOID *mem = nullptr;
  if (EFI_ERROR(AllocatePoolService(EfiBootServicesData, h->Count * sizeof(EFI_GUID *) + 8, &mem)))
    return EFI_OUT_OF_RESOURCES;
  EFI_GUID **list = static_cast<EFI_GUID **>(mem);
  // The list points at the GUIDs inside the handle record, so it holds good only until the
  // handle's protocols change; the caller owns just the array.
  for (UINT32 i = 0; i < h->Count; ++i) list[i] = &h->Protocols[i].Guid;
  *ProtocolBuffer = list;
  *ProtocolBufferCount = h->Count;
  return EFI_SUCCESS;
}

// Must run before the first table is installed, because the service below takes its count from
// SystemTable. The array never moves, so this pointer stays valid.
void ConfigurationTableInit() {
  SystemTable.ConfigurationTable = Tables;
  SystemTable.NumberOfTableEntries = 0;
}

// Guid is the key: a new one adds a table, a known one replaces its pointer, and a null Table
// removes the entry.
EFI_STATUS EFIAPI InstallConfigurationTableService(EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN n = SystemTable.NumberOfTableEntries;
  for (UINTN i = 0; i < n; ++i) {
    if (!GuidEquals(Tables[i].VendorGuid, *Guid)) continue;
    if (Table == nullptr) {
      for (UINTN j = i; j + 1 < n; ++j) Tables[j] = Tables[j + 1];
      SystemTable.NumberOfTableEntries = n - 1;
    } else {
      Tables[i].VendorTable = Table;
    }
    // The entry count lies under the header's checksum, so the checksum is renewed before the
    // event group is signalled and its listeners look at the table.
    UpdateSystemTableCrc();
    SignalGroup(*Guid);
    return EFI_SUCCESS;
  }
  if (Table == nullptr) return EFI_NOT_FOUND;
  if (n == MaxTables) return EFI_OUT_OF_RESOURCES;
  Tables[n] = EFI_CONFIGURATION_TABLE{*Guid, Table};
  SystemTable.NumberOfTableEntries = n + 1;
  UpdateSystemTableCrc();
  SignalGroup(*Guid);
  return EFI_SUCCESS;
}

}  // namespace tb
