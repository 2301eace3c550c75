#include "mp/parking.h"

#include "exceptions/idt_gate.h"
#include "mp/ap_restart.h"
#include "mp/ap_wake.h"
#include "mp/call_in_flight.h"
#include "mp/polling_hold.h"
#include "paging/page_attributes.h"
#include "paging/page_mapping.h"
#include "paging/paging_snapshot.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/firmware.h"
#include "platform/memory.h"
#include "support/apic_ipi.h"

PARKING_STATE Parking;

static constexpr UINT64 PageBytes = 0x1000;

// Layout of the parking block's code page after the loop: the NMI return, the GDT, the IDT.
static constexpr UINT64 NmiReturnOffset = 64;
static constexpr UINT64 GdtOffset = 128;
static constexpr UINT64 GdtEntries = 32;
static constexpr UINT64 IdtOffset = GdtOffset + GdtEntries * 8;
static constexpr UINT64 IdtGates = 3; // vectors 0 to 2: NMI is 2
static_assert(PARKING_LOOP_SIZE <= NmiReturnOffset);
static_assert(IdtOffset + IdtGates * sizeof(IDT_GATE) <= PageBytes);
static constexpr UINT8 InterruptGatePresent = 0x8E;

static UINT64 PagesFor(UINT64 Bytes) { return (Bytes + PageBytes - 1) / PageBytes; }

UINT64 BuildParkingPageTable(UINT64 Base, UINT64 Length, UINT64 *TableBase, UINT64 *TablePages) {
  if (Length == 0) return 0;
  UINT64 root = 0;
  const UINT32 mode = (ReadCr4() & CR4_LA57) ? PagingMode5Level2M : PagingMode4Level2M;
  const MAPPING_BITS attribute = {Base | MappingPresent | MappingReadWrite};
  const MAPPING_BITS mask = {~0ULL};
  UINTN size = 0;
  if (MapLinearRange(&root, mode, nullptr, &size, Base, Length, &attribute, &mask) != EFI_BUFFER_TOO_SMALL) return 0;
  // The tables must outlive boot services like the block they map.
  const UINT64 pages = PagesFor(size);
  VOID *buffer = PagesAlloc(EfiReservedMemoryType, pages);
  if (buffer == nullptr) return 0;
  size = pages * PageBytes;
  if (EFI_ERROR(MapLinearRange(&root, mode, buffer, &size, Base, Length, &attribute, &mask))) {
    Firmware.BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer), pages);
    return 0;
  }
  if (TableBase != nullptr) *TableBase = reinterpret_cast<UINT64>(buffer);
  if (TablePages != nullptr) *TablePages = pages;
  return root;
}

// True when SetMemorySpaceAttributes(Base, Bytes, Attributes) would change nothing: the one GCD
// descriptor that holds the range has those attributes, and every page's entry in the tables
// in use already carries their access bits (a mapping, not a table walk, is what the loop's
// first instructions need).
static bool AttributesAlreadyHeld(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &Descriptor, UINT64 Base, UINT64 Bytes,
                                  UINT64 Attributes) {
  if (Attributes != Descriptor.Attributes || Base < Descriptor.BaseAddress ||
      Base + Bytes - Descriptor.BaseAddress > Descriptor.Length)
    return false;
  PAGING_SNAPSHOT snapshot;
  CapturePagingSnapshot(&snapshot);
  if (snapshot.PageTableRoot == 0) return false;
  const UINT64 access = Attributes & (EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP);
  for (UINT64 address = Base; address < Base + Bytes; address += PageBytes) {
    PAGE_LEVEL level;
    const UINT64 *entry = FindPageEntry(&snapshot, address, &level);
    if (entry == nullptr || EntryToAttributes(*entry) != access) return false;
  }
  return true;
}

void AllowExecution(UINT64 Base, UINT64 Bytes) {
  EFI_DXE_SERVICES *dxe = Firmware.DxeServices;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor = {};
  if (dxe == nullptr || EFI_ERROR(dxe->GetMemorySpaceDescriptor(Base, &descriptor))) return;
  // Status not examined: the block is usable by its own table whatever the live tables say. A
  // page that is executable in both the map and the tables already is left alone: the change
  // would be a no-op there, yet the attribute change would split the large page that maps it.
  const UINT64 wanted = descriptor.Attributes & ~EFI_MEMORY_XP;
  if (!AttributesAlreadyHeld(descriptor, Base, Bytes, wanted)) dxe->SetMemorySpaceAttributes(Base, Bytes, wanted);
}

void WriteNmiGate(IDT_GATE *Gate, UINT64 Handler, UINT16 Cs) {
  Gate->OffsetLow = static_cast<UINT16>(Handler);
  Gate->Selector = Cs;
  Gate->TypeAttributes = InterruptGatePresent;
  Gate->OffsetMiddle = static_cast<UINT16>(Handler >> 16);
  Gate->OffsetHigh = static_cast<UINT32>(Handler >> 32);
}

void ReserveParkingMemory(const MP_CONTROL_BLOCK *Control) {
  Parking.ParkingCode = 0;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  const UINT64 codePages = PagesFor(PARKING_LOOP_SIZE);
  const UINT64 stackPages = PagesFor(Control->ProcessorCount * ParkingStackBytes);
  EFI_PHYSICAL_ADDRESS base = ~0ULL;
  // A failed allocation would leave `base` meaningless: without the block ParkAllAps falls back
  // to leaving the APs in INIT.
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, codePages + stackPages, &base))) return;

  AllowExecution(base, codePages * PageBytes);
  CopyBytes(reinterpret_cast<VOID *>(base), ParkingLoop, PARKING_LOOP_SIZE);
  Parking.ParkingStackTop = base + (codePages + stackPages) * PageBytes;
  Parking.ParkingPageTable = BuildParkingPageTable(base, (codePages + stackPages) * PageBytes, &Parking.ParkingTableBase,
                                                   &Parking.ParkingTablePages);
  // Without its page table the loop cannot run; treat that like a failed allocation, and give
  // the reserved pages back rather than keep them from the operating system for nothing.
  Parking.ParkingCode = Parking.ParkingPageTable != 0 ? base : 0;
  if (Parking.ParkingCode == 0) {
    bs->FreePages(base, codePages + stackPages);
    Parking.ParkingStackTop = 0;
  }
}

void ReleaseParkingMemory() {
  if (Parking.ParkingCode == 0) return;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  bs->FreePages(Parking.ParkingCode, PagesFor(Parking.ParkingStackTop - Parking.ParkingCode));
  bs->FreePages(Parking.ParkingTableBase, Parking.ParkingTablePages);
  Parking.ParkingCode = 0;
  Parking.ParkingStackTop = 0;
  Parking.ParkingPageTable = 0;
  Parking.ParkingTableBase = 0;
  Parking.ParkingTablePages = 0;
}

void BuildParkingDescriptorTables() {
  Parking.Gdtr = {};
  Parking.Idtr = {};
  if (Parking.ParkingCode == 0) return;
  const UINT16 cs = ReadCs();
  const UINT64 csIndex = cs >> 3;
  if (csIndex == 0 || csIndex >= GdtEntries) return;
  UINT8 *block = reinterpret_cast<UINT8 *>(Parking.ParkingCode);
  block[NmiReturnOffset] = 0x48; // IRETQ
  block[NmiReturnOffset + 1] = 0xCF;
  UINT64 *gdt = reinterpret_cast<UINT64 *>(block + GdtOffset);
  for (UINT64 i = 0; i < GdtEntries; ++i) gdt[i] = i == 0 ? 0 : i == csIndex ? Code64Descriptor : DataDescriptor;
  IDT_GATE *idt = reinterpret_cast<IDT_GATE *>(block + IdtOffset);
  ZeroBytes(idt, IdtGates * sizeof(IDT_GATE));
  const UINT64 handler = Parking.ParkingCode + NmiReturnOffset;
  WriteNmiGate(&idt[2], handler, cs);
  Parking.Cs = cs;
  Parking.Gdtr.Limit = static_cast<UINT16>(GdtEntries * 8 - 1);
  Parking.Gdtr.Base = Parking.ParkingCode + GdtOffset;
  Parking.Idtr.Limit = static_cast<UINT16>(IdtGates * sizeof(IDT_GATE) - 1);
  Parking.Idtr.Base = Parking.ParkingCode + IdtOffset;
}

bool CreateParkingEvents() {
  static EFI_GUID ParkNotifyGuid = PARK_NOTIFY_GUID;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  // Without the exit-boot-services event the APs would still run this driver's loop, in memory
  // the operating system takes over: the caller must not go on with them.
  if (EFI_ERROR(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ParkAllAps, nullptr,
                                &Parking.ExitBootEvent))) {
    Parking.ExitBootEvent = nullptr;
    return false;
  }
  // A missing notification only means that trigger never parks.
  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ParkAllAps, nullptr, &Parking.ParkNotifyEvent))) {
    VOID *registration = nullptr; // not kept: the event is closed, never re-registered
    bs->RegisterProtocolNotify(&ParkNotifyGuid, Parking.ParkNotifyEvent, &registration);
  } else {
    Parking.ParkNotifyEvent = nullptr;
  }
  return true;
}

void CloseParkingEventsForGood() {
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  if (Parking.ExitBootEvent != nullptr) bs->CloseEvent(Parking.ExitBootEvent);
  if (Parking.ParkNotifyEvent != nullptr) bs->CloseEvent(Parking.ParkNotifyEvent);
  Parking.ExitBootEvent = nullptr;
  Parking.ParkNotifyEvent = nullptr;
}

VOID EFIAPI ParkAllAps(EFI_EVENT Event, VOID *Context) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (Parking.Parked || control == nullptr || control->ProcessorCount < 2) return;
  Parking.Parked = TRUE;
  // From here on the APs leave the driver for good: the periodic poll must neither collect nor
  // reset them while they go, nor touch their records afterwards. Never taken back.
  SuspendPolling();

  // Calls still out end now, finished ones as done, the others as failed (their APs stopped by
  // INIT), so that no caller waits for an event that would never come.
  // Inside ExitBootServices no boot service that allocates or frees may run: the memory map the
  // loader passed must stay as it is. CloseEvent frees the event, so the events stay open there
  // (they go with boot services) and are closed only when a protocol notification parks.
  const bool insideExitBootServices = Event != nullptr && Event == Parking.ExitBootEvent;
  EndCallsForParking(insideExitBootServices);

  if (Parking.ParkingCode == 0) {
    // No parking block: INIT alone leaves every AP waiting for a start-up IPI, touching no memory.
    LapicPostIpi(IcrLow(IPI_DELIVERY_MODE::Init, IPI_SHORTHAND::AllExcludingSelf), 0);
    if (!insideExitBootServices) CloseParkingEventsForGood();
    return;
  }

  // The sleep mode stays the one chosen at start-up: the APs sleep the way it says, whatever the
  // setting reads now. An AP still inside a procedure would overwrite its armed state when the
  // procedure returns and never see the parking wake-up: restart it by INIT first.
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    if (i == control->BspIndex) continue;
    const UINT32 state = control->ApRecords[i].State;
    control->ApRecords[i].RestartChosen = state == AP_ARMED || state == AP_RUNNING || state == AP_DONE;
  }
  ResetChosenApsToIdle();

  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    control->ApRecords[i].DisabledAtParking = control->ApRecords[i].State == AP_DISABLED;
  }

  // Built now, with the code selector the processors run with now.
  BuildParkingDescriptorTables();
  Parking.ParkPendingCount = control->ProcessorCount - 1;
  WakeProcessors(control, true, 0, EnterParkingLoop, nullptr, true);
  while (AtomicLoad<__ATOMIC_ACQUIRE>(&Parking.ParkPendingCount) != 0) SpinPause();
  if (!insideExitBootServices) CloseParkingEventsForGood();
}

bool ApIsEnabled(const MP_CONTROL_BLOCK *Control, UINT32 Number) {
  if (Parking.Parked && Parking.ParkingCode != 0) return !Control->ApRecords[Number].DisabledAtParking;
  return Control->ApRecords[Number].State != AP_DISABLED;
}

VOID EFIAPI EnterParkingLoop(VOID *Argument) {
  const MP_CONTROL_BLOCK *control = MpControl;
  UINT64 number = 0;
  FindCallerNumber(control, &number); // every AP the wake-up reached is in the table
  UINT32 ecx = 0;
  QueryCpuid(1, nullptr, nullptr, &ecx, nullptr);
  const UINT8 useMwait = (ecx & CPUID_1_ECX_MONITOR) != 0 ? 1 : 0;
  // The parking block's tables, before the firmware's become unreachable: an NMI (a platform
  // diagnostic, an OS using the all-but-self shorthand) then returns to the loop.
  if (Parking.Gdtr.Limit != 0 && ReadCs() == Parking.Cs) {
    LoadGdtr(&Parking.Gdtr);
    LoadIdtr(&Parking.Idtr);
  }
  RunParkingCode(Parking.ParkingCode, useMwait, control->SleepHint, Parking.ParkingStackTop - number * ParkingStackBytes,
                 &Parking.ParkPendingCount, Parking.ParkingPageTable);
}

#if !defined(X64CPU_IMAGE)
// Host builds: the bytes stand for the code (the reservation copies them), and the simulated
// processor goes through the loop's steps in the loop's order.
extern "C" const UINT8 ParkingLoop[PARKING_LOOP_SIZE] = {0xFA, 0x48, 0x8B, 0x44, 0x24, PARKING_ROOT_ARGUMENT};

void RunParkingCode(UINT64 Code, UINT8 UseMwait, UINT64 Hint, UINT64 StackTop, volatile UINT32 *PendingCount,
                    UINT64 PageTableRoot) {
  MaskInterrupts();
  AtomicFetchSub(PendingCount, 1u);
  WriteCr3(PageTableRoot);
  for (;;) {
    MaskInterrupts();
    if (UseMwait) {
      MonitorAddress(StackTop - 8, 0, 0);
      WaitOnMonitor(static_cast<UINT32>(Hint) * 16, 0);
    } else {
      HaltProcessor();
    }
  }
}
#endif
