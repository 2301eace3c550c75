// Processor discovery at start-up: one allocation for everything the subsystem keeps, the
// processors counted by INIT and start-up IPIs or adopted from the earlier boot phase, every AP
// given the BSP's microcode and MTRRs, and the control block published.
#include "mp/mp_initialization.h"

#include "support/apic_ipi.h"

#include "mp/ap_procedures.h"
#include "mp/ap_wake.h"
#include "mp/ap_work_loop.h"
#include "mp/check_in.h"
#include "mp/microcode.h"
#include "mp/mp_services.h"
#include "mp/parking.h"
#include "mp/switch_page_table.h"
#include "mp/trampoline.h"
#include "mtrr/mtrr_registers.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/firmware.h"
#include "platform/memory.h"
#include "platform/msr_index.h"
#include "support/apic_ipi.h"
#include "support/local_apic.h"
#include "support/processor_vendor.h"
#include "support/timestamp_timer.h"

#define MICROCODE_HOB_GUID_VALUE {0xd178f11d, 0x8716, 0x418e, {0xa1, 0x31, 0x96, 0x7d, 0x2a, 0xc4, 0x28, 0x43}}

namespace {

constexpr UINT64 FourGiB = 0x100000000ULL;
constexpr UINT64 HighCopyLimit = 0xFFFFFFFF;
constexpr UINT64 HobDataOffset = sizeof(EFI_HOB_GUID_TYPE);
// More than 255 processors, or an APIC ID from 255 up, needs x2APIC mode on every processor.
constexpr UINT32 XapicIdLimit = 255;
constexpr UINT64 PollPeriod100ns = 1000000; // 100 ms

UINT64 AlignUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

// The platform configuration database, looked up once per start-up.
PLATFORM_SETTINGS_PROTOCOL *FindPlatformSettings() {
  EFI_GUID guid = PLATFORM_SETTINGS_PROTOCOL_GUID;
  VOID *interface = nullptr;
  if (EFI_ERROR(Firmware.BootServices->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
  return static_cast<PLATFORM_SETTINGS_PROTOCOL *>(interface);
}

struct SLEEP_CHOICE {
  UINT8 Mode;
  UINT32 WakeWordSize;
};

SLEEP_CHOICE ChooseSleepMode(UINT8 Setting) {
  if (Setting != SLEEP_MONITOR) return {Setting, WakeWordBytes};
  UINT32 ecx = 0;
  QueryCpuid(CPUID_VERSION_INFO, nullptr, nullptr, &ecx, nullptr);
  if ((ecx & CPUID_1_ECX_MONITOR) == 0) return {SLEEP_HALT, WakeWordBytes};
  UINT32 ebx = 0;
  QueryCpuid(CPUID_MONITOR_MWAIT, nullptr, &ebx, nullptr, nullptr);
  UINT32 line = ebx & 0xFFFF;
  // A line smaller than a wake word (QEMU's TCG reports 0) would put several wake words in one
  // slot, and a wake-up meant for one AP could be taken by another.
  if (line < WakeWordBytes) line = FallbackMonitorLineBytes;
  return {SLEEP_MONITOR, line};
}

// The earlier boot phase's control block, or 0 when there is no usable hand-off.
UINT64 FindHandoffBlock() {
  static constexpr EFI_GUID HandoffGuid = MP_HANDOFF_GUID;
  const EFI_HOB_GUID_TYPE *hob = FindGuidHob(HandoffGuid);
  if (hob == nullptr || hob->Header.HobLength < HobDataOffset + sizeof(UINT64)) return 0;
  const UINT64 block = *reinterpret_cast<const UINT64 *>(reinterpret_cast<const UINT8 *>(hob) + HobDataOffset);
  if (block == 0 || *reinterpret_cast<const UINT32 *>(block + HandoffCountOffset) == 0) return 0;
  return block;
}

void FindMicrocodeRegion(MP_CONTROL_BLOCK *Control) {
  static constexpr EFI_GUID MicrocodeGuid = MICROCODE_HOB_GUID_VALUE;
  const EFI_HOB_GUID_TYPE *hob = FindGuidHob(MicrocodeGuid);
  if (hob == nullptr || hob->Header.HobLength < HobDataOffset + 2 * sizeof(UINT64)) return;
  const UINT8 *data = reinterpret_cast<const UINT8 *>(hob) + HobDataOffset;
  Control->MicrocodeBase = *reinterpret_cast<const UINT64 *>(data);
  Control->MicrocodeSize = *reinterpret_cast<const UINT64 *>(data + sizeof(UINT64));
}

// The trampoline's 32-bit part runs from HighCopy below 4 GiB on the switch page table, and the
// real-mode part needs the low page. The BSP's GDT and CR3 are loaded in long mode and may lie
// anywhere by the time of a later wake-up; at start-up the driver still asks for both below
// 4 GiB, where the firmware keeps them, and otherwise runs as one processor.
UINT64 HighCopyBytes(const MP_CONTROL_BLOCK *Control) {
  return Control->Map.TrampolineSize - Control->Map.ProtectedEntryOffset;
}

bool SwitchTableHasFiveLevels() { return (ReadCr4() & CR4_LA57) != 0; }

// What CanStartAps took: the switch page table, the high copy and the low page (the page below
// 640 KiB other drivers may need), given back when no AP is started from them any more.
void ReleaseStartupMemory(MP_CONTROL_BLOCK *Control) {
  FreeSwitchPageTable(Control->SwitchPageTable, SwitchTableHasFiveLevels());
  Control->SwitchPageTable = 0;
  if (Control->HighCopy != 0) Firmware.BootServices->FreePages(Control->HighCopy, EFI_SIZE_TO_PAGES(HighCopyBytes(Control)));
  Control->HighCopy = 0;
  ReleaseLowPage(Control->LowPage, Control->LowPartSize);
  Control->LowPage = ~0ULL;
  Control->Launch = nullptr;
}

bool CanStartAps(MP_CONTROL_BLOCK *Control) {
  DESCRIPTOR_TABLE_REGISTER gdtr = {};
  SaveGdtr(&gdtr);
  if (gdtr.Base + gdtr.Limit >= FourGiB || ReadCr3() >= FourGiB) return false;
  // Built once, while boot-services memory can be had: every INIT-based wake-up, the one that
  // parks the APs when boot services end included, switches to long mode on it.
  Control->SwitchPageTable = BuildSwitchPageTable(SwitchTableHasFiveLevels());
  if (Control->SwitchPageTable == 0) return false;
  EFI_PHYSICAL_ADDRESS high = HighCopyLimit;
  const UINT64 highBytes = HighCopyBytes(Control);
  if (EFI_ERROR(Firmware.BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesCode,
                                                     EFI_SIZE_TO_PAGES(highBytes), &high))) {
    ReleaseStartupMemory(Control);
    return false;
  }
  Control->HighCopy = high;
  CopyBytes(reinterpret_cast<void *>(high),
            reinterpret_cast<const void *>(Control->Map.TrampolineAddress + Control->Map.ProtectedEntryOffset), highBytes);
  Control->LowPage = ReserveLowPage(Control->LowPartSize);
  if (Control->LowPage == ~0ULL) {
    ReleaseStartupMemory(Control);
    return false;
  }
  ZeroBytes(reinterpret_cast<void *>(Control->LowPage), Control->LowPartSize); // the counters start at 0
  Control->Launch = reinterpret_cast<LAUNCH_BLOCK *>(Control->LowPage + Control->Map.ProtectedEntryOffset);
  return true;
}

void SetAllIdle(MP_CONTROL_BLOCK *Control) {
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) SetApStateLocked(&Control->ApRecords[i], AP_IDLE);
}

void WaitForApCheckIns(MP_CONTROL_BLOCK *Control) {
  while (Control->CheckIns < Control->ProcessorCount - 1) SpinPause();
}

VOID EFIAPI EnterX2apicOnAp(VOID *) { LapicEnterX2apic(); }

void SwapProcessors(MP_CONTROL_BLOCK *Control, UINT32 A, UINT32 B) {
  PROCESSOR_ENTRY entry = Control->ProcessorTable[A];
  Control->ProcessorTable[A] = Control->ProcessorTable[B];
  Control->ProcessorTable[B] = entry;
  // What identifies the processor moves with it: the wake word it sleeps on, its health and its
  // signature and platform bits, which microcode loading reads by processor number.
  AP_RECORD &a = Control->ApRecords[A];
  AP_RECORD &b = Control->ApRecords[B];
  volatile UINT32 *word = a.WakeWord;
  a.WakeWord = b.WakeWord;
  b.WakeWord = word;
  const BOOLEAN healthy = a.Healthy;
  a.Healthy = b.Healthy;
  b.Healthy = healthy;
  const UINT32 signature = a.Signature;
  a.Signature = b.Signature;
  b.Signature = signature;
  const UINT8 platform = a.PlatformBits;
  a.PlatformBits = b.PlatformBits;
  b.PlatformBits = platform;
}

void SortByLiveApicId(MP_CONTROL_BLOCK *Control) {
  const UINT32 count = Control->ProcessorCount;
  for (UINT32 i = 0; i + 1 < count; ++i) {
    UINT32 lowest = i + 1;
    for (UINT32 j = i + 2; j < count; ++j) {
      if (Control->ProcessorTable[j].LiveApicId < Control->ProcessorTable[lowest].LiveApicId) lowest = j;
    }
    if (Control->ProcessorTable[lowest].LiveApicId < Control->ProcessorTable[i].LiveApicId)
      SwapProcessors(Control, i, lowest);
  }
}

void AdoptHandoff(MP_CONTROL_BLOCK *Control, UINT64 Block) {
  *reinterpret_cast<UINT64 *>(Block + HandoffNextBlockOffset) = reinterpret_cast<UINT64>(Control);
  Control->ProcessorCount = *reinterpret_cast<const UINT32 *>(Block + HandoffCountOffset);
  Control->BspIndex = *reinterpret_cast<const UINT32 *>(Block + HandoffBspOffset);
  Control->ProcessorTable = reinterpret_cast<PROCESSOR_ENTRY *>(*reinterpret_cast<const UINT64 *>(Block + HandoffTableOffset));
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    AP_RECORD &record = Control->ApRecords[i];
    record.StateLock = MpLockReleased;
    record.Healthy = Control->ProcessorTable[i].SelfTestWord == 0;
    record.Procedure = nullptr;
  }
}

// Without memory for the control block the services still describe the BSP, from static
// records, and no AP is ever started.
void UseBspOnlyControl() {
  static MP_CONTROL_BLOCK control;
  static AP_RECORD record;
  static PROCESSOR_ENTRY entry;
  control.ProcessorTable = &entry;
  control.ApRecords = &record;
  control.ProcessorCount = 1;
  control.SlotCount = 1;
  control.LowPage = ~0ULL;
  control.Phase = PHASE_READY;
  entry.CpuidApicId = LapicInitialId();
  entry.LiveApicId = LapicGetId();
  record.StateLock = MpLockReleased;
  record.Healthy = TRUE;
  record.State = AP_IDLE;
  MpControl = &control;
}

} // namespace

VOID EFIAPI SyncApWithBsp(VOID *Argument) {
  MP_CONTROL_BLOCK *control = static_cast<MP_CONTROL_BLOCK *>(Argument);
  UINT64 number = 0;
  if (!EFI_ERROR(FindCallerNumber(control, &number))) LoadMicrocode(control, number);
  // Reading and comparing costs far less than the update bracket (cache disable, WBINVD, TLB
  // flush), and an AP that already holds the BSP's MTRRs ends in the same state without it.
  if (!MtrrsMatchSnapshot(&control->BspMtrrs)) WriteAllMtrrs(&control->BspMtrrs);
}

void CountProcessors(MP_CONTROL_BLOCK *Control) {
  // The TSC frequency before any AP starts: APs starting up (emulator threads, or siblings on
  // the core) slow this processor's timer reads and widen the calibration's bound, measured
  // twice as long there; once the INIT is out the count only waits.
  TimestampFrequency();
  Control->Phase = PHASE_COUNTING;
  WakeProcessors(Control, true, 0, nullptr, nullptr, true);
  UINT32 count = Control->CheckIns + 1;
  if (count > Control->SlotCount) count = Control->SlotCount;
  Control->ProcessorCount = count;
  Control->Phase = PHASE_READY;

  bool needX2apic = count > XapicIdLimit;
  for (UINT32 i = 0; i < count && !needX2apic; ++i) needX2apic = Control->ProcessorTable[i].CpuidApicId >= XapicIdLimit;
  if (needX2apic) {
    WakeProcessors(Control, true, 0, EnterX2apicOnAp, nullptr, true);
    WaitForApCheckIns(Control);
    LapicEnterX2apic();
    SetAllIdle(Control);
  }

  SortByLiveApicId(Control);
  // The BSP by the ID the table holds: the live one (the initial ID may differ from it).
  const UINT32 bspId = LapicGetId();
  for (UINT32 i = 0; i < count; ++i) {
    if (Control->ProcessorTable[i].LiveApicId == bspId) {
      Control->BspIndex = i;
      break;
    }
  }
}

EFI_STATUS FinishMpSetup(MP_CONTROL_BLOCK *Control) {
  MpControl = Control;
  if (Control->ProcessorCount == 1) return EFI_SUCCESS;
  ReserveParkingMemory(Control);
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PeriodicPoll, nullptr, &PollTimerEvent);
  if (EFI_ERROR(status)) PollTimerEvent = nullptr;
  if (!EFI_ERROR(status)) status = bs->SetTimer(PollTimerEvent, TimerPeriodic, PollPeriod100ns);
  if (!EFI_ERROR(status) && !CreateParkingEvents()) status = EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  // Without the poll no non-blocking call would ever complete, and without the exit-boot event
  // the APs would run this driver's loop in memory the operating system reuses.
  ServeAsOneProcessor();
  return status;
}

void ServeAsOneProcessor() {
  if (MpControl == nullptr || MpControl->ProcessorCount < 2) return;
  // The APs stop by INIT (they then wait for a start-up IPI, touching no memory), and nothing
  // of the driver runs for them any more: neither the poll nor the parking on exit.
  if (PollTimerEvent != nullptr) Firmware.BootServices->CloseEvent(PollTimerEvent);
  PollTimerEvent = nullptr;
  CloseParkingEventsForGood();
  LapicPostIpi(IcrLow(IPI_DELIVERY_MODE::Init, IPI_SHORTHAND::AllExcludingSelf), 0);
  // Nothing is started or parked from here on: the parking block (reserved memory the
  // operating system would never get) and the start-up memory go back.
  ReleaseParkingMemory();
  ReleaseStartupMemory(MpControl);
  UseBspOnlyControl();
}

EFI_STATUS InitializeMpControl() {
  const UINT64 handoff = FindHandoffBlock();
  const UINT32 slots = handoff ? *reinterpret_cast<const UINT32 *>(handoff + HandoffCountOffset) : MaxProcessors;

  TRAMPOLINE_MAP map = {};
  GetTrampolineMap(&map);

  PLATFORM_SETTINGS_PROTOCOL *settings = FindPlatformSettings();
  const SLEEP_CHOICE sleep = ChooseSleepMode(settings ? settings->Read8(AP_SLEEP_MODE_TOKEN) : 0);
  const UINT32 expected = settings ? settings->Read32(EXPECTED_PROCESSORS_TOKEN) : 0;

  REGISTER_IMAGE image = {};
  CaptureRegisterImage(&image);

  // One allocation, in this order: alignment slack, stacks, wake words, low-page backup, the
  // APs' IDT copy, the control block, the records, the driver's own processor table.
  const UINT64 idtBytes = static_cast<UINT64>(image.Idtr.Limit) + 1;
  const UINT64 stackBytes = static_cast<UINT64>(slots) * ApStackBytes;
  const UINT64 wakeBytes = static_cast<UINT64>(slots) * sleep.WakeWordSize;
  UINT64 size = ApStackBytes + stackBytes + wakeBytes + LOW_PART_SIZE;
  size = AlignUp(size, 8) + idtBytes;
  size = AlignUp(size, 8) + sizeof(MP_CONTROL_BLOCK);
  size = AlignUp(size, 8) + slots * sizeof(AP_RECORD) + slots * sizeof(PROCESSOR_ENTRY);
  const UINTN pages = EFI_SIZE_TO_PAGES(size);
  UINT8 *area = static_cast<UINT8 *>(PagesAlloc(EfiBootServicesData, pages));
  if (area == nullptr) {
    UseBspOnlyControl();
    return EFI_SUCCESS;
  }
  const UINT64 base = reinterpret_cast<UINT64>(area);
  const UINT64 stackBase = AlignUp(base, ApStackBytes);
  UINT64 cursor = stackBase + stackBytes;
  const UINT64 wakeWords = cursor;
  // Everything from the wake words on starts at 0. The slack and the stacks (almost all of the
  // area) are not cleared: a stack is written before it is read, its self-test word and
  // control-block pointer by the start-up code and RecordProcessor.
  const UINT64 areaEnd = base + pages * EFI_PAGE_SIZE;
  FillWords64(reinterpret_cast<void *>(wakeWords), (areaEnd - wakeWords) / sizeof(UINT64), 0);
  cursor += wakeBytes;
  const UINT64 backup = cursor;
  cursor = AlignUp(cursor + LOW_PART_SIZE, 8);
  const UINT64 apIdt = cursor;
  cursor = AlignUp(cursor + idtBytes, 8);
  MP_CONTROL_BLOCK *control = reinterpret_cast<MP_CONTROL_BLOCK *>(cursor);
  cursor = AlignUp(cursor + sizeof(MP_CONTROL_BLOCK), 8);
  AP_RECORD *records = reinterpret_cast<AP_RECORD *>(cursor);
  cursor += slots * sizeof(AP_RECORD);
  PROCESSOR_ENTRY *table = reinterpret_cast<PROCESSOR_ENTRY *>(cursor);

  control->StackBase = stackBase;
  control->StackSize = ApStackBytes;
  control->LowPageBackup = backup;
  control->LowPartSize = LOW_PART_SIZE;
  control->LowPage = ~0ULL;
  control->ProcessorTable = table;
  control->ApRecords = records;
  control->ProcessorCount = 1;
  control->BspIndex = 0;
  control->BatchDoneEvent = nullptr;
  control->BspSwitchActive = FALSE;
  control->SlotCount = slots;
  control->ExpectedProcessors = expected;

  CopyBytes(reinterpret_cast<void *>(apIdt), reinterpret_cast<const void *>(image.Idtr.Base), idtBytes);
  image.Idtr.Base = apIdt;
  image.Tr = 0;
  records[0].SavedRegs = image;

  RecordProcessor(control, 0, 0, stackBase + ApStackBytes);
  control->Map = map;
  control->SleepMode = sleep.Mode;
  control->WakeByInit = sleep.Mode == SLEEP_HALT;
  for (UINT32 i = 0; i < slots; ++i) {
    records[i].WakeWord = reinterpret_cast<volatile UINT32 *>(wakeWords + static_cast<UINT64>(i) * sleep.WakeWordSize);
  }

  // Without the memory the start-up code needs no AP can be started: the machine is then run
  // as a single processor, the earlier phase's APs (if any) left where that phase put them.
  const bool apsUsable = slots > 1 && CanStartAps(control);
  LapicSetVirtualWire();
  if (handoff && (slots == 1 || apsUsable)) {
    AdoptHandoff(control, handoff); // a single processor needs no start-up code
  } else if (!handoff && apsUsable) {
    CountProcessors(control);
  }

  FindMicrocodeRegion(control);
  LoadMicrocode(control, control->BspIndex);
  ReadAllMtrrs(&control->BspMtrrs);

  if (control->ProcessorCount > 1) {
    if (handoff) control->Phase = PHASE_RESET;
    WakeProcessors(control, true, 0, SyncApWithBsp, control, true);
    WaitForApCheckIns(control);
    if (handoff) control->Phase = PHASE_READY;
    SetAllIdle(control);
  }
  if (control->Phase == PHASE_NONE) control->Phase = PHASE_READY;
  return FinishMpSetup(control);
}
