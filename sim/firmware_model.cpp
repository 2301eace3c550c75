// Construction and teardown of the firmware model, its tables, the configuration table, the
// HOB list, memory records and the call log.
#include "sim/firmware_model.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware_internal.h"
#include "sim/physical_memory.h"

namespace sim {

namespace {
// Set by the constructor and cleared at the end of the destructor, so a new Firmware can be built
// once the old one is gone.
Firmware *g_active = nullptr;
constexpr EFI_GUID HobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID DxeServicesGuid = EFI_DXE_SERVICES_TABLE_GUID;
constexpr EFI_GUID VectorHandoffGuid = EFI_VECTOR_HANDOF_TABLE_GUID;
const char16_t Vendor[] = u"x64cpu simulator";
} // namespace

Firmware *Firmware::Active() { return g_active; }

// The constructing thread becomes owner_: Enter() counts calls from other threads against it, and
// the clock listener checks timers only on it. The tables are built before the HOB list is
// installed, so the DXE services entry comes first in the configuration table.
Firmware::Firmware(const FirmwareConfig &config)
    : machine(config.machine), config_(config), owner_(std::this_thread::get_id()), tpl_(config.startTpl),
      gcd_(config.gcdAddressBits) {
  if (g_active != nullptr) {
    std::fprintf(stderr, "sim: only one sim::Firmware may exist at a time\n");
    std::abort();
  }
  g_active = this;
  BuildTables();
  imageHandle_ = NewHandle();
  InstallHobList(HobBuilder());
  if (config.identityPageTables) BuildIdentityPageTables(config.gcdAddressBits);
  clockListener_ = machine.clock.AddListener([this](uint64_t) {
    // A timer interrupt: only on the firmware's thread, and only while the BSP takes interrupts.
    if (config_.timersFollowClock && std::this_thread::get_id() == owner_ && !inTimerCheck_ &&
        machine.Bsp().InterruptsEnabled()) {
      // An advance made while inTimerCheck_ is set does not start a second, nested check.
      CheckTimers();
    }
  });
}

// The listener goes first because its lambda holds this. Pool buffers are released with std::free,
// so whatever fills pools_ must use the matching heap. The page loop also returns the identity
// page tables, which sit in pages_ like any other allocation. Both steps run before the members,
// machine included, are destroyed.
Firmware::~Firmware() {
  machine.clock.RemoveListener(clockListener_);
  for (auto &[buffer, pool] : pools_) std::free(pool.buffer);
  pools_.clear();
  PhysicalMemory &memory = PhysicalMemory::Instance();
  for (auto &[base, block] : pages_) memory.Free(block.base, block.pages);
  pages_.clear();
  g_active = nullptr;
}

void Firmware::BuildTables() {
  FillBootServices(bootServices_);
  bootServices_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // Major version in the upper 16 bits, minor in the lower: 2 and 100 give 0x00020064, which UEFI
  // reads as 2.10. The DXE table below uses the same form, with 1 and 80 for 1.8.
  bootServices_.Hdr.Revision = (2u << 16) | 100;
  bootServices_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);

  FillDxeServices(dxeServices_);
  dxeServices_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxeServices_.Hdr.Revision = (1u << 16) | 80;
  dxeServices_.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);

  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = (2u << 16) | 100;
  systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable_.FirmwareVendor = const_cast<CHAR16 *>(Vendor);
  systemTable_.FirmwareRevision = 0x10000;
  systemTable_.BootServices = &bootServices_;
  SetConfigurationTable(DxeServicesGuid, &dxeServices_);
}

// One PML4 entry reaches 512 GiB, hence the cap at 39 bits. With 36 bits the size is 64 GiB, which
// takes 64 directories and 66 pages: the PML4, the PDPT, then the directories in address order.
// Below 30 bits a single, partly filled directory remains.
void Firmware::BuildIdentityPageTables(unsigned bits) {
  // PML4 -> one PDPT -> one page directory per GiB, 2 MiB pages, present and writable.
  unsigned b = std::min(bits, 39u);
  uint64_t size = 1ull << b;
  uint64_t directories = std::max<uint64_t>(1, size >> 30);
  uint64_t pages = 2 + directories;
  EFI_PHYSICAL_ADDRESS base = 0;
  // On failure identityRoot_ stays 0 and no CR3 is changed. The last argument marks the pages as
  // the simulator's own, which keeps them out of PageAllocations().
  if (EFI_ERROR(DoAllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &base, true))) return;
  // Allocated pages arrive filled with 0xAF, whose lowest bit would make every unused entry look
  // present.
  std::memset(reinterpret_cast<void *>(base), 0, pages * EFI_PAGE_SIZE);
  uint64_t *pml4 = reinterpret_cast<uint64_t *>(base);
  uint64_t *pdpt = reinterpret_cast<uint64_t *>(base + EFI_PAGE_SIZE);
  pml4[0] = (base + EFI_PAGE_SIZE) | 0x3;
  for (uint64_t d = 0; d < directories; ++d) {
    uint64_t pdAddress = base + (2 + d) * EFI_PAGE_SIZE;
    pdpt[d] = pdAddress | 0x3;
    uint64_t *pd = reinterpret_cast<uint64_t *>(pdAddress);
    uint64_t entries = std::min<uint64_t>(512, size >> 21);
    // For d = 1 and e = 3 the entry is 0x40600083: physical address 0x40600000 plus the flag bits.
    for (uint64_t e = 0; e < entries; ++e) pd[e] = (d << 30 | e << 21) | 0x83; // P | RW | PS
  }
  identityRoot_ = base;
  for (uint32_t i = 0; i < machine.ProcessorCount(); ++i) machine.Cpu(i).cr3 = base;
}

// ---- Call records --------------------------------------------------------------------------

EFI_STATUS Firmware::Enter(Service service) {
  // A call from another thread is counted but still runs; it is not refused.
  if (std::this_thread::get_id() != owner_) ++otherThreadCalls_;
  return failures_.OnCall(service);
}

// The record is appended before onCall runs, so Calls() already includes it. The reference passed
// to onCall points into calls_ and holds only until another call is logged, since the vector may
// move.
EFI_STATUS Firmware::Log(Service service, EFI_STATUS status, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                         bool injected) {
  calls_.push_back({service, {a0, a1, a2, a3}, status, injected});
  if (onCall) onCall(calls_.back());
  return status;
}

// Enter() is called for its counting only; its result is dropped, so a status injected for such a
// service has no effect.
EFI_STATUS Firmware::Unsupported(Service service) {
  Enter(service);
  unexpected_.push_back(service);
  return Log(service, EFI_UNSUPPORTED);
}

std::vector<FirmwareCall> Firmware::CallsOf(Service service) const {
  std::vector<FirmwareCall> out;
  for (const auto &call : calls_) {
    if (call.service == service) out.push_back(call);
  }
  return out;
}

// ---- Memory records --------------------------------------------------------------------------

std::vector<PageAllocation> Firmware::PageAllocations() const {
  std::vector<PageAllocation> out;
  for (const auto &[base, block] : pages_) {
    if (!block.bySimulator) out.push_back(block);
  }
  return out;
}

// upper_bound finds the first block starting above the address, so the one before it is the only
// candidate. With a two-page block at 0x10000, address 0x11FFF is at offset 0x1FFF, below 0x2000,
// and matches; 0x12000 does not.
std::optional<PageAllocation> Firmware::FindPageAllocation(EFI_PHYSICAL_ADDRESS address) const {
  auto it = pages_.upper_bound(address);
  if (it == pages_.begin()) return std::nullopt;
  --it;
  if (address - it->second.base < EFI_PAGES_TO_SIZE(it->second.pages)) return it->second;
  return std::nullopt;
}

std::vector<PoolAllocation> Firmware::PoolAllocations() const {
  std::vector<PoolAllocation> out;
  for (const auto &[buffer, pool] : pools_) out.push_back(pool);
  return out;
}

// Matches only the exact start of a buffer; a pointer into its middle gives nullopt.
std::optional<PoolAllocation> Firmware::FindPool(const void *buffer) const {
  auto it = pools_.find(buffer);
  if (it == pools_.end()) return std::nullopt;
  return it->second;
}

// ---- Configuration table -------------------------------------------------------------------

void Firmware::RefreshConfigurationTable() {
  // Adding an entry can move the vector's storage, so both the pointer and the count must be
  // published again after every size change.
  systemTable_.NumberOfTableEntries = configTable_.size();
  systemTable_.ConfigurationTable = configTable_.empty() ? nullptr : configTable_.data();
}

void Firmware::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  for (auto &entry : configTable_) {
    if (GuidEquals(entry.VendorGuid, guid)) {
      // Replacing in place changes neither the count nor the storage, so no refresh is needed.
      entry.VendorTable = table;
      return;
    }
  }
  configTable_.push_back({guid, table});
  RefreshConfigurationTable();
}

void Firmware::RemoveConfigurationTable(const EFI_GUID &guid) {
  std::erase_if(configTable_, [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEquals(e.VendorGuid, guid); });
  RefreshConfigurationTable();
}

EFI_STATUS Firmware::DoInstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // A null table means removal. RemoveConfigurationTable() reports nothing, so comparing the sizes
  // tells whether the GUID was there.
  if (table == nullptr) {
    size_t before = configTable_.size();
    RemoveConfigurationTable(*guid);
    return configTable_.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
  SetConfigurationTable(*guid, table);
  return EFI_SUCCESS;
}

void *Firmware::InstallHobList(const HobBuilder &builder) {
  // Sized first so that the PHIT's end address can point into the final storage.
  std::vector<uint8_t> probe = builder.Build(0);
  // Storage is in 64-bit words to keep the list 8-byte aligned, with the size rounded up: 57 bytes
  // take 8 words. Build() must give the same size for any base, as the second result is copied
  // into space sized by the first. Installing again reuses hobStorage_, so pointers into the
  // previous list must not be kept.
  hobStorage_.assign((probe.size() + 7) / 8, 0);
  uint64_t base = reinterpret_cast<uint64_t>(hobStorage_.data());
  std::vector<uint8_t> bytes = builder.Build(base);
  std::memcpy(hobStorage_.data(), bytes.data(), bytes.size());
  hobList_ = hobStorage_.data();
  SetConfigurationTable(HobListGuid, hobList_);
  return hobList_;
}

void *Firmware::InstallVectorHandoffTable(const std::vector<EFI_VECTOR_HANDOFF_INFO> &entries, bool appendLastEntry) {
  std::vector<EFI_VECTOR_HANDOFF_INFO> table = entries;
  if (appendLastEntry && (table.empty() || table.back().Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY)) {
    table.push_back({0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}});
  }
  // The extra word keeps the storage non-empty, and its address non-null, even with no entries and
  // no terminator.
  handoffStorage_.assign((table.size() * sizeof(EFI_VECTOR_HANDOFF_INFO) + 7) / 8 + 1, 0);
  std::memcpy(handoffStorage_.data(), table.data(), table.size() * sizeof(EFI_VECTOR_HANDOFF_INFO));
  SetConfigurationTable(VectorHandoffGuid, handoffStorage_.data());
  return handoffStorage_.data();
}

} // namespace sim
