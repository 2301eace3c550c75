// The host simulator every unit test of the driver runs against. Include this one header.
//  - sim::Machine / sim::Processor: simulated processors (CPUID, MSRs, registers, event log),
//    the shared clock, port and MMIO buses and the UART; platform/cpu.h acts on sim::Current().
//  - sim::Firmware: a DXE-phase system table (boot services, DXE services with a GCD map,
//    configuration table, HOB list, protocols) with failure injection and call records.
//  - sim::PhysicalMemory: the identity-mapped arena that page allocations come from.
//  - sim::MpSystem: application processors on host threads, started by INIT and start-up
//    IPIs through the simulated local APIC (sim/mp_system.h).
// See sim/README.md for an example.
#pragma once

#include "sim/clock.h"
#include "sim/cpu_presets.h"
#include "sim/cpuid_table.h"
#include "sim/event_log.h"
#include "sim/failure_injection.h"
#include "sim/firmware_model.h"
#include "sim/gcd_map.h"
#include "sim/hob_builder.h"
#include "sim/io_bus.h"
#include "sim/machine.h"
#include "sim/mp_system.h"
#include "sim/msr_file.h"
#include "sim/physical_memory.h"
#include "sim/processor.h"
#include "sim/uart16550.h"
