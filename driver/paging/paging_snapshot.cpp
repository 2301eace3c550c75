/*
 * Records how the running processor pages in one shared snapshot. A capture first asks whether the
 * code runs in SMM on other tables; if so the snapshot stays as it was, and its root remains the
 * one CR3 is compared with.
 */
#include "paging/paging_snapshot.h"

#include "platform/control_register_bits.h"
#include "platform/cpu.h"
#include "platform/cpuid_bits.h"
#include "platform/firmware.h"
#include "platform/msr_index.h"

PAGING_STATE PagingState;

// Keeps bits 51:12, dropping the low control bits: CR3 0x12345018 gives root 0x12345000.
static constexpr UINT64 PageTableRootMask = 0xFFFFFFFFFF000ULL;

bool SmmPagingDiffers() {
  // The lookup is repeated on each call until it succeeds, then cached; without the protocol the
  // code counts as outside SMM.
  if (PagingState.SmmBase == nullptr && Firmware.BootServices != nullptr &&
      Firmware.BootServices->LocateProtocol != nullptr) {
    EFI_GUID guid = EFI_SMM_BASE2_PROTOCOL_GUID;
    VOID *instance = nullptr;
    if (!EFI_ERROR(Firmware.BootServices->LocateProtocol(&guid, nullptr, &instance))) {
      PagingState.SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(instance);
    }
  }
  BOOLEAN inSmram = FALSE;
  if (PagingState.SmmBase != nullptr) PagingState.SmmBase->InSmm(PagingState.SmmBase, &inSmram);
  if (!inSmram) return false;
  return ReadCr3() != PagingState.Stored.PageTableRoot;
}

void CapturePagingSnapshot(PAGING_SNAPSHOT *Destination) {
  PAGING_SNAPSHOT &stored = PagingState.Stored;
  if (!SmmPagingDiffers()) {
    // Cleared first, since the flags below are only ORed in and the root stays 0 with paging off.
    stored = PAGING_SNAPSHOT{};
    stored.MachineType = PagingMachineX64;
    const UINT64 cr0 = ReadCr0();
    const UINT64 cr4 = ReadCr4();
    if (cr0 & CR0_PG) stored.PageTableRoot = ReadCr3() & PageTableRootMask;
    if (cr0 & CR0_WP) stored.PagingFlags |= PagingFlagWriteProtect;
    if (cr4 & CR4_PSE) stored.PagingFlags |= PagingFlagPse;
    if (cr4 & CR4_PAE) stored.PagingFlags |= PagingFlagPae;
    if (cr4 & CR4_LA57) stored.PagingFlags |= PagingFlagLevel5;
    UINT32 maxExtended = 0;
    QueryCpuid(CPUID_EXTENDED_FUNCTION, &maxExtended, nullptr, nullptr, nullptr);
    if (maxExtended >= CPUID_EXTENDED_CPU_SIG) {
      UINT32 edx = 0;
      QueryCpuid(CPUID_EXTENDED_CPU_SIG, nullptr, nullptr, nullptr, &edx);
      // NX counts only when both supported and enabled; EFER is not read without CPUID support.
      if ((edx & CPUID_80000001_EDX_NX) && (ReadMsr(IA32_EFER) & IA32_EFER_NXE)) stored.PagingFlags |= PagingFlagNx;
      if (edx & CPUID_80000001_EDX_PAGE1GB) stored.PagingFlags |= PagingFlagPage1G;
    }
  }
  if (Destination != &stored) *Destination = stored;
}
