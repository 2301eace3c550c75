// More processors than the driver has slots for (-smp 40, no hand-off): 32 are reported and
// run procedures, and the eight others never touch a stack slot, a record or the table. The
// driver's one large allocation (stacks, wake words, records, table) gets guard pages right
// after it; afterwards the guard still holds its pattern, and the top of every stack slot the
// extra processors would have had (slots 32 to 39, past the driver's 32) is untouched.
#include "console.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT8 GuardPattern = 0x5A;
constexpr UINT32 ExtraSlots = 8;

void Prepare(PREPARE_CONTEXT &) {
  // The block of 32 stack slots and what follows them (about 1 MiB and a few pages); the
  // guard covers nine more slots.
  constexpr UINT64 slotPages = ApStackBytes / EFI_PAGE_SIZE;
  GuardNextLargeDriverAllocation(MaxProcessors * slotPages, (MaxProcessors + 2) * slotPages,
                                 (ExtraSlots + 1) * slotPages, GuardPattern);
}

bool AllBytes(UINT64 Start, UINT64 Length, UINT8 Value, UINT64 *At) {
  const volatile UINT8 *p = reinterpret_cast<const volatile UINT8 *>(Start);
  for (UINT64 i = 0; i < Length; ++i)
    if (p[i] != Value) {
      *At = Start + i;
      return false;
    }
  return true;
}

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, bsp);
  if (mp == nullptr) return;
  CheckStartupAllOnEachAp(mp, list, bsp);

  const ALLOCATION_GUARD &g = DriverAllocationGuard();
  MP_CONTROL_BLOCK *cb = nullptr;
  for (UINTN i = 0; i < list.Listed && cb == nullptr; ++i)
    if (i != bsp) cb = ControlBlockFromApStack(Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Rsp);
  if (!MpCheck(g.Block != 0 && cb != nullptr && reinterpret_cast<UINT64>(cb) >= g.Block &&
                   reinterpret_cast<UINT64>(cb) < g.Guard,
               "control-block-in-guarded-block", "guarded block 0x%lx (%lu pages), control block %p", g.Block,
               g.BlockPages, static_cast<void *>(cb)))
    return;
  Note("guarded block [0x%lx, 0x%lx), guard to 0x%lx, stacks at 0x%lx", g.Block, g.Guard,
       g.Guard + EFI_PAGES_TO_SIZE(g.GuardPages), cb->StackBase);
  MpCheck(cb->ProcessorCount == MaxProcessors && cb->SlotCount == MaxProcessors, "thirty-two-slots",
          "ProcessorCount %u, SlotCount %u", cb->ProcessorCount, cb->SlotCount);

  // Each table entry's stack is one of the 32 slots, each slot used once.
  UINT32 used = 0, bad = 0;
  for (UINT32 i = 0; i < cb->ProcessorCount && i < MaxProcessors; ++i) {
    UINT64 top = cb->ProcessorTable[i].StackTop;
    UINT64 slot = (top - cb->StackBase) / ApStackBytes - 1;
    if (top <= cb->StackBase || (top - cb->StackBase) % ApStackBytes != 0 || slot >= MaxProcessors || (used >> slot) & 1)
      ++bad;
    else
      used |= 1U << slot;
  }
  MpCheck(bad == 0, "table-stacks-in-slots", "%u entries with a stack outside the 32 slots or shared", bad);
  // The 32 records are idle with their locks released, and the table names the 32 processors
  // that were reported, no others.
  UINT32 idle = 0, named = 0;
  for (UINT32 i = 0; i < cb->ProcessorCount && i < MaxProcessors; ++i) {
    const AP_RECORD &r = cb->ApRecords[i];
    if (r.StateLock == MpLockReleased && (i == bsp || r.State == AP_IDLE)) ++idle;
    if (i < list.Listed && cb->ProcessorTable[i].LiveApicId == list.Info[i].ProcessorId &&
        cb->ProcessorTable[i].CpuidApicId == cb->ProcessorTable[i].LiveApicId)
      ++named;
  }
  MpCheck(idle == MaxProcessors && named == MaxProcessors, "records-and-table-intact",
          "%u of 32 records idle and unlocked, %u of 32 table entries name the reported processors", idle, named);

  UINT64 at = 0;
  MpCheck(AllBytes(g.Guard, EFI_PAGES_TO_SIZE(g.GuardPages), GuardPattern, &at), "guard-untouched",
          "byte at 0x%lx (guard + 0x%lx) changed", at, at - g.Guard);
  // The top of each slot an extra processor would have had: zero inside the driver's block
  // (beyond everything it keeps there), the pattern in the guard.
  UINT32 clean = 0;
  char why[120] = "";
  for (UINT32 k = MaxProcessors; k < MaxProcessors + ExtraSlots; ++k) {
    UINT64 top = cb->StackBase + (k + 1) * ApStackBytes;
    bool ok = true;
    for (UINT64 a = top - 64; a < top; ++a) {
      UINT8 want = a >= g.Guard ? GuardPattern : 0;
      if (*reinterpret_cast<const volatile UINT8 *>(a) != want) {
        ok = false;
        if (why[0] == 0) Format(why, sizeof why, "slot %u: byte at top - %lu is 0x%x", k, top - a, *reinterpret_cast<const UINT8 *>(a));
        break;
      }
    }
    if (ok) ++clean;
  }
  MpCheck(clean == ExtraSlots, "extra-slots-untouched", "%u of %u slot tops untouched: %s", clean, ExtraSlots, why);
  // A second round: still 31 APs, none of the extra eight.
  CheckStartupAllOnEachAp(mp, list, bsp);
}

}  // namespace

TESTBED_SCENARIO("mp-many", "many-processors", Prepare, Run);
