// Handles, protocol interfaces and protocol-install notifications.
#include "sim/firmware_internal.h"

namespace sim {

namespace {
// Shared by all Firmware objects and never reset. Only the order of the numbers matters:
// FindProtocol takes the lowest.
uint64_t g_installSequence = 0;
}

// The handle is compared with the known records and never dereferenced, so a made-up value gives
// null, as does a handle that has died.
Firmware::HandleRecord *Firmware::FindHandle(EFI_HANDLE handle) const {
  for (const auto &h : handles_) {
    if (h.get() == handle) return h->alive ? h.get() : nullptr;
  }
  return nullptr;
}

Firmware::HandleRecord *Firmware::NewHandle() {
  // The record's address is the handle value. Each record is allocated on its own, so existing
  // handles stay valid when the list grows.
  handles_.push_back(std::make_unique<HandleRecord>());
  return handles_.back().get();
}

EFI_STATUS Firmware::DoInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *guid, VOID *interface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &p : h->protocols) {
      // A handle carries a protocol at most once, even with a different interface. The refusal
      // comes before anything has changed.
      if (GuidEquals(p.guid, *guid)) return EFI_INVALID_PARAMETER;
    }
  } else {
    h = NewHandle();
    *handle = h;
  }
  h->protocols.push_back({*guid, interface, ++g_installSequence});
  // Each registration for this protocol learns of the new interface and has its event signalled.
  std::vector<EventRecord *> toSignal;
  for (auto &r : registrations_) {
    if (GuidEquals(r->guid, *guid)) {
      r->pending.push_back(interface);
      toSignal.push_back(r->event);
    }
  }
  // Signalled after the loop because a notification function may register another notification,
  // which would change registrations_ during the iteration. By now the interface is also installed
  // and in every matching queue.
  for (EventRecord *e : toSignal) DoSignalEvent(e);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoUninstallProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface) {
  HandleRecord *h = FindHandle(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    if (GuidEquals(it->guid, *guid) && it->interface == interface) {
      h->protocols.erase(it);
      // Without this, DoLocateProtocol could later hand out an interface that is no longer
      // installed.
      for (auto &r : registrations_) std::erase(r->pending, interface);
      // A handle dies with its last protocol, except the image handle. The record is only marked,
      // so its address cannot come back as a new handle.
      if (h->protocols.empty() && h != imageHandle_) h->alive = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::DoHandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
  // Cleared before the checks, so that every failure leaves the caller with null.
  if (interface != nullptr) *interface = nullptr;
  HandleRecord *h = FindHandle(handle);
  if (h == nullptr || guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &p : h->protocols) {
    if (GuidEquals(p.guid, *guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::DoRegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event, VOID **registration) {
  EventRecord *e = FindEvent(event);
  if (guid == nullptr || registration == nullptr || e == nullptr) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<Registration>();
  r->guid = *guid;
  r->event = e;
  *registration = r.get();
  // The token given to the caller is the record's address, taken before the move and unchanged by
  // it. The queue starts empty: interfaces installed earlier are not reported through this
  // registration.
  registrations_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoLocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **interface) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    for (auto &r : registrations_) {
      if (r.get() != registration) continue;
      // Each call takes the oldest interface off the queue. After installs of A and B, three calls
      // give A, B and EFI_NOT_FOUND, which is how a caller knows it has drained the queue.
      if (r->pending.empty()) return EFI_NOT_FOUND;
      *interface = r->pending.front();
      r->pending.pop_front();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  // Presence is judged by the handles, because a protocol may be installed with a null interface
  // and FindProtocol's null would then be ambiguous.
  if (HandlesWith(*guid).empty()) return EFI_NOT_FOUND;
  *interface = FindProtocol(*guid);
  return EFI_SUCCESS;
}

// ---- Test-side helpers ------------------------------------------------------------------------

EFI_HANDLE Firmware::InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  EFI_HANDLE h = handle;
  return EFI_ERROR(DoInstallProtocol(&h, &guid, interface)) ? nullptr : h;
}

EFI_STATUS Firmware::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  HandleRecord *h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &p : h->protocols) {
    // Returning straight away matters: the uninstall erases the entry p refers to, so the loop
    // must not go on.
    if (GuidEquals(p.guid, guid)) return DoUninstallProtocol(handle, &guid, p.interface);
  }
  return EFI_NOT_FOUND;
}

void *Firmware::FindProtocol(const EFI_GUID &guid) const {
  // The instance installed first.
  const HandleRecord::Entry *best = nullptr;
  for (const auto &h : handles_) {
    if (!h->alive) continue;
    for (const auto &p : h->protocols) {
      // Order in handles_ is not enough, as an old handle can gain the protocol late. With
      // sequence 7 on the first handle and 4 on the second, the second wins.
      if (GuidEquals(p.guid, guid) && (best == nullptr || p.sequence < best->sequence)) best = &p;
    }
  }
  return best == nullptr ? nullptr : best->interface;
}

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_) {
    if (!h->alive) continue;
    for (const auto &p : h->protocols) {
      if (GuidEquals(p.guid, guid)) {
        out.push_back(h.get());
        break;
      }
    }
  }
  return out;
}

std::vector<EFI_GUID> Firmware::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (HandleRecord *h = FindHandle(handle)) {
    for (const auto &p : h->protocols) out.push_back(p.guid);
  }
  return out;
}

} // namespace sim
