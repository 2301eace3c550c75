// A simulated DXE phase with several processors on host threads (sim::MpSystem), in which the
// driver's entry point runs on the BSP (processor 0, this thread): a generic Intel (or AMD)
// processor per APIC ID given, the local APICs, identity page tables, system memory in the GCD
// map, the status-code protocol and the platform settings (sleep mode, expected count).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/driver_reset.h"
#include "exceptions/idt_gate.h"
#include "mp/ap_procedures.h"
#include "mp/polling_hold.h"
#include "mp/mp_control.h"
#include "sim/mp_system.h"
#include "sim/sim.h"
#include "support/timestamp_timer.h"

extern "C" EFI_STATUS EFIAPI CpuDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

struct MpOptions {
  std::vector<uint32_t> apicIds{0, 1, 2, 3}; // [0] is the BSP's
  uint8_t sleepMode = SLEEP_SPIN;
  const char *vendor = "GenuineIntel";
  // CPUID leaf 1 ECX bit 3, leaf 5. Unset: as the sleep mode needs (present for SLEEP_MONITOR),
  // so a suite parameterized by the mode runs that mode; false: the fallback of a processor
  // without them.
  std::optional<bool> monitorMwait;
  uint16_t monitorLineBytes = 64;  // leaf 5 EBX
  uint32_t expectedProcessors = 0; // platform setting; 0: absent
  bool installSettings = true;
};

class MpFixture : public ::testing::Test {
protected:
  // Builds the machine and runs the driver's entry point. Skips when the process has no
  // memory below 1 MiB for the start-up page.
  void Boot(const MpOptions &options = {}) {
    if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
    Build(options);
    Run();
    // A suite parameterized by the sleep mode runs the mode it names, unless it took the
    // processor's MONITOR/MWAIT away on purpose.
    const bool fallback = options.sleepMode == SLEEP_MONITOR && options.monitorMwait == false;
    if (options.installSettings && !fallback && options.apicIds.size() > 1)
      EXPECT_EQ(MpControl->SleepMode, options.sleepMode) << "the machine does not run the sleep mode asked for";
  }

  // The driver's entry point on the machine Build made.
  void Run() {
    ASSERT_EQ(CpuDriverEntry(fw->ImageHandle(), fw->SystemTable()), EFI_SUCCESS);
    mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(fw->FindProtocol(MpServicesGuid));
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(MpControl, nullptr);
  }

  // The machine without running the entry (hand-off tests build the earlier phase first).
  void Build(const MpOptions &options) {
    ResetDriverState();
    PollingSuspended = 1;
    PollingStartHold = 1;
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    config.machine.processors = static_cast<uint32_t>(options.apicIds.size());
    fw = std::make_unique<sim::Firmware>(config);
    apic = std::make_unique<sim::LocalApicModel>(fw->machine);
    for (uint32_t i = 0; i < options.apicIds.size(); ++i) {
      sim::Processor &cpu = fw->machine.Cpu(i);
      sim::SetProcessorIdentity(cpu, *apic, options.apicIds[i], i == 0, options.vendor);
      if (options.monitorMwait.value_or(options.sleepMode == SLEEP_MONITOR)) {
        cpu.cpuid.Edit(1).ecx |= 1u << 3;
        cpu.cpuid.Set(5, {options.monitorLineBytes, options.monitorLineBytes, 0, 0});
      }
    }
    fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, 0, 0x80000000, EFI_MEMORY_UC | EFI_MEMORY_WB);
    fw->InstallStatusCode();
    if (options.installSettings) {
      fw->InstallPlatformSettings();
      fw->SetApSleepMode(options.sleepMode);
      if (options.expectedProcessors != 0) fw->SetPlatformSetting(EXPECTED_PROCESSORS_TOKEN, options.expectedProcessors);
    }
    firmwareIdt.assign(32, IDT_GATE{});
    fw->Bsp().idtr = {reinterpret_cast<uint64_t>(firmwareIdt.data()), static_cast<uint16_t>(32 * sizeof(IDT_GATE) - 1)};
    // The TSC frequency a platform would report; the simulated clock runs at it.
    TscFrequencyCache = fw->machine.clock.FrequencyHz();
    system = std::make_unique<sim::MpSystem>(fw->machine, *apic);
  }

  void TearDown() override {
    if (system) system->Stop();
    system.reset();
    apic.reset();
    fw.reset();
    ResetDriverState();
    PollingSuspended = 1;
    PollingStartHold = 1;
  }

  MP_CONTROL_BLOCK &Control() { return *MpControl; }
  AP_RECORD &Record(UINTN n) { return MpControl->ApRecords[n]; }
  PROCESSOR_ENTRY &Entry(UINTN n) { return MpControl->ProcessorTable[n]; }
  // The machine processor whose APIC ID the table lists at number n.
  sim::Processor &CpuOf(UINTN n) {
    for (uint32_t i = 0; i < fw->machine.ProcessorCount(); ++i) {
      if (apic->ApicId(i) == Entry(n).LiveApicId) return fw->machine.Cpu(i);
    }
    ADD_FAILURE() << "no processor with APIC ID " << Entry(n).LiveApicId;
    return fw->Bsp();
  }
  std::vector<std::string> Faults() { return system->Faults(); }

  static inline const EFI_GUID MpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
  std::unique_ptr<sim::Firmware> fw;
  std::unique_ptr<sim::LocalApicModel> apic;
  std::unique_ptr<sim::MpSystem> system;
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  std::vector<IDT_GATE> firmwareIdt;
};
