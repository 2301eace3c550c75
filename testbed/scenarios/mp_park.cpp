// Parking the APs when boot services end. The testbed plays the operating system: it calls
// ExitBootServices (or first installs a PARK_NOTIFY_GUID protocol), then overwrites the
// boot-services memory the driver's APs ran in (the image, the MP block with the AP stacks, wake
// words and IDT copy, the start-up code) with INT3 bytes, and finally starts every AP itself
// with INIT and start-up IPIs into code of its own. An AP that was not in the parking loop dies
// on the overwritten memory (the machine shuts down) or keeps ExitBootServices from returning;
// one parked properly arrives in the testbed's code.
#include "console.h"
#include "earlier_ap_start.h"
#include "earlier_phase.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr EFI_GUID ParkNotifyGuid = {0x120d28aa, 0x6630, 0x46f0, {0x81, 0x57, 0xc0, 0xad, 0xc2, 0x38, 0x3b, 0xf5}};

// The operating system's own start-up code and stacks, set up while boot services still exist.
// The code runs with the testbed's GDT (its selectors), saved before the driver loads its own.
UINT64 OsStartPage;
TABLE_REGISTER TestbedGdtr;

void Prepare(PREPARE_CONTEXT &) { TestbedGdtr = Sgdt(); }

void PrepareOsStart(UINT32 Count) {
  OsStartPage = AllocatePagesOrDie(EfiLoaderCode, 1, 0x9FFFF);
  UINT64 stacks = AllocatePagesOrDie(EfiLoaderData, EFI_SIZE_TO_PAGES(Count * EarlierPhaseStackBytes), ~0ULL);
  UINT8 *code = reinterpret_cast<UINT8 *>(OsStartPage);
  auto offset = [](const UINT8 *symbol) { return static_cast<UINT64>(symbol - EarlierApStart); };
  memcpy(code, EarlierApStart, static_cast<UINTN>(EarlierApStartEnd - EarlierApStart));
  const TABLE_REGISTER gdtr = TestbedGdtr;
  *reinterpret_cast<UINT16 *>(code + offset(EarlierApGdtr)) = gdtr.Limit;
  *reinterpret_cast<UINT32 *>(code + offset(EarlierApGdtr) + 2) = static_cast<UINT32>(gdtr.Base);
  *reinterpret_cast<UINT32 *>(code + offset(EarlierApProtectedEntry)) = static_cast<UINT32>(OsStartPage + offset(EarlierAp32));
  *reinterpret_cast<UINT32 *>(code + offset(EarlierApLongEntry)) = static_cast<UINT32>(reinterpret_cast<UINT64>(EarlierAp64));
  *reinterpret_cast<UINT32 *>(code + offset(EarlierApCr3)) = static_cast<UINT32>(Machine.PageTableRoot);
  *reinterpret_cast<UINT32 *>(code + offset(EarlierApEferBits)) = (1U << 8) | (Machine.HasNx ? 1U << 11 : 0);
  *reinterpret_cast<UINT32 *>(code + offset(EarlierApCr4Bits)) = Machine.FiveLevel ? 1U << 12 : 0;
  EarlierApIdtr = Sidt();
  EarlierApStackBase = stacks;
  EarlierApStackBytes = EarlierPhaseStackBytes;
}

// The latest allocation the driver made that contains Address: [*Start, *Start + *Bytes).
// (An earlier, larger one may contain it too: a 2 MiB-aligned block is carved from a bigger
// allocation whose ends are given back.)
bool DriverAllocationAt(UINT64 Address, UINT64 *Start, UINT64 *Bytes) {
  for (UINT32 i = AllocationRecordCount(); i-- > 0;) {
    const ALLOCATION_RECORD &r = AllocationRecordByIndex(i);
    if (!r.FromDriver || r.Free) continue;
    if (Address >= r.Address && Address < r.Address + r.Pages * EFI_PAGE_SIZE) {
      *Start = r.Address;
      *Bytes = r.Pages * EFI_PAGE_SIZE;
      return true;
    }
  }
  return false;
}

struct DRIVER_MEMORY {
  UINT64 Start[3];
  UINT64 Bytes[3];
  UINT32 Count;
};

// What the APs ran in and on: the MP block (stacks, wake words, IDT copy, records), the
// protected- and long-mode start-up code, the low start-up page. Found before the overwrite.
void FindApMemory(const MP_CONTROL_BLOCK *Control, DRIVER_MEMORY &Memory) {
  Memory.Count = 0;
  const UINT64 addresses[3] = {reinterpret_cast<UINT64>(Control), Control->HighCopy, Control->LowPage};
  for (UINT64 a : addresses) {
    if (a != 0 && a != ~0ULL && DriverAllocationAt(a, &Memory.Start[Memory.Count], &Memory.Bytes[Memory.Count]))
      ++Memory.Count;
  }
}

EFI_STATUS CallExitBootServices() { return BootServices.ExitBootServices(TestbedImageHandle, MemoryMapKey()); }

// The driver's control block, from the stack an AP procedure ran on.
MP_CONTROL_BLOCK *FindControlBlock(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  ResetObservations(Mp);
  if (EFI_ERROR(Mp->StartupAllAPs(Mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr))) return nullptr;
  for (UINTN n = 0; n < List.Listed; ++n) {
    if (n == Bsp) continue;
    const AP_OBSERVATION &o = Observed[List.Info[n].ProcessorId % MaxObservedApicIds];
    if (o.Runs != 0) return ControlBlockFromApStack(o.Rsp);
  }
  return nullptr;
}

void RunParking(bool ByNotify, bool HighTables = false) {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, bsp);
  if (mp == nullptr) return;
  // The GDT and page-table root moved above 4 GiB first: in halt mode the parking wakes every
  // AP by INIT through the start-up code.
  if (HighTables && !MoveTablesHigh()) return;
  const UINT32 count = static_cast<UINT32>(list.Count);
  // The operating system's start-up IPIs reach every processor of the machine, those the driver
  // held back past its slots included: a stack for each of them.
  const UINT32 present = Machine.FwCfgCpuCount > count ? Machine.FwCfgCpuCount : count;
  PrepareOsStart(present);

  MP_CONTROL_BLOCK *control = count > 1 ? FindControlBlock(mp, list, bsp) : nullptr;
  if (count > 1 && !Check(control != nullptr, "control-block-found", "no AP procedure ran on a driver stack")) return;
  DRIVER_MEMORY memory = {};
  if (control != nullptr) FindApMemory(control, memory);

  // A disabled AP, and a busy one (inside a non-blocking procedure that never returns): both
  // must be parked as well.
  UINTN disabled = list.Count, busy = list.Count;
  for (UINTN n = list.Count; n-- > 0;) {
    if (n == bsp) continue;
    if (disabled == list.Count) disabled = n;
    else if (busy == list.Count) busy = n;
  }
  if (disabled < list.Count && list.Count >= 3) {
    Check(mp->EnableDisableAP(mp, disabled, FALSE, nullptr) == EFI_SUCCESS, "disable-one-ap", "processor %lu", disabled);
  } else {
    disabled = list.Count;
  }
  if (busy < list.Count) {
    EFI_EVENT event = nullptr;
    BootServices.CreateEvent(0, 0, nullptr, nullptr, &event);
    Check(mp->StartupThisAP(mp, SpinOnAp, busy, event, 0, nullptr, nullptr) == EFI_SUCCESS, "busy-ap-started",
          "processor %lu", busy);
    StallUs(2000);
  }
  Note("%u processors: BSP %lu, disabled %ld, busy %ld", count, bsp, disabled < list.Count ? long(disabled) : -1L,
       busy < list.Count ? long(busy) : -1L);

  if (ByNotify) {
    EFI_HANDLE handle = nullptr;
    static UINT8 marker;
    EFI_GUID guid = ParkNotifyGuid;
    Check(BootServices.InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &marker) == EFI_SUCCESS,
          "park-notify-installed", "InstallProtocolInterface failed");
    Pass("park-notify-returned");
  }
  // With the notification first, a second parking would wait for ever on APs already parked.
  EFI_STATUS status = CallExitBootServices();
  if (!Check(status == EFI_SUCCESS, "exit-boot-services", "%s", StatusName(status))) return;

  // Now the operating system owns the boot-services memory, whatever the firmware's page
  // protections say (CR0.WP off while it is overwritten).
  const UINT64 cr0 = ReadCr0();
  WriteCr0(cr0 & ~(1ULL << 16));
  memset(reinterpret_cast<void *>(Driver.Base), 0xCC, Driver.Size);
  for (UINT32 i = 0; i < memory.Count; ++i) {
    Note("overwriting [0x%lx, 0x%lx)", memory.Start[i], memory.Start[i] + memory.Bytes[i]);
    memset(reinterpret_cast<void *>(memory.Start[i]), 0xCC, memory.Bytes[i]);
  }
  WriteCr0(cr0);
  Note("overwrote the driver image and %u allocations of its APs", memory.Count);
  StallUs(20000);  // an AP still in that memory executes it now

  EarlierApCounter = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (present > 1) WakeAllOtherProcessors(OsStartPage);
  UINT64 start = Rdtsc();
  while (EarlierApCounter < present - 1 && Rdtsc() - start < Machine.TscHz) Pause();
  StallUs(1000);
  Check(EarlierApCounter == present - 1, "every-ap-starts-in-os-code", "%u of %u APs arrived", EarlierApCounter,
        present - 1);
}

void RunExit() { RunParking(false); }
void RunNotify() { RunParking(true); }
void RunExitHighTables() { RunParking(false, true); }

}  // namespace

TESTBED_SCENARIO("mp-park", "switch-and-park", Prepare, RunExit);
TESTBED_SCENARIO("mp-park", "many-processors", Prepare, RunExit);
TESTBED_SCENARIO("mp-park", "many", Prepare, RunExit);
TESTBED_SCENARIO("mp-park-notify", "switch-and-park", Prepare, RunNotify);
TESTBED_SCENARIO("mp-park-high-tables", "high-tables", Prepare, RunExitHighTables);
