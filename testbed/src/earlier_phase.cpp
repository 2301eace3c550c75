/*
 * Wakes the other processors into a copy of the start-up code in low memory and turns what they
 * report into the hand-off the driver reads. Each AP enters EarlierPhaseApEntry, which fills a
 * slot of Arrivals and then raises ArrivedCount, the word the BSP polls. RunEarlierPhase then adds
 * the BSP, sorts the entries, and links table, control block and HOB. The start-up code's fields
 * and variables have to be filled in before the wake-up IPIs go out.
 */
#include "earlier_phase.h"

#include "console.h"
#include "earlier_ap_start.h"
#include "handoff_variants.h"
#include "hob_list.h"
#include "interrupts.h"
#include "machine.h"
#include "memory_map.h"

namespace tb {
namespace {

// What each arriving AP recorded, by arrival slot.
PROCESSOR_ENTRY Arrivals[EarlierPhaseMaxProcessors];
PROCESSOR_ENTRY Sorted[EarlierPhaseMaxProcessors];
// Volatile so that the BSP's wait loop reads it afresh on each pass while the APs raise it.
volatile UINT32 ArrivedCount;
bool Ran;
// Table stays null unless the command-line word started the phase, which is how
// RequestedEarlierPhase tells the two cases apart.
EARLIER_PHASE Requested;

UINT32 InitialApicId() {
  // The same source as the driver's start-up code: leaf 0xB when it describes a topology, else
  // the 8-bit ID of leaf 1.
  if (Cpuid(0).Eax >= 0xB && (Cpuid(0xB, 0).Ebx & 0xFFFF) != 0) return Cpuid(0xB, 0).Edx;
  return Cpuid(1).Ebx >> 24;
}

// Symbol has to lie within the copied start-up code; the same offset then finds the field in the
// low page.
UINT64 OffsetIn(const UINT8 *Symbol) { return static_cast<UINT64>(Symbol - EarlierApStart); }

}  // namespace

extern "C" void EarlierPhaseApEntry(UINT64 Slot, UINT64 SelfTestWord, UINT64 StackTop) {
  // A slot past the array is dropped uncounted, so no entry is written out of bounds.
  if (Slot < EarlierPhaseMaxProcessors) {
    Arrivals[Slot] = PROCESSOR_ENTRY{InitialApicId(), LapicId(), static_cast<UINT32>(SelfTestWord), StackTop};
    // Raised only after the entry is stored, so the count does not announce an entry still being
    // written by this AP.
    __atomic_fetch_add(&ArrivedCount, 1, __ATOMIC_SEQ_CST);
  }
}

void WakeAllOtherProcessors(UINT64 StartPage) {
  constexpr UINT32 AllButSelf = 3U << 18, Assert = 1U << 14;
  SendShorthandIpi(AllButSelf | Assert | (5U << 8));  // INIT
  StallUs(10000);
  for (int i = 0; i < 2; ++i) {
    // The vector is the page number and has 8 bits, so the page must be 4 KiB aligned and below 1
    // MiB: 0x9F000 gives vector 0x9F and the command 0xC469F.
    SendShorthandIpi(AllButSelf | Assert | (6U << 8) | static_cast<UINT32>(StartPage >> 12));  // start-up
    StallUs(200);
  }
}

void RunEarlierPhase(HOB_BUILDER &Hobs, bool MarkOneFailing, EARLIER_PHASE &Out) {
  UINT32 count = Machine.FwCfgCpuCount != 0 ? Machine.FwCfgCpuCount : 1;
  if (count > EarlierPhaseMaxProcessors) Fatal("%u processors; the earlier phase knows %u", count, EarlierPhaseMaxProcessors);
  UINT64 stacks = AllocatePagesOrDie(EfiBootServicesData, EFI_SIZE_TO_PAGES(count * EarlierPhaseStackBytes), ~0ULL);
  UINT32 arrived = 0;
  if (count > 1) {
    UINT64 page = AllocatePagesOrDie(EfiBootServicesCode, 1, 0x9FFFF);
    UINT8 *code = reinterpret_cast<UINT8 *>(page);
    memcpy(code, EarlierApStart, static_cast<UINTN>(EarlierApStartEnd - EarlierApStart));
    TABLE_REGISTER gdtr = Sgdt();
    // Both values go into 32-bit fields of the copy, where a higher address would be cut off.
    if (gdtr.Base > 0xFFFFFFFFULL || Machine.PageTableRoot > 0xFFFFFFFFULL) Fatal("GDT or page tables above 4 GiB");
    *reinterpret_cast<UINT16 *>(code + OffsetIn(EarlierApGdtr)) = gdtr.Limit;
    *reinterpret_cast<UINT32 *>(code + OffsetIn(EarlierApGdtr) + 2) = static_cast<UINT32>(gdtr.Base);
    *reinterpret_cast<UINT32 *>(code + OffsetIn(EarlierApProtectedEntry)) = static_cast<UINT32>(page + OffsetIn(EarlierAp32));
    *reinterpret_cast<UINT32 *>(code + OffsetIn(EarlierApLongEntry)) = static_cast<UINT32>(reinterpret_cast<UINT64>(EarlierAp64));
    *reinterpret_cast<UINT32 *>(code + OffsetIn(EarlierApCr3)) = static_cast<UINT32>(Machine.PageTableRoot);
    *reinterpret_cast<UINT32 *>(code + OffsetIn(EarlierApEferBits)) = (1U << 8) | (Machine.HasNx ? 1U << 11 : 0);
    *reinterpret_cast<UINT32 *>(code + OffsetIn(EarlierApCr4Bits)) = Machine.FiveLevel ? 1U << 12 : 0;
    EarlierApIdtr = Sidt();
    // Slot 0 of the stack area is the BSP's; APs take slots 1 and up.
    EarlierApStackBase = stacks + EarlierPhaseStackBytes;
    EarlierApStackBytes = EarlierPhaseStackBytes;
    EarlierApCounter = 0;
    // The patched page and the variables must be visible to the APs before the first IPI starts
    // them.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WakeAllOtherProcessors(page);
    UINT64 start = Rdtsc();
    while (ArrivedCount < count - 1 && Rdtsc() - start < Machine.TscHz) Pause();
    StallUs(1000);  // a late AP still writing its entry
    // Read again after the stall to include late arrivals; an AP still missing is left out of the
    // table and is not fatal.
    arrived = ArrivedCount;
  }

  // The table: every processor that is known, in descending APIC-ID order.
  UINT32 n = arrived + 1;
  UINT64 tablePages = EFI_SIZE_TO_PAGES(n * sizeof(PROCESSOR_ENTRY));
  auto *table = reinterpret_cast<PROCESSOR_ENTRY *>(AllocatePagesOrDie(EfiBootServicesData, tablePages, ~0ULL));
  PROCESSOR_ENTRY *all = Sorted;
  // The stack grows down, so the BSP's entry gets the upper end of slot 0.
  all[0] = PROCESSOR_ENTRY{InitialApicId(), LapicId(), 0, stacks + EarlierPhaseStackBytes};
  for (UINT32 i = 0; i < arrived; ++i) all[i + 1] = Arrivals[i];
  for (UINT32 i = 0; i < n; ++i) {
    UINT32 best = i;
    for (UINT32 j = i + 1; j < n; ++j)
      if (all[j].LiveApicId > all[best].LiveApicId) best = j;
    PROCESSOR_ENTRY t = all[i];
    all[i] = all[best];
    all[best] = t;
  }
  // Sorting moved the BSP, so it is found again by its ID: IDs 0 (BSP), 2, 1, 3 become 3, 2, 1, 0
  // and bsp is 3.
  UINT32 bsp = 0;
  UINT32 bspId = LapicId();
  for (UINT32 i = 0; i < n; ++i) {
    table[i] = all[i];
    if (all[i].LiveApicId == bspId) bsp = i;
  }
  UINT32 failing = n;
  if (MarkOneFailing && n > 1) {
    // Takes the last entry that is not the BSP: with four processors and the BSP at 3, entry 2 is
    // marked.
    failing = bsp == n - 1 ? n - 2 : n - 1;
    table[failing].SelfTestWord = 0x10;
  }

  UINT8 *block = reinterpret_cast<UINT8 *>(AllocatePagesOrDie(EfiBootServicesData, 1, ~0ULL));
  // Zeroed so that the next-block slot reads 0 until something is stored there.
  memset(block, 0, EFI_PAGE_SIZE);
  *reinterpret_cast<UINT64 *>(block + HandoffTableOffset) = reinterpret_cast<UINT64>(table);
  *reinterpret_cast<UINT32 *>(block + HandoffCountOffset) = n;
  *reinterpret_cast<UINT32 *>(block + HandoffBspOffset) = bsp;
  static constexpr EFI_GUID handoff = MP_HANDOFF_GUID;
  *static_cast<UINT64 *>(AddGuidHob(Hobs, handoff, sizeof(UINT64))) = reinterpret_cast<UINT64>(block);
  Out = EARLIER_PHASE{block, table, n, bsp, arrived, failing};
  // Also set when a scenario calls this directly, which keeps RunRequestedEarlierPhase from
  // publishing a second hand-off.
  Ran = true;
}

const EARLIER_PHASE *RequestedEarlierPhase() { return Requested.Table != nullptr ? &Requested : nullptr; }

void RunRequestedEarlierPhase(HOB_BUILDER &Hobs) {
  if (Ran || !HasWord("earlier-phase")) return;
  RunEarlierPhase(Hobs, false, Requested);
  Print("# testbed: earlier phase handed over %u processors (BSP number %u)\n", Requested.Count, Requested.BspIndex);
}

}  // namespace tb
