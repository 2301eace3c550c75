// The boot services table: EFIAPI entry points (counting, failure injection, call log) and
// the page and pool allocators. Events and TPL are in event_services.cpp, handles and
// protocols in protocol_database.cpp.
#include <cstdlib>
#include <cstring>

#include "sim/firmware_internal.h"
#include "sim/physical_memory.h"

namespace sim {

namespace {

// Implements the simulated boot services. As a rule an EFIAPI wrapper finds the active Firmware,
// lets Enter count the call and perhaps inject a failure, runs the matching Do function and logs
// the outcome. FillBootServices puts the wrappers into the table and stubs into slots without one.
// The page and pool allocators at the end record each live block in pages_ and pools_, and the
// free functions accept only memory recorded there. The multiple-install wrapper calls Do
// functions directly, so its inner steps are not logged as separate service calls.
bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  if (type >= 0x70000000u) return true; // OEM and OS loader ranges
  // The three excluded types describe states of memory in the map, not uses that a caller may
  // request. Values from EfiMaxMemoryType up to 0x6FFFFFFF are refused as well.
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

// Declares fw in the caller's scope and returns from the caller when Enter yields a non-zero
// status, before the real work has changed anything. Use it once per function, as a statement, in
// functions returning EFI_STATUS, and pass at least one value to log, since the argument list
// would otherwise end in a comma.
#define INJECT(service, ...)                                                                                           \
  Firmware &fw = ActiveFirmware();                                                                                     \
  if (EFI_STATUS injected = fw.Enter(service)) return fw.LogInjected(service, injected, __VA_ARGS__)

// The service returns a level rather than a status, so whatever Enter returns is dropped and the
// raise goes ahead.
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL newTpl) {
  Firmware &fw = ActiveFirmware();
  fw.Enter(Service::RaiseTPL);
  fw.Log(Service::RaiseTPL, EFI_SUCCESS, newTpl);
  return fw.DoRaiseTpl(newTpl);
}

VOID EFIAPI BsRestoreTpl(EFI_TPL oldTpl) {
  Firmware &fw = ActiveFirmware();
  fw.Enter(Service::RestoreTPL);
  // Logged before the level drops, because lowering it can run pending notifications whose own
  // calls then follow this entry.
  fw.Log(Service::RestoreTPL, EFI_SUCCESS, oldTpl);
  fw.DoRestoreTpl(oldTpl);
}

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS *memory) {
  // Read first because an injected failure logs it; for a maximum or fixed address it is the
  // caller's request.
  uint64_t in = memory != nullptr ? *memory : 0;
  INJECT(Service::AllocatePages, type, memoryType, pages, in);
  // The false marks the block as not the simulator's own, which is what lets DoFreePages release
  // it later.
  EFI_STATUS status = fw.DoAllocatePages(type, memoryType, pages, memory, false);
  return fw.Log(Service::AllocatePages, status, type, memoryType, pages, memory != nullptr ? *memory : 0);
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  INJECT(Service::FreePages, memory, pages);
  // The free runs while the arguments of Log are being evaluated, so the entry records its
  // outcome.
  return fw.Log(Service::FreePages, fw.DoFreePages(memory, pages), memory, pages);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  INJECT(Service::AllocatePool, type, size, 0);
  EFI_STATUS status = fw.DoAllocatePool(type, size, buffer);
  // The buffer pointer is read only on success, since DoAllocatePool leaves it unwritten when it
  // fails; 0 is logged instead.
  return fw.Log(Service::AllocatePool, status, type, size,
                buffer != nullptr && !EFI_ERROR(status) ? reinterpret_cast<uint64_t>(*buffer) : 0);
}

EFI_STATUS EFIAPI BsFreePool(VOID *buffer) {
  INJECT(Service::FreePool, reinterpret_cast<uint64_t>(buffer));
  return fw.Log(Service::FreePool, fw.DoFreePool(buffer), reinterpret_cast<uint64_t>(buffer));
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event) {
  INJECT(Service::CreateEvent, type, tpl, reinterpret_cast<uint64_t>(notify), 0);
  // The null group is the only difference from BsCreateEventEx; both share DoCreateEvent.
  EFI_STATUS status = fw.DoCreateEvent(type, tpl, notify, context, nullptr, event);
  return fw.Log(Service::CreateEvent, status, type, tpl, reinterpret_cast<uint64_t>(notify),
                event != nullptr && !EFI_ERROR(status) ? reinterpret_cast<uint64_t>(*event) : 0);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                  const EFI_GUID *group, EFI_EVENT *event) {
  INJECT(Service::CreateEventEx, type, tpl, reinterpret_cast<uint64_t>(notify), 0);
  EFI_STATUS status = fw.DoCreateEvent(type, tpl, notify, context, group, event);
  return fw.Log(Service::CreateEventEx, status, type, tpl, reinterpret_cast<uint64_t>(notify),
                event != nullptr && !EFI_ERROR(status) ? reinterpret_cast<uint64_t>(*event) : 0);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  INJECT(Service::SetTimer, reinterpret_cast<uint64_t>(event), type, triggerTime);
  return fw.Log(Service::SetTimer, fw.DoSetTimer(event, type, triggerTime), reinterpret_cast<uint64_t>(event), type,
                triggerTime);
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT event) {
  INJECT(Service::SignalEvent, reinterpret_cast<uint64_t>(event));
  return fw.Log(Service::SignalEvent, fw.DoSignalEvent(event), reinterpret_cast<uint64_t>(event));
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT event) {
  INJECT(Service::CloseEvent, reinterpret_cast<uint64_t>(event));
  return fw.Log(Service::CloseEvent, fw.DoCloseEvent(event), reinterpret_cast<uint64_t>(event));
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT event) {
  INJECT(Service::CheckEvent, reinterpret_cast<uint64_t>(event));
  return fw.Log(Service::CheckEvent, fw.DoCheckEvent(event), reinterpret_cast<uint64_t>(event));
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                             VOID *interface) {
  // Taken before the install, so an injected failure logs the handle as the caller passed it.
  uint64_t h = handle != nullptr ? reinterpret_cast<uint64_t>(*handle) : 0;
  INJECT(Service::InstallProtocolInterface, h, GuidData1(protocol), reinterpret_cast<uint64_t>(interface));
  // Native is the only interface type accepted; any other is refused without touching the
  // database.
  EFI_STATUS status = type != EFI_NATIVE_INTERFACE ? EFI_INVALID_PARAMETER : fw.DoInstallProtocol(handle, protocol, interface);
  // The handle is read again here, because the install may have stored a new one where the caller
  // passed null.
  return fw.Log(Service::InstallProtocolInterface, status, handle != nullptr ? reinterpret_cast<uint64_t>(*handle) : 0,
                GuidData1(protocol), reinterpret_cast<uint64_t>(interface));
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID *protocol, VOID *interface) {
  INJECT(Service::UninstallProtocolInterface, reinterpret_cast<uint64_t>(handle), GuidData1(protocol),
         reinterpret_cast<uint64_t>(interface));
  return fw.Log(Service::UninstallProtocolInterface, fw.DoUninstallProtocol(handle, protocol, interface),
                reinterpret_cast<uint64_t>(handle), GuidData1(protocol), reinterpret_cast<uint64_t>(interface));
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  INJECT(Service::HandleProtocol, reinterpret_cast<uint64_t>(handle), GuidData1(protocol), 0);
  EFI_STATUS status = fw.DoHandleProtocol(handle, protocol, interface);
  return fw.Log(Service::HandleProtocol, status, reinterpret_cast<uint64_t>(handle), GuidData1(protocol),
                interface != nullptr ? reinterpret_cast<uint64_t>(*interface) : 0);
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  INJECT(Service::RegisterProtocolNotify, reinterpret_cast<uint64_t>(event), GuidData1(protocol), 0);
  EFI_STATUS status = fw.DoRegisterProtocolNotify(protocol, event, registration);
  return fw.Log(Service::RegisterProtocolNotify, status, reinterpret_cast<uint64_t>(event), GuidData1(protocol),
                registration != nullptr && !EFI_ERROR(status) ? reinterpret_cast<uint64_t>(*registration) : 0);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID *guid, VOID *table) {
  INJECT(Service::InstallConfigurationTable, 0, GuidData1(guid), reinterpret_cast<uint64_t>(table));
  return fw.Log(Service::InstallConfigurationTable, fw.DoInstallConfigurationTable(guid, table), 0, GuidData1(guid),
                reinterpret_cast<uint64_t>(table));
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE image, UINTN mapKey) {
  INJECT(Service::ExitBootServices, reinterpret_cast<uint64_t>(image), mapKey);
  // The image handle and map key are only logged; neither is passed on to fw.ExitBootServices.
  return fw.Log(Service::ExitBootServices, fw.ExitBootServices(), reinterpret_cast<uint64_t>(image), mapKey);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *count) {
  INJECT(Service::GetNextMonotonicCount, 0);
  // Rejected before a count is drawn, so a bad call does not use one up.
  if (count == nullptr) return fw.Log(Service::GetNextMonotonicCount, EFI_INVALID_PARAMETER, 0);
  *count = fw.NextMonotonicCount();
  return fw.Log(Service::GetNextMonotonicCount, EFI_SUCCESS, *count);
}

EFI_STATUS EFIAPI BsStall(UINTN microseconds) {
  INJECT(Service::Stall, microseconds);
  // Simulated time moves forward and the function itself does not wait. The factor turns
  // microseconds into nanoseconds: a stall of 50 passes 50000.
  fw.AdvanceTime(microseconds * 1000);
  return fw.Log(Service::Stall, EFI_SUCCESS, microseconds);
}

EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface) {
  INJECT(Service::LocateProtocol, reinterpret_cast<uint64_t>(registration), GuidData1(protocol), 0);
  EFI_STATUS status = fw.DoLocateProtocol(protocol, registration, interface);
  return fw.Log(Service::LocateProtocol, status, reinterpret_cast<uint64_t>(registration), GuidData1(protocol),
                interface != nullptr ? reinterpret_cast<uint64_t>(*interface) : 0);
}

// Pairs of (EFI_GUID *, VOID *) ended by a null GUID pointer. Everything is installed or
// nothing: a protocol already on the handle, or named twice, fails the whole call.
EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  Firmware &fw = ActiveFirmware();
  // Saved before anything is installed, for the log entry of an injected failure.
  uint64_t h = handle != nullptr ? reinterpret_cast<uint64_t>(*handle) : 0;
  std::vector<std::pair<EFI_GUID *, VOID *>> pairs;
  // EFIAPI functions use the Microsoft calling convention, so the arguments must be walked with
  // the ms variant; the host's ordinary va_list may expect another layout.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (;;) {
    // The GUID is fetched and tested before its partner, because the terminating null has no
    // interface after it.
    EFI_GUID *guid = __builtin_va_arg(args, EFI_GUID *);
    if (guid == nullptr) break;
    VOID *interface = __builtin_va_arg(args, VOID *);
    pairs.push_back({guid, interface});
  }
  __builtin_ms_va_end(args);
  uint64_t first = pairs.empty() ? 0 : GuidData1(pairs[0].first);
  // Tested only after the list has been read, so that an injected failure still logs the first
  // GUID and the number of pairs.
  if (EFI_STATUS injected = fw.Enter(Service::InstallMultipleProtocolInterfaces)) {
    return fw.LogInjected(Service::InstallMultipleProtocolInterfaces, injected, h, first, pairs.size());
  }
  // Reads *handle when called, not when defined, so the entry shows the handle as it stands after
  // an install or a rollback.
  auto done = [&](EFI_STATUS status) {
    return fw.Log(Service::InstallMultipleProtocolInterfaces, status,
                  handle != nullptr ? reinterpret_cast<uint64_t>(*handle) : 0, first, pairs.size());
  };
  if (handle == nullptr || pairs.empty()) return done(EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Compares each GUID with those before it; the third pair, for example, is checked against the
    // first and second. This has to happen up front because neither of a repeated pair is on the
    // handle yet, so the lookup below would miss it.
    for (size_t j = 0; j < i; ++j) {
      if (GuidEquals(*pairs[i].first, *pairs[j].first)) return done(EFI_INVALID_PARAMETER);
    }
    VOID *existing = nullptr;
    // A null *handle means a new handle will be created, which cannot hold the protocol already.
    // Here a successful lookup is the error case.
    if (*handle != nullptr && !EFI_ERROR(fw.DoHandleProtocol(*handle, pairs[i].first, &existing))) {
      return done(EFI_INVALID_PARAMETER);
    }
  }
  // As a DXE core does: notifications of the installs run once all are in place.
  EFI_TPL old = fw.DoRaiseTpl(TPL_NOTIFY);
  // Kept for the rollback: the first install may replace a null *handle with a new one, and a
  // failed call must give the caller back its original value.
  EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  // After a break, installed is the index of the pair that failed and also the number that
  // succeeded: if the third fails it is 2, and pairs 0 and 1 are undone.
  for (; installed < pairs.size(); ++installed) {
    status = fw.DoInstallProtocol(handle, pairs[installed].first, pairs[installed].second);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    // Must run before *handle is put back, since a newly created handle is known only through it.
    for (size_t i = 0; i < installed; ++i) fw.DoUninstallProtocol(*handle, pairs[i].first, pairs[i].second);
    *handle = original;
  }
  // Reached on success and failure alike, so the level is always returned to the caller's.
  // Notifications held back by TPL_NOTIFY can run from here, when the set is either complete or
  // rolled back.
  fw.DoRestoreTpl(old);
  return done(status);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  // The variable arguments are not read; the call just returns what Unsupported gives for this
  // service.
  return ActiveFirmware().Unsupported(Service::UninstallMultipleProtocolInterfaces);
}

VOID EFIAPI BsCopyMem(VOID *destination, VOID *source, UINTN length) {
  Firmware &fw = ActiveFirmware();
  fw.Enter(Service::CopyMem);
  fw.Log(Service::CopyMem, EFI_SUCCESS, reinterpret_cast<uint64_t>(destination), reinterpret_cast<uint64_t>(source),
         length);
  // A memmove rather than a memcpy, because CopyMem must cope with overlapping buffers.
  std::memmove(destination, source, length);
}

VOID EFIAPI BsSetMem(VOID *buffer, UINTN size, UINT8 value) {
  Firmware &fw = ActiveFirmware();
  fw.Enter(Service::SetMem);
  fw.Log(Service::SetMem, EFI_SUCCESS, reinterpret_cast<uint64_t>(buffer), size, value);
  // SetMem takes size before value and memset takes them the other way round, so the swap here is
  // intended.
  std::memset(buffer, value, size);
}

#undef INJECT

} // namespace

// Assigns all 44 service slots but leaves Hdr alone, so the caller has to fill in the header. When
// a service gains a real implementation, replace its StubFor entry here.
void FillBootServices(EFI_BOOT_SERVICES &bs) {
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  // The template arguments name the service and its pointer type, so each stub has exactly the
  // signature its slot needs.
  bs.GetMemoryMap = StubFor<Service::GetMemoryMap, EFI_GET_MEMORY_MAP>::Call;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = BsCreateEvent;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = StubFor<Service::WaitForEvent, EFI_WAIT_FOR_EVENT>::Call;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = StubFor<Service::ReinstallProtocolInterface, EFI_REINSTALL_PROTOCOL_INTERFACE>::Call;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = StubFor<Service::LocateHandle, EFI_LOCATE_HANDLE>::Call;
  bs.LocateDevicePath = StubFor<Service::LocateDevicePath, EFI_LOCATE_DEVICE_PATH>::Call;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = StubFor<Service::LoadImage, EFI_IMAGE_LOAD>::Call;
  bs.StartImage = StubFor<Service::StartImage, EFI_IMAGE_START>::Call;
  bs.Exit = StubFor<Service::Exit, EFI_EXIT>::Call;
  bs.UnloadImage = StubFor<Service::UnloadImage, EFI_IMAGE_UNLOAD>::Call;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = StubFor<Service::SetWatchdogTimer, EFI_SET_WATCHDOG_TIMER>::Call;
  bs.ConnectController = StubFor<Service::ConnectController, EFI_CONNECT_CONTROLLER>::Call;
  bs.DisconnectController = StubFor<Service::DisconnectController, EFI_DISCONNECT_CONTROLLER>::Call;
  bs.OpenProtocol = StubFor<Service::OpenProtocol, EFI_OPEN_PROTOCOL>::Call;
  bs.CloseProtocol = StubFor<Service::CloseProtocol, EFI_CLOSE_PROTOCOL>::Call;
  bs.OpenProtocolInformation = StubFor<Service::OpenProtocolInformation, EFI_OPEN_PROTOCOL_INFORMATION>::Call;
  bs.ProtocolsPerHandle = StubFor<Service::ProtocolsPerHandle, EFI_PROTOCOLS_PER_HANDLE>::Call;
  bs.LocateHandleBuffer = StubFor<Service::LocateHandleBuffer, EFI_LOCATE_HANDLE_BUFFER>::Call;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = StubFor<Service::CalculateCrc32, EFI_CALCULATE_CRC32>::Call;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = BsCreateEventEx;
}

// ---- Pages and pool -------------------------------------------------------------------------

EFI_STATUS Firmware::DoAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory, bool bySimulator) {
  // Validated before the arena is touched, so a refused request changes neither the arena nor
  // *memory.
  if (type >= MaxAllocateType || memory == nullptr || !ValidAllocationType(memoryType) || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PhysicalMemory &arena = PhysicalMemory::Instance();
  uint64_t base = 0;
  switch (type) {
  case AllocateAnyPages:
    base = arena.AllocateAny(pages);
    // Base 0 is the arena's sign of failure in this case and the next, so neither can hand out
    // page 0.
    if (base == 0) return EFI_OUT_OF_RESOURCES;
    break;
  case AllocateMaxAddress:
    // Here *memory is the upper limit for the block, and it is overwritten with the chosen base
    // only on success.
    base = arena.AllocateBelow(*memory, pages);
    if (base == 0) return EFI_OUT_OF_RESOURCES;
    break;
  default:
    // Only AllocateAddress gets here, the check at the top having refused larger values. With 4
    // KiB pages the mask is 0xFFF, so 0x5800 leaves 0x800 and is turned down before the arena is
    // asked.
    if ((*memory & (EFI_PAGE_SIZE - 1)) != 0 || !arena.AllocateAt(*memory, pages)) return EFI_NOT_FOUND;
    base = *memory;
    break;
  }
  *memory = base;
  // Keyed by base address; DoFreePages relies on this record to find the block, its length and its
  // owner.
  pages_[base] = {base, pages, memoryType, bySimulator};
  return EFI_SUCCESS;
}

// Works in two passes: the first only checks that the whole range may be freed, the second cuts it
// out of the records. A range that fails part-way is therefore refused with nothing released.
EFI_STATUS Firmware::DoFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & (EFI_PAGE_SIZE - 1)) != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  uint64_t end = memory + EFI_PAGES_TO_SIZE(pages);
  // Every page must belong to a live allocation made through AllocatePages (several adjacent
  // ones are fine); the simulator's own pages cannot be freed this way.
  for (uint64_t page = memory; page < end;) {
    std::optional<PageAllocation> block = FindPageAllocation(page);
    if (!block || block->bySimulator) {
      ++invalidFrees_;
      return EFI_NOT_FOUND;
    }
    // Jumps to the end of the block instead of stepping page by page; if that is still below end,
    // the next block must start right there.
    page = block->base + EFI_PAGES_TO_SIZE(block->pages);
  }
  for (uint64_t page = memory; page < end;) {
    // A copy, because the record is erased below while its fields are still needed. The first pass
    // has shown that a block exists for this page.
    PageAllocation block = *FindPageAllocation(page);
    uint64_t blockEnd = block.base + EFI_PAGES_TO_SIZE(block.pages);
    // Stops at the end of the block or of the request, whichever comes first.
    uint64_t cutEnd = blockEnd < end ? blockEnd : end;
    // Erased before the head is stored, since the head has the same base and so the same key.
    pages_.erase(block.base);
    // Pages ahead of the freed range stay allocated with their old type. Freeing 2 pages at
    // 0x12000 from an 8-page block at 0x10000 leaves a head of 2 pages at 0x10000.
    if (block.base < page) {
      PageAllocation head = block;
      head.pages = (page - block.base) >> EFI_PAGE_SHIFT;
      pages_[head.base] = head;
    }
    // Pages beyond the range become a block of their own; in the same example, 4 pages at 0x14000.
    if (cutEnd < blockEnd) {
      PageAllocation tail = block;
      tail.base = cutEnd;
      tail.pages = (blockEnd - cutEnd) >> EFI_PAGE_SHIFT;
      pages_[tail.base] = tail;
    }
    // Only the cut part goes back to the arena, not the head or the tail.
    PhysicalMemory::Instance().Free(page, (cutEnd - page) >> EFI_PAGE_SHIFT);
    page = cutEnd;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::DoAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  // Host heap (so AddressSanitizer sees overruns), 16-byte aligned; never zeroed by the firmware.
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  // Fills new memory with a pattern, so code that expects zeroed pool gets something else. For
  // size 0 one byte is allocated but none is filled.
  std::memset(p, PhysicalMemory::FillPattern, size);
  // DoFreePool accepts only pointers recorded here.
  pools_[p] = {p, size, type};
  *buffer = p;
  return EFI_SUCCESS;
}

// Looks the pointer up before freeing, so a null, unknown or already freed buffer is counted in
// invalidFrees_ and refused instead of reaching std::free.
EFI_STATUS Firmware::DoFreePool(VOID *buffer) {
  auto it = pools_.find(buffer);
  if (buffer == nullptr || it == pools_.end()) {
    ++invalidFrees_;
    return EFI_INVALID_PARAMETER;
  }
  // Comes before the erase, which would invalidate the iterator being read.
  std::free(it->second.buffer);
  pools_.erase(it);
  return EFI_SUCCESS;
}

} // namespace sim
