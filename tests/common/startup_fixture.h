// A simulated DXE phase in which the driver's entry point runs: a generic Intel processor with
// identity page tables, an xAPIC at 0xFEE00000, system memory and an MMIO hole in the GCD map,
// and the status-code protocol.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/driver_reset.h"
#include "exceptions/idt_gate.h"
#include "sim/sim.h"

extern "C" EFI_STATUS EFIAPI CpuDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

constexpr uint64_t ApicBase = 0xFEE00000;

class StartupFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel;
    fw = std::make_unique<sim::Firmware>(config);
    // The ID register of a minimal xAPIC: APIC ID in bits 31:24.
    fw->machine.mmio.Attach(
        ApicBase, 0x1000, [this](uint64_t offset, unsigned) -> uint64_t { return offset == 0x20 ? apicId << 24 : 0; },
        nullptr);
    fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, 0, 0x80000000, EFI_MEMORY_UC | EFI_MEMORY_WB);
    fw->InstallStatusCode();
    // One processor, and the platform says so: the processor count ends at once.
    fw->InstallPlatformSettings();
    fw->SetPlatformSetting(EXPECTED_PROCESSORS_TOKEN, 1);
    // A firmware IDT of 32 gates, each pointing somewhere recognisable.
    firmwareIdt.assign(32, IDT_GATE{});
    for (size_t i = 0; i < firmwareIdt.size(); ++i) {
      SetGateOffset(firmwareIdt[i], 0x1000 + i * 0x10);
      firmwareIdt[i].Selector = 0x18;
      firmwareIdt[i].TypeAttributes = 0x8E;
    }
    SetIdt(firmwareIdt.data(), firmwareIdt.size() * sizeof(IDT_GATE) - 1);
  }

  void TearDown() override {
    fw.reset();
    ResetDriverState();
  }

  void SetIdt(const void *base, uint16_t limit) { fw->Bsp().idtr = {reinterpret_cast<uint64_t>(base), limit}; }

  // Gives the driver a fake set of 256 vector stubs so that gate rewriting can be observed.
  void ProvideVectorStubs() {
    stubs.assign(256 * VectorStubSize, 0xCC);
    chainTemplate.assign(VectorStubSize, 0);
    const uint8_t endbr64[] = {0xF3, 0x0F, 0x1E, 0xFA};
    std::copy(std::begin(endbr64), std::end(endbr64), chainTemplate.begin());
    chainTemplate[4] = 0x68;
    for (size_t i = 10; i < VectorStubSize; ++i) chainTemplate[i] = static_cast<uint8_t>(0xA0 + i);
    VectorStubs = {reinterpret_cast<uint64_t>(stubs.data()), VectorStubSize,
                   reinterpret_cast<uint64_t>(chainTemplate.data())};
  }
  uint64_t StubAddress(size_t vector) const { return reinterpret_cast<uint64_t>(stubs.data()) + vector * VectorStubSize; }

  EFI_STATUS RunEntry() { return CpuDriverEntry(fw->ImageHandle(), fw->SystemTable()); }

  IDT_GATE *CurrentIdt() { return reinterpret_cast<IDT_GATE *>(fw->Bsp().idtr.base); }

  std::unique_ptr<sim::Firmware> fw;
  uint32_t apicId = 0;
  std::vector<IDT_GATE> firmwareIdt;
  std::vector<uint8_t> stubs, chainTemplate;
};
