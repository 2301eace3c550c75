// The DXE services table over the GCD map. SetMemorySpaceAttributes behaves like a DXE core:
// it validates the range against the capabilities, asks the installed CPU architectural
// protocol to apply the attributes, and records them only when that succeeded.
#include "sim/firmware_internal.h"

namespace sim {

namespace {

constexpr EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;

// Expands to two statements and declares fw in the wrapper's scope, so it has to stand at the top
// of a function body and not under an unbraced if. A nonzero status from Enter ends the call
// before the GCD map is touched; the remaining arguments are what gets logged for that refused
// call, so keep them in the same order as in the wrapper's final Log.
#define INJECT(service, ...)                                                                                           \
  Firmware &fw = ActiveFirmware();                                                                                     \
  if (EFI_STATUS injected = fw.Enter(service)) return fw.LogInjected(service, injected, __VA_ARGS__)

// The type is logged after the numeric range arguments, not first as in the signature.
EFI_STATUS EFIAPI DsAddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 capabilities) {
  INJECT(Service::AddMemorySpace, base, length, capabilities, type);
  return fw.Log(Service::AddMemorySpace, fw.Gcd().Add(type, base, length, capabilities), base, length, capabilities,
                type);
}

EFI_STATUS EFIAPI DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                        UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image,
                                        EFI_HANDLE device) {
  // Reads the requested address before Allocate can overwrite *base. A refused call therefore logs
  // the address asked for, while a completed one logs what *base holds afterwards; a null pointer
  // is logged as 0 in both cases.
  uint64_t in = base != nullptr ? *base : 0;
  INJECT(Service::AllocateMemorySpace, in, length, allocateType, type);
  EFI_STATUS status = fw.Gcd().Allocate(allocateType, type, alignment, length, base, image, device);
  return fw.Log(Service::AllocateMemorySpace, status, base != nullptr ? *base : 0, length, allocateType, type);
}

EFI_STATUS EFIAPI DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  INJECT(Service::FreeMemorySpace, base, length);
  return fw.Log(Service::FreeMemorySpace, fw.Gcd().Free(base, length), base, length);
}

EFI_STATUS EFIAPI DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  INJECT(Service::RemoveMemorySpace, base, length);
  return fw.Log(Service::RemoveMemorySpace, fw.Gcd().Remove(base, length), base, length);
}

// Only the address looked up is logged; the descriptor contents are not.
EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  INJECT(Service::GetMemorySpaceDescriptor, base);
  return fw.Log(Service::GetMemorySpaceDescriptor, fw.Gcd().GetDescriptor(base, descriptor), base);
}

// Goes through Firmware instead of straight to the GCD map, because the CPU protocol has a say in
// whether the attributes are accepted.
EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  INJECT(Service::SetMemorySpaceAttributes, base, length, attributes);
  return fw.Log(Service::SetMemorySpaceAttributes, fw.DoSetMemorySpaceAttributes(base, length, attributes), base,
                length, attributes);
}

// Unlike the attributes call, this changes the map alone and does not involve the CPU protocol.
EFI_STATUS EFIAPI DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  INJECT(Service::SetMemorySpaceCapabilities, base, length, capabilities);
  return fw.Log(Service::SetMemorySpaceCapabilities, fw.Gcd().SetCapabilities(base, length, capabilities), base,
                length, capabilities);
}

EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  // No count is known yet, so a refused call logs 0.
  INJECT(Service::GetMemorySpaceMap, 0);
  EFI_STATUS status = fw.DoGetMemorySpaceMap(count, map);
  // *count is read only after success, since DoGetMemorySpaceMap leaves it unwritten on failure
  // and the caller's variable may be uninitialised.
  return fw.Log(Service::GetMemorySpaceMap, status, count != nullptr && !EFI_ERROR(status) ? *count : 0);
}

#undef INJECT

} // namespace

// Sets function pointers only; the table header is left as the caller prepared it. Services
// modelled here point to the wrappers above, and the I/O space, dispatch and firmware volume
// services get a StubFor instance, whose template arguments pair the service's identifier with its
// function type. A new wrapper has to be assigned here to be reachable through the table.
void FillDxeServices(EFI_DXE_SERVICES &ds) {
  ds.AddMemorySpace = DsAddMemorySpace;
  ds.AllocateMemorySpace = DsAllocateMemorySpace;
  ds.FreeMemorySpace = DsFreeMemorySpace;
  ds.RemoveMemorySpace = DsRemoveMemorySpace;
  ds.GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  ds.SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  ds.GetMemorySpaceMap = DsGetMemorySpaceMap;
  ds.AddIoSpace = StubFor<Service::AddIoSpace, EFI_ADD_IO_SPACE>::Call;
  ds.AllocateIoSpace = StubFor<Service::AllocateIoSpace, EFI_ALLOCATE_IO_SPACE>::Call;
  ds.FreeIoSpace = StubFor<Service::FreeIoSpace, EFI_FREE_IO_SPACE>::Call;
  ds.RemoveIoSpace = StubFor<Service::RemoveIoSpace, EFI_REMOVE_IO_SPACE>::Call;
  ds.GetIoSpaceDescriptor = StubFor<Service::GetIoSpaceDescriptor, EFI_GET_IO_SPACE_DESCRIPTOR>::Call;
  ds.GetIoSpaceMap = StubFor<Service::GetIoSpaceMap, EFI_GET_IO_SPACE_MAP>::Call;
  ds.Dispatch = StubFor<Service::Dispatch, EFI_DISPATCH>::Call;
  ds.Schedule = StubFor<Service::Schedule, EFI_SCHEDULE>::Call;
  ds.Trust = StubFor<Service::Trust, EFI_TRUST>::Call;
  ds.ProcessFirmwareVolume = StubFor<Service::ProcessFirmwareVolume, EFI_PROCESS_FIRMWARE_VOLUME>::Call;
  ds.SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
}

// Runs in three steps whose order matters: the range check comes first so that the CPU protocol is
// not asked for attributes the map would refuse, and the map is updated last so that a CPU failure
// leaves it describing the old state.
EFI_STATUS Firmware::DoSetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  EFI_STATUS status = gcd_.CheckAttributes(base, length, attributes);
  if (EFI_ERROR(status)) return status;
  // The protocol is looked up on each call, so one installed later takes part from then on.
  // Without it, or with a null member function, only the map changes.
  auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(FindProtocol(CpuArchGuid));
  if (cpu != nullptr && cpu->SetMemoryAttributes != nullptr) {
    status = cpu->SetMemoryAttributes(cpu, base, length, attributes);
    if (EFI_ERROR(status)) return status;
  }
  return gcd_.SetAttributes(base, length, attributes);
}

// Returns a copy of the map in pool memory, which the caller has to free. Later changes to the GCD
// map do not show in it. Both outputs are written only at the end, so on any error they keep their
// former values.
EFI_STATUS Firmware::DoGetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  const auto &descriptors = gcd_.Descriptors();
  VOID *buffer = nullptr;
  // The buffer size is in bytes, but *count reports descriptors: with 5 entries it is 5, not 5
  // times the descriptor size.
  EFI_STATUS status =
      DoAllocatePool(EfiBootServicesData, descriptors.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &buffer);
  if (EFI_ERROR(status)) return status;
  auto *out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(buffer);
  for (size_t i = 0; i < descriptors.size(); ++i) out[i] = descriptors[i];
  *count = descriptors.size();
  *map = out;
  return EFI_SUCCESS;
}

} // namespace sim
