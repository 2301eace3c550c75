#include "mp/hold_back.h"

#include "exceptions/idt_gate.h"
#include "mp/parking.h"
#include "platform/descriptor_table_register.h"
#include "platform/firmware.h"
#include "platform/memory.h"

HOLD_BACK_STATE HoldBack;

static constexpr UINT64 PageBytes = 0x1000;
static constexpr UINT64 GdtEntries = 3;
static_assert(HOLD_BACK_GDT + GdtEntries * 8 <= HOLD_BACK_IDT);
static_assert(HOLD_BACK_IDT + HOLD_BACK_IDT_GATES * sizeof(IDT_GATE) <= PageBytes);
static_assert(HOLD_BACK_GDTR + sizeof(DESCRIPTOR_TABLE_REGISTER) <= HOLD_BACK_IDTR);
static_assert(HOLD_BACK_IDTR + sizeof(DESCRIPTOR_TABLE_REGISTER) <= HOLD_BACK_ROOT);
static_assert(HOLD_BACK_STACK_END - PageBytes == HOLD_BACK_SLOTS << HOLD_BACK_STACK_SHIFT);
static_assert(HOLD_BACK_CODE_SELECTOR == 1 * 8 && HOLD_BACK_DATA_SELECTOR == 2 * 8);

void ReserveHoldBackMemory() {
  HoldBack.Block = 0;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  EFI_PHYSICAL_ADDRESS base = ~0ULL;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, HOLD_BACK_PAGES, &base))) return;
  UINT8 *block = reinterpret_cast<UINT8 *>(base);
  ZeroBytes(block, HOLD_BACK_PAGES * PageBytes);
  const UINT64 root = BuildParkingPageTable(base, HOLD_BACK_PAGES * PageBytes, &HoldBack.TableBase, &HoldBack.TablePages);
  if (root == 0) {
    bs->FreePages(base, HOLD_BACK_PAGES);
    return;
  }
  AllowExecution(base, PageBytes);
  CopyBytes(block, HoldBackLoop, HOLD_BACK_NMI_RETURN + 16);
  UINT64 *gdt = reinterpret_cast<UINT64 *>(block + HOLD_BACK_GDT);
  gdt[1] = Code64Descriptor;
  gdt[2] = DataDescriptor;
  IDT_GATE *idt = reinterpret_cast<IDT_GATE *>(block + HOLD_BACK_IDT);
  WriteNmiGate(&idt[2], base + HOLD_BACK_NMI_RETURN, HOLD_BACK_CODE_SELECTOR);
  auto *gdtr = reinterpret_cast<DESCRIPTOR_TABLE_REGISTER *>(block + HOLD_BACK_GDTR);
  gdtr->Limit = static_cast<UINT16>(GdtEntries * 8 - 1);
  gdtr->Base = base + HOLD_BACK_GDT;
  auto *idtr = reinterpret_cast<DESCRIPTOR_TABLE_REGISTER *>(block + HOLD_BACK_IDTR);
  idtr->Limit = static_cast<UINT16>(HOLD_BACK_IDT_GATES * sizeof(IDT_GATE) - 1);
  idtr->Base = base + HOLD_BACK_IDT;
  *reinterpret_cast<UINT64 *>(block + HOLD_BACK_ROOT) = root;
  HoldBack.Block = base;
}

void ReleaseHoldBackMemory() {
  if (HoldBack.Block == 0) return;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  bs->FreePages(HoldBack.Block, HOLD_BACK_PAGES);
  if (HoldBack.TablePages != 0) bs->FreePages(HoldBack.TableBase, HoldBack.TablePages);
  HoldBack = {};
}

#if !defined(X64CPU_IMAGE)
// Host builds: stand-in bytes for the code the reservation copies.
extern "C" const UINT8 HoldBackLoop[HOLD_BACK_NMI_RETURN + 16] = {0xFA, 0x0F, 0x01};
#endif
