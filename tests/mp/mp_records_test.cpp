// The record primitives every MP routine relies on: the state lock and the caller's number.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mp/mp_control.h"
#include "sim/sim.h"
#include "sim/devices/local_apic.h"

namespace {

// The lock starts out held, so the writer thread must spin in SetApStateLocked until this thread
// releases it.
TEST(SetApStateLocked, WaitsWhileTheLockIsHeld) {
  sim::MachineConfig config;
  config.processors = 2;
  sim::Machine machine(config);
  AP_RECORD record{};
  record.StateLock = MpLockHeld;
  record.State = AP_DONE;
  std::thread writer([&] {
    // Makes this host thread act as processor 1, whose pause count the main thread watches to know
    // the writer is spinning.
    sim::CurrentProcessorScope scope(machine.Cpu(1));
    SetApStateLocked(&record, AP_IDLE);
  });
  while (machine.Cpu(1).pauseCount < 1000) std::this_thread::yield();
  EXPECT_EQ(record.State, AP_DONE) << "written while the lock was held";
  // Must come before the join: the writer cannot finish while the lock is held.
  __atomic_store_n(&record.StateLock, MpLockReleased, __ATOMIC_RELEASE);
  writer.join();
  EXPECT_EQ(record.State, AP_IDLE);
  EXPECT_EQ(record.StateLock, MpLockReleased);
}

TEST(FindCallerNumber, FirstEntryWithTheCallersLiveIdOrNotFound) {
  sim::MachineConfig config;
  config.preset = sim::CpuPreset::GenericIntel;
  sim::Machine machine(config);
  sim::LocalApicModel apic(machine);
  // Entries 1 and 2 share live ID 7, so a result of 1 shows that the first match wins.
  PROCESSOR_ENTRY table[3] = {{9, 4, 0, 0}, {7, 7, 0, 0}, {8, 7, 0, 0}};
  MP_CONTROL_BLOCK control{};
  control.ProcessorTable = table;
  control.ProcessorCount = 3;
  control.BspIndex = 1;
  UINT64 number = 99;
  apic.SetApicId(0, 7); // matched by the live ID, not the initial one (9 for entry 0)
  EXPECT_EQ(FindCallerNumber(&control, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 1u);
  EXPECT_TRUE(CallerIsBsp(&control));
  // 9 is only entry 0's initial ID; the live IDs are 4, 7 and 7, so nothing matches.
  apic.SetApicId(0, 9);
  number = 99;
  EXPECT_EQ(FindCallerNumber(&control, &number), EFI_NOT_FOUND);
  EXPECT_EQ(number, 99u) << "not written";
  EXPECT_FALSE(CallerIsBsp(&control));
  EXPECT_FALSE(CallerIsBsp(nullptr));
}

} // namespace
