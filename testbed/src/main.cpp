// TestbedMain: brings up the firmware environment, loads the driver image, calls its entry
// like a DXE dispatcher, starts the tick and runs the scenario named on the command line.
#include "boot_services.h"
#include "console.h"
#include "cost_marks.h"
#include "earlier_phase.h"
#include "events.h"
#include "ffs_file.h"
#include "gcd.h"
#include "handoff_variants.h"
#include "hob_list.h"
#include "interrupts.h"
#include "linux_handover.h"
#include "machine.h"
#include "machine_setup.h"
#include "memory_map.h"
#include "pe_loader.h"
#include "platform_protocols.h"
#include "protocols.h"
#include "scenario.h"

// The start and end symbols bound bytes linked into the testbed, so a size is the difference of
// the two addresses. Equal addresses mean that nothing was embedded, which LoadFromFfs tests
// before it parses.
extern "C" const UINT8 DriverImageStart[];
extern "C" const UINT8 DriverImageEnd[];
extern "C" const UINT8 DriverFfsStart[];
extern "C" const UINT8 DriverFfsEnd[];
extern "C" const UINT8 TestbedImageStart[];
extern "C" const UINT8 TestbedImageEnd[];

namespace tb {

LOADED_IMAGE_INFO Driver;
ENTRY_SNAPSHOT EntryState;
EFI_HANDLE TestbedImageHandle;
// Null until the driver installs the protocol and OnCpuArchInstalled stores the interface, so code
// that runs earlier must expect null.
EFI_CPU_ARCH_PROTOCOL *CpuArch;

namespace {

// image=ffs: the image to load is the PE32 section of the embedded x64cpu.ffs, found the way a
// DXE core reads a driver file out of a firmware volume; it must be x64cpu.efi byte for byte.
void LoadFromFfs(const UINT8 *&File, UINT64 &FileSize) {
  UINT64 ffsSize = static_cast<UINT64>(DriverFfsEnd - DriverFfsStart);
  if (ffsSize == 0) AbortRun("ffs-file", "the testbed was built without x64cpu.ffs");
  FFS_DRIVER_FILE ffs;
  char why[160];
  if (!ReadFfsDriverFile(DriverFfsStart, ffsSize, &ffs, why, sizeof why)) AbortRun("ffs-file", why);
  const UINT8 *d4 = ffs.Name.Data4;
  Print("# testbed: x64cpu.ffs (%lu bytes, file %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x), PE32 section of "
        "%lu bytes at offset %lu, dependency expression of %lu bytes\n", ffsSize, ffs.Name.Data1, ffs.Name.Data2,
        ffs.Name.Data3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7], ffs.Pe32Size,
        static_cast<UINT64>(ffs.Pe32 - DriverFfsStart), ffs.DepexSize);
  // The sizes are compared first, so memcmp never reads beyond a shorter section.
  Check(ffs.Pe32Size == FileSize && memcmp(ffs.Pe32, File, FileSize) == 0, "ffs-pe32-section",
        "the PE32 section (%lu bytes) is not x64cpu.efi (%lu bytes)", ffs.Pe32Size, FileSize);
  File = ffs.Pe32;
  FileSize = ffs.Pe32Size;
}

VOID *CpuArchRegistration;
UINT64 TestbedHandleTag;

// A DXE core learns about the CPU protocol through a notification and uses it from then on
// for interrupt masking.
VOID EFIAPI OnCpuArchInstalled(EFI_EVENT, VOID *) {
  static EFI_GUID g = EFI_CPU_ARCH_PROTOCOL_GUID;
  VOID *iface = nullptr;
  // The first interface found is kept: a failed lookup or a later installation leaves CpuArch as
  // it is.
  if (!EFI_ERROR(LocateProtocolService(&g, CpuArchRegistration, &iface)) && CpuArch == nullptr)
    CpuArch = static_cast<EFI_CPU_ARCH_PROTOCOL *>(iface);
}

// Has to run after ApplyHandoffVariants and directly before the entry, since the driver may load
// its own GDT and IDT and the old values cannot be read back afterwards.
void CaptureBefore() {
  TABLE_REGISTER g = Sgdt(), i = Sidt();
  EntryState.CsBefore = ReadCs();
  EntryState.DsBefore = ReadDs();
  EntryState.GdtBaseBefore = g.Base;
  EntryState.GdtLimitBefore = g.Limit;
  EntryState.IdtBaseBefore = i.Base;
  EntryState.IdtLimitBefore = i.Limit;
}

// Runs right after the entry returns, before StartTimer or the scenario can change the state. The
// extra segment registers and RFLAGS have no counterpart in CaptureBefore.
void CaptureAfter() {
  TABLE_REGISTER g = Sgdt(), i = Sidt();
  EntryState.CsAfter = ReadCs();
  EntryState.DsAfter = ReadDs();
  EntryState.SsAfter = ReadSs();
  EntryState.EsAfter = ReadEs();
  EntryState.FsAfter = ReadFs();
  EntryState.GsAfter = ReadGs();
  EntryState.GdtBaseAfter = g.Base;
  EntryState.GdtLimitAfter = g.Limit;
  EntryState.IdtBaseAfter = i.Base;
  EntryState.IdtLimitAfter = i.Limit;
  EntryState.RflagsAfter = ReadRflags();
}

}  // namespace

extern "C" [[noreturn]] void TestbedMain(UINT64 StartInfo) {
  ConsoleInit();
  ReadStartInfo(StartInfo);
  Print("# testbed: x64cpu testbed, command line \"%s\"\n", CommandLineText());
  InterruptsInit();
  SetUpFloatingPointControl();
  CalibrateTsc();
  // Leaf 0 returns the vendor string in the order EBX, EDX, ECX, which the three copies follow;
  // the thirteenth byte ends the string.
  CPUID_REGS v = Cpuid(0);
  char vendor[13];
  memcpy(vendor, &v.Ebx, 4);
  memcpy(vendor + 4, &v.Edx, 4);
  memcpy(vendor + 8, &v.Ecx, 4);
  vendor[12] = 0;
  // CR4 bit 12 tells whether five-level paging is on, leaf 7 whether the processor offers it. Leaf
  // 7 is read only when the maximum leaf reaches it, because a higher leaf number returns
  // unrelated data.
  Print("# testbed: %s, max leaf 0x%x, %u vCPUs (fw_cfg), %lu MiB RAM, TSC about %lu MHz, NX %s, 1 GiB pages %s, "
        "%u-level paging (LA57 %s)\n",
        vendor, v.Eax, Machine.FwCfgCpuCount, Machine.FwCfgRamSize >> 20, Machine.TscHz / 1000000,
        Machine.HasNx ? "yes" : "no", Machine.Has1GPages ? "yes" : "no", (ReadCr4() & (1ULL << 12)) ? 5 : 4,
        v.Eax >= 7 && ((Cpuid(7, 0).Ecx >> 16) & 1) ? "offered" : "not offered");

  // The map has to exist before ranges can be marked in it, and the reservations come before later
  // steps allocate, so no page in use is handed out.
  MemoryMapInit();
  MemoryMapReserve(0, 1, EfiBootServicesData);  // real-mode IVT and BIOS data area
  UINT64 imageStart = reinterpret_cast<UINT64>(TestbedImageStart);
  // Rounds up to a whole page: an image from 0x100000 to 0x145001 ends at 0x146000 and reserves 70
  // pages.
  UINT64 imageEnd = (reinterpret_cast<UINT64>(TestbedImageEnd) + 0xFFF) & ~0xFFFULL;
  MemoryMapReserve(imageStart, (imageEnd - imageStart) >> 12, EfiBootServicesCode);
  ReserveBootModules();
  BuildPageTables();
  GcdInit();
  EventsInit();
  BootServicesInit();

  // The testbed's own image handle, so that it can own GCD allocations and be a parent.
  EFI_GUID tag = {0x8a1c51d6, 0x3f2e, 0x4d55, {0x9b, 0x61, 0x74, 0x65, 0x73, 0x74, 0x62, 0x64}};
  InstallProtocolInterfaceService(&TestbedImageHandle, &tag, EFI_NATIVE_INTERFACE, &TestbedHandleTag);

  EFI_EVENT cpuEvent = nullptr;
  EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  // Registered before the driver starts; otherwise its installation of the protocol would pass
  // unnoticed and CpuArch would stay null.
  CreateEventService(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnCpuArchInstalled, nullptr, &cpuEvent);
  RegisterProtocolNotifyService(&cpuGuid, cpuEvent, &CpuArchRegistration);
  InstallPlatformProtocols();

  const SCENARIO *scenario = FindScenario(Options.Scenario);
  if (scenario == nullptr) {
    ListScenarios();
    char why[120];
    Format(why, sizeof why, "unknown scenario \"%s\" (pass scenario=NAME)", Options.Scenario);
    AbortRun("scenario", why);
  }
  Print("# testbed: scenario %s\n", scenario->Name);

  HOB_BUILDER hobs;
  HobListBegin(hobs);
  // The HOB list stays open until HobListEnd, so the scenario's Prepare and the earlier phase can
  // still add to it. VectorHandoff stays null unless Prepare sets it, and then no handoff table is
  // installed.
  PREPARE_CONTEXT prepare{&hobs, nullptr};
  if (LinuxHandOverRequested()) PrepareLinuxHandOver();
  if (scenario->Prepare != nullptr) scenario->Prepare(prepare);
  RunRequestedEarlierPhase(hobs);
  EFI_GUID hobGuid = EFI_HOB_LIST_GUID, dxeGuid = EFI_DXE_SERVICES_TABLE_GUID;
  InstallConfigurationTableService(&hobGuid, HobListEnd(hobs));
  InstallConfigurationTableService(&dxeGuid, &DxeServices);
  if (prepare.VectorHandoff != nullptr) {
    EFI_GUID handoffGuid = EFI_VECTOR_HANDOF_TABLE_GUID;
    InstallConfigurationTableService(&handoffGuid, prepare.VectorHandoff);
  }

  char why[160];
  const UINT8 *file = DriverImageStart;
  UINT64 fileSize = static_cast<UINT64>(DriverImageEnd - DriverImageStart);
  if (Options.ImageFromFfs) LoadFromFfs(file, fileSize);
  if (!LoadDriverImage(file, fileSize, why, sizeof why)) AbortRun("load-image", why);
  Print("# testbed: x64cpu.efi (file %lu bytes) loaded at 0x%lx (link base 0x%lx, %u DIR64 fixups), entry 0x%lx\n",
        fileSize, Driver.Base, Driver.LinkBase, Driver.Relocations, Driver.Entry);

  ApplyHandoffVariants();
  CaptureBefore();
  const UINT64 entryStart = Rdtsc();
  TestbedCostMark();
  EFI_STATUS status = StartDriverImage();
  TestbedCostMark();
  const UINT64 entryTicks = Rdtsc() - entryStart;
  EntryState.EntryStartTsc = entryStart;
  EntryState.EntryEndTsc = entryStart + entryTicks;
  CaptureAfter();
  // Ticks times a million over ticks per second gives microseconds: 5,000,000 ticks at
  // 2,500,000,000 Hz are 2000 us. An uncalibrated clock prints 0 instead of dividing by zero.
  Print("# testbed: CpuDriverEntry returned 0x%lx (%s) after %lu us\n", status, StatusName(status),
        Machine.TscHz ? entryTicks * 1000000 / Machine.TscHz : 0);
  if (CurrentTpl() != TPL_APPLICATION) Print("# testbed: TPL after the entry is %lu\n", CurrentTpl());

  StartTimer();
  // Period counts units of 100 ns, so the two zeros in the format turn it into nanoseconds: 100000
  // prints as 10000000 ns.
  Print("# testbed: tick every %lu00 ns via %s\n", Tick.Period, TimerRouteName());
  scenario->Run();
  if (LinuxHandOverRequested()) BootLinux("");
  FinishRun();
}

}  // namespace tb
