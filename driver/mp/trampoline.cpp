#include "mp/trampoline.h"

#include "mp/ap_work_loop.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/firmware.h"
#include "platform/memory.h"
#include "platform/msr_index.h"

// The switch GDT: flat 32-bit code, flat data, 64-bit code (base 0, limit 4 GiB, DPL 0), each
// marked accessed so that no processor writes the block while loading a selector.
static constexpr UINT64 SwitchGdtTemplate[SWITCH_GDT_ENTRIES] = {
    0x0000000000000000, 0x00CF9B000000FFFF, 0x00CF93000000FFFF, 0x00AF9B000000FFFF};
static_assert(sizeof(SwitchGdtTemplate) == sizeof(LAUNCH_BLOCK::SwitchGdt));
static constexpr UINT64 LowMemoryLimit = 0xA0000;

void GetTrampolineMap(TRAMPOLINE_MAP *Map) {
  Map->TrampolineAddress = reinterpret_cast<UINT64>(ApTrampoline);
  Map->LongEntryOffset = TRAMPOLINE_LONG_ENTRY;
  Map->TrampolineSize = TRAMPOLINE_SIZE;
  Map->ParkingLoopAddress = 0;
  Map->ParkingLoopSize = 0;
  Map->ProtectedEntryOffset = TRAMPOLINE_PROTECTED_ENTRY;
}

UINT64 ReserveLowPage(UINT64 Size) {
  EFI_PHYSICAL_ADDRESS address = LowMemoryLimit;
  const UINTN pages = static_cast<UINTN>((Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &address))) return ~0ULL;
  return address;
}

void ReleaseLowPage(UINT64 Page, UINT64 Size) {
  if (Page == ~0ULL) return;
  Firmware.BootServices->FreePages(Page, static_cast<UINTN>((Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE));
}

// No-execute entries are valid on the APs only if they turn NXE on before paging.
static bool BspUsesNoExecute() {
  if ((ReadCr0() & CR0_PG) == 0) return false;
  UINT32 maxExtended = 0, edx = 0;
  QueryCpuid(CPUID_EXTENDED_FUNCTION, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended < CPUID_EXTENDED_CPU_SIG) return false;
  QueryCpuid(CPUID_EXTENDED_CPU_SIG, nullptr, nullptr, nullptr, &edx);
  if ((edx & CPUID_80000001_EDX_NX) == 0) return false;
  return (ReadMsr(IA32_EFER) & IA32_EFER_NXE) != 0;
}

void FillLaunchBlock(MP_CONTROL_BLOCK *Control) {
  LAUNCH_BLOCK *launch = Control->Launch;
  launch->StackBase = Control->StackBase;
  launch->StackSize = Control->StackSize;
  launch->EntryAddress = reinterpret_cast<UINT64>(&ApMain);
  SaveGdtr(&launch->Gdtr);
  SaveIdtr(&launch->Idtr);
  launch->LowPageAddress = Control->LowPage;
  launch->LongEntryOffset = Control->Map.LongEntryOffset;
  launch->CodeSelector = ReadCs();
  launch->DataSelector = ReadDs();
  launch->NxEnable = BspUsesNoExecute() ? 1 : 0;
  launch->Cr3 = ReadCr3();
  launch->Phase = Control->Phase;
  launch->ProcessorTableAddress = reinterpret_cast<UINT64>(Control->ProcessorTable);
  launch->ControlBlockAddress = reinterpret_cast<UINT64>(Control);
  launch->FpuStartAddress = reinterpret_cast<UINT64>(&StartFloatingPoint);
  launch->La57Enable = (ReadCr4() & CR4_LA57) ? 1 : 0;
  ZeroBytes(launch->Reserved0, sizeof(launch->Reserved0));
  // Counting hands out numbers up to the slot count; afterwards the walk looks at the table.
  launch->ProcessorLimit = Control->Phase == PHASE_COUNTING ? Control->SlotCount : Control->ProcessorCount;
  // The mode switch: the block's own GDT (the low page lies below 1 MiB) and the switch page
  // table, never the low halves of a GDTR or CR3 that may lie above 4 GiB.
  ZeroBytes(launch->Reserved1, sizeof(launch->Reserved1));
  CopyBytes(launch->SwitchGdt, SwitchGdtTemplate, sizeof(SwitchGdtTemplate));
  launch->SwitchGdtr.Limit = static_cast<UINT16>(sizeof(SwitchGdtTemplate) - 1);
  launch->SwitchGdtr.Base = static_cast<UINT32>(reinterpret_cast<UINT64>(launch->SwitchGdt));
  ZeroBytes(launch->Reserved2, sizeof(launch->Reserved2));
  launch->SwitchCr3 = static_cast<UINT32>(Control->SwitchPageTable);
  ZeroBytes(launch->Reserved3, sizeof(launch->Reserved3));
  ZeroBytes(launch->Reserved4, sizeof(launch->Reserved4));
  // The far pointers last, from what is already in the block; the copy lies below 4 GiB.
  launch->ProtectedEntry.Offset = static_cast<UINT32>(Control->HighCopy);
  launch->ProtectedEntry.Selector = SWITCH_CODE32_SELECTOR;
  launch->LongEntry.Offset = static_cast<UINT32>(launch->ProtectedEntry.Offset + launch->LongEntryOffset -
                                                 Control->Map.ProtectedEntryOffset);
  launch->LongEntry.Selector = SWITCH_CODE64_SELECTOR;
  launch->BspCodeEntry.Offset =
      static_cast<UINT32>(launch->ProtectedEntry.Offset + TRAMPOLINE_BSP_CODE_ENTRY - Control->Map.ProtectedEntryOffset);
  launch->BspCodeEntry.Selector = static_cast<UINT16>(launch->CodeSelector);
  // The counters last: a processor late from an earlier wake-up that sees them reset also sees
  // the new phase and limit. ApsRunning is a running balance and is never overwritten.
  UINT8 *bytes = reinterpret_cast<UINT8 *>(launch);
  __atomic_store_n(reinterpret_cast<UINT32 *>(bytes + LAUNCH_KNOWN_ARRIVALS), 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(reinterpret_cast<UINT32 *>(bytes + LAUNCH_AP_COUNTER), 0, __ATOMIC_SEQ_CST);
}
