#include "ap_real_mode.h"

#include "console.h"
#include "interrupts.h"
#include "machine.h"
#include "memory_map.h"
#include "scenario.h"

namespace tb {
namespace {

constexpr UINT32 MsrMtrrDefType = 0x2FF;
constexpr UINT32 IcrAllExcludingSelf = 3U << 18;
constexpr UINT32 IcrInit = 5U << 8;
constexpr UINT32 IcrStartup = 6U << 8;
constexpr UINT32 IcrLevelAssert = 1U << 14;


UINT64 AllocateLowPage(UINT32 memoryType) {
  EFI_PHYSICAL_ADDRESS a = 0x9FFFF;
  if (EFI_ERROR(AllocatePagesService(AllocateMaxAddress, static_cast<EFI_MEMORY_TYPE>(memoryType), 1, &a)))
    return 0;
  return a;
}

// The MTRR probe: reads IA32_MTRR_DEF_TYPE into +0x40, writes the value at +0x44, counts
// itself at +0x48, halts.
constexpr UINT8 MtrrProbeCode[] = {
    0x66, 0xB9, 0xFF, 0x02, 0x00, 0x00,        // mov ecx, 0x2FF
    0x0F, 0x32,                                // rdmsr
    0x2E, 0x66, 0xA3, 0x40, 0x00,              // mov cs:[0x40], eax
    0x2E, 0x66, 0xA1, 0x44, 0x00,              // mov eax, cs:[0x44]
    0x66, 0x31, 0xD2,                          // xor edx, edx
    0x0F, 0x30,                                // wrmsr
    0xF0, 0x2E, 0x66, 0xFF, 0x06, 0x48, 0x00,  // lock inc dword cs:[0x48]
    0xFA,                                      // cli
    0xF4,                                      // hlt
    0xEB, 0xFD,                                // jmp back to hlt
};
constexpr UINT32 ProbeObserved = 0x40, ProbeWrite = 0x44, ProbeCounter = 0x48;

// The loop: counts itself at +0x20, loads the empty IDT at +0x18, spins.
constexpr UINT8 LoopCode[] = {
    0xF0, 0x2E, 0x66, 0xFF, 0x06, 0x20, 0x00,  // lock inc dword cs:[0x20]
    0x2E, 0x0F, 0x01, 0x1E, 0x18, 0x00,        // lidt cs:[0x18]
    0xF3, 0x90,                                // pause
    0xEB, 0xFC,                                // jmp back to pause
};
constexpr UINT32 LoopIdtr = 0x18, LoopCounter = 0x20;

// The halt loop: counts itself at +0x20, halts with interrupts off; every return from HLT (which
// nothing but an INIT, NMI or SMI should cause) is counted at +0x24.
constexpr UINT8 HaltCode[] = {
    0xF0, 0x2E, 0x66, 0xFF, 0x06, 0x20, 0x00,  // lock inc dword cs:[0x20]
    0xFA,                                      // cli
    0xF4,                                      // hlt
    0xF0, 0x2E, 0x66, 0xFF, 0x06, 0x24, 0x00,  // lock inc dword cs:[0x24]
    0xEB, 0xF5,                                // jmp back to cli
};
constexpr UINT32 HaltCounter = 0x20, HaltReleases = 0x24;
static_assert(sizeof HaltCode <= HaltCounter);
static_assert(sizeof LoopCode <= LoopIdtr && sizeof MtrrProbeCode <= ProbeObserved);

volatile UINT32 &Word(UINT64 page, UINT32 offset) { return *reinterpret_cast<volatile UINT32 *>(page + offset); }

// Two seconds: with every vCPU on one host thread an AP may wait a whole time slice to run.
UINT32 WaitForArrivals(UINT64 Page, UINT32 CounterOffset, UINT32 Expected) {
  const UINT64 start = Rdtsc();
  while (Word(Page, CounterOffset) < Expected && Rdtsc() - start < 2 * Machine.TscHz) Pause();
  return Word(Page, CounterOffset);
}

}  // namespace

UINT32 StartApsInRealMode(UINT64 Page, UINT32 CounterOffset, UINT32 Expected) {
  Word(Page, CounterOffset) = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  const UINT32 vector = static_cast<UINT32>(Page >> 12);
  SendShorthandIpi(IcrAllExcludingSelf | IcrLevelAssert | IcrInit);
  StallUs(10000);
  SendShorthandIpi(IcrAllExcludingSelf | IcrLevelAssert | IcrStartup | vector);
  if (WaitForArrivals(Page, CounterOffset, Expected) >= Expected) return Expected;
  // The second start-up IPI only for a processor that missed the first. Sent to processors that
  // already run, QEMU's TCG keeps it pending until the vCPU next runs, and a pending start-up
  // IPI takes a halted vCPU out of HLT (hardware ignores it outside wait-for-SIPI): with every
  // vCPU on one host thread that can happen long after this, once the page holds other code.
  SendShorthandIpi(IcrAllExcludingSelf | IcrLevelAssert | IcrStartup | vector);
  return WaitForArrivals(Page, CounterOffset, Expected);
}

bool InitKeepsMtrrs() {
  const UINT32 aps = Machine.FwCfgCpuCount > 1 ? Machine.FwCfgCpuCount - 1 : 0;
  if (aps == 0 || ((Cpuid(1).Edx >> 12) & 1) == 0) return true;
  const UINT64 page = AllocateLowPage(EfiBootServicesData);
  if (page == 0) Fatal("no page below 1 MiB for the INIT probe");
  memset(reinterpret_cast<void *>(page), 0, 0x1000);
  memcpy(reinterpret_cast<void *>(page), MtrrProbeCode, sizeof MtrrProbeCode);
  // First start: the APs take a marker value; second start, after another INIT: do they
  // still have it? They then put back what they had at first.
  const UINT32 marker = static_cast<UINT32>(Rdmsr(MsrMtrrDefType) & 0xCFF) | 0x806;
  Word(page, ProbeWrite) = marker;
  UINT32 first = StartApsInRealMode(page, ProbeCounter, aps);
  const UINT32 original = Word(page, ProbeObserved);
  Word(page, ProbeWrite) = original;
  UINT32 second = StartApsInRealMode(page, ProbeCounter, aps);
  const UINT32 afterInit = Word(page, ProbeObserved);
  FreePagesService(page, 1);
  if (first != aps || second != aps) Fatal("INIT probe: %u and %u of %u APs answered", first, second, aps);
  Note("linux: after INIT an AP's IA32_MTRR_DEF_TYPE reads 0x%x (set to 0x%x before): INIT %s the MTRRs", afterInit,
       marker, afterInit == marker ? "keeps" : "clears");
  return afterInit == marker;
}

bool ReserveApLoop(AP_LOOP &Loop, UINT32 MemoryType) {
  Loop.MemoryType = MemoryType;
  Loop.Page = AllocateLowPage(MemoryType);
  if (Loop.Page == 0) return false;
  memset(reinterpret_cast<void *>(Loop.Page), 0, 0x1000);
  memcpy(reinterpret_cast<void *>(Loop.Page), LoopCode, sizeof LoopCode);
  return true;
}

UINT32 StartApLoop(const AP_LOOP &Loop) {
  const UINT32 aps = Machine.FwCfgCpuCount > 1 ? Machine.FwCfgCpuCount - 1 : 0;
  return aps == 0 ? 0 : StartApsInRealMode(Loop.Page, LoopCounter, aps);
}

UINT32 StartApsHalted(UINT64 &Page) {
  const UINT32 aps = Machine.FwCfgCpuCount > 1 ? Machine.FwCfgCpuCount - 1 : 0;
  Page = aps == 0 ? 0 : AllocateLowPage(EfiBootServicesCode);
  if (Page == 0) return 0;
  memset(reinterpret_cast<void *>(Page), 0, 0x1000);
  memcpy(reinterpret_cast<void *>(Page), HaltCode, sizeof HaltCode);
  return StartApsInRealMode(Page, HaltCounter, aps);
}

UINT32 HaltedApReleases(UINT64 Page) { return Word(Page, HaltReleases); }

namespace {

// The warm-reset path: the BIOS's reset code, finding CMOS shutdown code 0x0A, jumps through
// the pointer at 0040:0067 to this page. It counts the arrival, keeps what IA32_APIC_BASE
// reads (the BSP flag after the INIT), arms the shutdown code again (the BIOS clears it), takes
// a flat DS from a moment in protected mode, reads the start-up page's address from the word
// it was given and jumps to that page as a start-up IPI would start it (CS = page >> 4, IP 0).
constexpr UINT8 WarmResetCode[] = {
    0xFA,                                      // cli
    0xFC,                                      // cld
    0xF0, 0x2E, 0x66, 0xFF, 0x06, 0x9C, 0x00,  // lock inc dword cs:[0x9C]
    0x66, 0xB9, 0x1B, 0x00, 0x00, 0x00,        // mov ecx, 0x1B
    0x0F, 0x32,                                // rdmsr
    0x2E, 0x66, 0xA3, 0xA4, 0x00,              // mov cs:[0xA4], eax
    0xB0, 0x0F, 0xE6, 0x70,                    // mov al, 0x0F; out 0x70, al
    0xB0, 0x0A, 0xE6, 0x71,                    // mov al, 0x0A; out 0x71, al
    0x66, 0x2E, 0x0F, 0x01, 0x16, 0x90, 0x00,  // lgdt cs:[0x90] (32-bit base)
    0x0F, 0x20, 0xC0,                          // mov eax, cr0
    0x0C, 0x01,                                // or al, 1
    0x0F, 0x22, 0xC0,                          // mov cr0, eax
    0xBB, 0x08, 0x00,                          // mov bx, 8
    0x8E, 0xDB,                                // mov ds, bx
    0x24, 0xFE,                                // and al, 0xFE
    0x0F, 0x22, 0xC0,                          // mov cr0, eax
    0x31, 0xDB,                                // xor bx, bx
    0x8E, 0xDB,                                // mov ds, bx (base 0, the 4 GiB limit stays)
    0x2E, 0x66, 0x8B, 0x36, 0x98, 0x00,        // mov esi, cs:[0x98]
    0x67, 0x66, 0x8B, 0x06,                    // mov eax, [esi]
    0x66, 0xC1, 0xE8, 0x04,                    // shr eax, 4
    0x2E, 0xA3, 0xA2, 0x00,                    // mov cs:[0xA2], ax
    0x2E, 0xC7, 0x06, 0xA0, 0x00, 0x00, 0x00,  // mov word cs:[0xA0], 0
    0x2E, 0xFF, 0x2E, 0xA0, 0x00,              // jmp far cs:[0xA0]
};
constexpr UINT32 WarmGdt = 0x80, WarmGdtr = 0x90, WarmSource = 0x98, WarmCounter = 0x9C, WarmApicBase = 0xA4;
static_assert(sizeof WarmResetCode <= WarmGdt);
constexpr UINT8 CmosIndex = 0x70, CmosData = 0x71, CmosShutdownStatus = 0x0F, ShutdownJumpWarmVector = 0x0A;
constexpr UINT64 WarmResetVector = 0x467;  // 0040:0067, offset then segment

UINT64 WarmResetPage;

}  // namespace

bool ArmWarmResetVector(const volatile UINT64 *StartPageWord) {
  const UINT64 source = reinterpret_cast<UINT64>(StartPageWord);
  if (source == 0 || source + 4 > 0x100000000ULL) return false;
  if (WarmResetPage == 0) {
    WarmResetPage = AllocateLowPage(EfiBootServicesCode);
    if (WarmResetPage == 0) return false;
    memset(reinterpret_cast<void *>(WarmResetPage), 0, 0x1000);
    memcpy(reinterpret_cast<void *>(WarmResetPage), WarmResetCode, sizeof WarmResetCode);
    UINT64 *gdt = reinterpret_cast<UINT64 *>(WarmResetPage + WarmGdt);
    gdt[0] = 0;
    gdt[1] = 0x00CF92000000FFFFULL;  // flat 32-bit data
    *reinterpret_cast<volatile UINT16 *>(WarmResetPage + WarmGdtr) = 15;
    Word(WarmResetPage, WarmGdtr + 2) = static_cast<UINT32>(WarmResetPage + WarmGdt);
  }
  Word(WarmResetPage, WarmSource) = static_cast<UINT32>(source);
  volatile UINT16 *vector = reinterpret_cast<volatile UINT16 *>(WarmResetVector);
  vector[0] = 0;
  vector[1] = static_cast<UINT16>(WarmResetPage >> 4);
  Out8(CmosIndex, CmosShutdownStatus);
  Out8(CmosData, ShutdownJumpWarmVector);
  return true;
}

void DisarmWarmResetVector() {
  if (WarmResetPage == 0) return;
  Out8(CmosIndex, CmosShutdownStatus);
  Out8(CmosData, 0);
  volatile UINT16 *vector = reinterpret_cast<volatile UINT16 *>(WarmResetVector);
  vector[0] = 0;
  vector[1] = 0;
}

UINT32 WarmResetArrivals() { return WarmResetPage == 0 ? 0 : Word(WarmResetPage, WarmCounter); }
UINT32 WarmResetApicBase() { return WarmResetPage == 0 ? 0 : Word(WarmResetPage, WarmApicBase); }

}  // namespace tb
