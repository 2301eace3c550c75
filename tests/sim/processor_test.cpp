// The simulated processor: MSR presence and hooks, the event log, CPUID and the TSC.
#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "sim/sim.h"

namespace {

using sim::Event;
namespace ev = sim::ev;

TEST(SimMsr, AbsentMsrFaultsOnReadAndWrite) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  std::vector<std::pair<uint32_t, bool>> faults;
  // Called on each access to an absent MSR. The access then returns to the caller, so the test can
  // go on and count several faults.
  cpu.msr.onFault = [&](sim::Processor &, uint32_t index, bool isWrite) { faults.push_back({index, isWrite}); };
  cpu.msr.Define(0x10, 0x1234);

  EXPECT_EQ(ReadMsr(0x10), 0x1234u);
  // An absent MSR reads as 0, so only the fault tells it from one that holds 0.
  EXPECT_EQ(ReadMsr(0x3A), 0u);
  WriteMsr(0x3A, 7);
  EXPECT_FALSE(cpu.msr.Defined(0x3A)); // the write was dropped
  // A removed MSR behaves as if it had never been defined: the next read faults.
  cpu.msr.Remove(0x10);
  EXPECT_EQ(ReadMsr(0x10), 0u);

  EXPECT_EQ(cpu.msr.FaultCount(), 3u);
  EXPECT_EQ(faults, (std::vector<std::pair<uint32_t, bool>>{{0x3A, false}, {0x3A, true}, {0x10, false}}));
  // The write fault also keeps the value that was dropped. The successful read of 0x10 leaves no
  // event.
  EXPECT_EQ(cpu.log.All(), (std::vector<Event>{ev::MsrReadFault(0x3A), ev::MsrWriteFault(0x3A, 7),
                                               ev::MsrReadFault(0x10)}));
}

TEST(SimMsr, HooksSeeWritesAndSupplyReads) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  cpu.msr.Define(0x2FF, 0);
  std::vector<uint64_t> seen;
  cpu.msr.OnWrite(0x2FF, [&](sim::Processor &p, uint32_t, uint64_t v) {
    seen.push_back(v);
    p.log.Record(ev::Note(1)); // side effects come after the write in the log
  });
  WriteMsr(0x2FF, 0xC06);
  EXPECT_EQ(seen, std::vector<uint64_t>{0xC06});
  EXPECT_EQ(ReadMsr(0x2FF), 0xC06u); // stored value without a read hook
  // The read hook receives the stored value and its result goes to the reader: 0xC06 | 1 = 0xC07.
  cpu.msr.OnRead(0x2FF, [](sim::Processor &, uint32_t, uint64_t stored) { return stored | 1; });
  EXPECT_EQ(ReadMsr(0x2FF), 0xC07u);
  EXPECT_EQ(cpu.log.All(), (std::vector<Event>{ev::WriteMsr(0x2FF, 0xC06), ev::Note(1)}));
}

TEST(SimMsr, RangeHandlerDecidesPresence) {
  // An x2APIC-like block that exists only while a mode bit is set.
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  bool enabled = false;
  // The callbacks decide presence, supply reads and handle writes, in that order. Presence is
  // asked at access time, so flipping the flag is enough to make the block appear.
  cpu.msr.Attach(0x800, 0x8FF, {[&](sim::Processor &, uint32_t) { return enabled; },
                                [](sim::Processor &, uint32_t index, uint64_t) { return uint64_t{index} << 4; },
                                nullptr});
  EXPECT_EQ(ReadMsr(0x802), 0u);
  EXPECT_EQ(cpu.msr.FaultCount(), 1u);
  enabled = true;
  // The read callback shifts the index: 0x802 << 4 = 0x8020.
  EXPECT_EQ(ReadMsr(0x802), 0x8020u);
  WriteMsr(0x830, 5);
  // With no write callback the value is simply stored. Peek returns that stored 5 and not the
  // 0x8300 the read callback would give.
  EXPECT_EQ(cpu.msr.Peek(0x830), 5u);
  EXPECT_EQ(cpu.msr.FaultCount(), 1u);
}

TEST(SimEventLog, RecordsPrimitivesInOrder) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  cpu.msr.Define(0x200);
  // Kept so the expected CR0 events can be built from whatever value the processor starts with.
  uint64_t cr0 = cpu.cr0;

  MaskInterrupts();
  DisableCaches();
  WriteMsr(0x200, 6);
  InvalidateCaches();
  EnableCaches();
  // CR4 starts with only PAE (0x20) set, so the event below carries 0x20 | 0x80 = 0xA0.
  WriteCr4(ReadCr4() | 0x80);
  WriteDebugRegister(7, 0x401);
  // The structure holds the limit first and the base second; the events and TableRegister have
  // them the other way round.
  DESCRIPTOR_TABLE_REGISTER gdtr{0x47, 0x1000};
  LoadGdtr(&gdtr);
  ReloadCs(0x38);
  LoadDataSegments(0x30);
  DESCRIPTOR_TABLE_REGISTER idtr{0xFFF, 0x2000};
  LoadIdtr(&idtr);
  LoadTr(0x48);
  PortOut8(0x80, 0x55);
  UnmaskInterrupts();
  HaltProcessor();
  MonitorAddress(0x1'0000'2000, 0, 0);
  WaitOnMonitor(0x20, 1);
  StartFloatingPoint();
  SpinPause(); // counted, not logged

  const uint64_t cd = sim::bits::Cr0Cd;
  // The cache helpers log more than one event each. Disabling sets CD and then writes back;
  // enabling writes back and then restores CR0. The order matters, since the test compares the
  // whole sequence.
  EXPECT_EQ(cpu.log.All(), (std::vector<Event>{
                               ev::Cli(), ev::WriteCr0(cr0 | cd), ev::Wbinvd(), ev::WriteMsr(0x200, 6), ev::Invd(),
                               ev::Wbinvd(), ev::WriteCr0(cr0), ev::WriteCr4(0xA0), ev::WriteDr(7, 0x401),
                               ev::Lgdt(0x1000, 0x47), ev::ReloadCs(0x38), ev::LoadDataSegments(0x30),
                               ev::Lidt(0x2000, 0xFFF), ev::Ltr(0x48), ev::PortOut(0x80, 0x55), ev::Sti(), ev::Hlt(),
                               ev::Monitor(0x1'0000'2000, 0, 0), ev::Mwait(0x20, 1), ev::StartFloatingPoint()}))
      << cpu.log.Dump();
  EXPECT_EQ(cpu.cs, 0x38);
  // LoadDataSegments loads the stack segment and GS as well.
  EXPECT_EQ(cpu.ss, 0x30);
  EXPECT_EQ(cpu.gs, 0x30);
  EXPECT_EQ(cpu.idtr, (sim::TableRegister{0x2000, 0xFFF}));
  // StartFloatingPoint sets this bit and MXCSR but logs a single event of its own, so no CR4 write
  // appears for it.
  EXPECT_EQ(cpu.cr4 & sim::bits::Cr4Osfxsr, sim::bits::Cr4Osfxsr);
  EXPECT_EQ(cpu.mxcsr, 0x1F80u);
  EXPECT_EQ(cpu.haltCount, 1u);
  EXPECT_EQ(cpu.mwaitCount, 1u);
  EXPECT_EQ(cpu.pauseCount, 1u);
}

TEST(SimEventLog, MarkShowsNothingWrittenAfterReads) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  cpu.msr.Define(0xFE, 0x508);
  WriteCr3(0x5000);
  // A mark is a position in the log, so the CR3 write above stays out of what Since returns.
  size_t mark = cpu.log.Mark();
  ReadMsr(0xFE);
  ReadCr0();
  ReadTsc();
  PortIn8(0x3FD);
  // Four kinds of read leave the log as it was, which lets a test prove that a stretch of code
  // changed nothing.
  EXPECT_TRUE(cpu.log.Since(mark).empty()) << cpu.log.Dump(mark);
  WriteCr3(0x6000);
  EXPECT_EQ(cpu.log.Since(mark), std::vector<Event>{ev::WriteCr3(0x6000)});
}

TEST(SimProcessor, ResetStateLooksLikeDxe) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  // PE is bit 0, WP bit 16 and PG bit 31, together 0x80010001.
  EXPECT_EQ(ReadCr0() & (sim::bits::Cr0Pe | sim::bits::Cr0Pg | sim::bits::Cr0Wp), 0x80010001u);
  EXPECT_EQ(ReadCr4() & sim::bits::Cr4Pae, sim::bits::Cr4Pae);
  // The starting selectors differ from the values other tests load, so a load that did not happen
  // would be noticed.
  EXPECT_NE(ReadCs(), 0x38);
  EXPECT_NE(ReadDs(), 0x30);
  EXPECT_NE(ReadRflags() & RFLAGS_IF, 0u);
  // Creating a machine makes its BSP the current processor, which is why the primitives need no
  // processor argument.
  EXPECT_EQ(&cpu, sim::Current());
}

TEST(SimProcessor, CurrentProcessorScopeSwitchesAndRestores) {
  sim::Machine m({.processors = 2});
  {
    // Primitives act on processor 1 until the closing brace, where the destructor makes the BSP
    // current again.
    sim::CurrentProcessorScope scope(m.Cpu(1));
    WriteCr3(0x9000);
  }
  WriteCr3(0x8000);
  EXPECT_EQ(m.Cpu(1).cr3, 0x9000u);
  EXPECT_EQ(m.Bsp().cr3, 0x8000u);
  // Each processor has its own log, so the BSP's write is not in this one.
  EXPECT_EQ(m.Cpu(1).log.Size(), 1u);
}

TEST(SimCpuid, PlainAndSubleafLeavesAndNullOutputs) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  cpu.cpuid.SetVendor("AuthenticAMD", 0x10);
  cpu.cpuid.SetSub(0xB, 1, {1, 2, 3, 4});
  UINT32 a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(QueryCpuid(0, &a, &b, &c, &d), 0u);
  char vendor[13] = {};
  // CPUID returns the vendor string in the order EBX, EDX, ECX.
  memcpy(vendor, &b, 4);
  memcpy(vendor + 4, &d, 4);
  memcpy(vendor + 8, &c, 4);
  EXPECT_STREQ(vendor, "AuthenticAMD");
  EXPECT_EQ(a, 0x10u);
  // Registers passed as null are skipped. The return value is the leaf that was asked for.
  EXPECT_EQ(QueryCpuidSub(0xB, 1, &a, nullptr, &c, nullptr), 0xBu);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(c, 3u);
  // a and c still hold 1 and 3 from the call above, so the zeros show that an absent subleaf
  // overwrites the outputs.
  QueryCpuidSub(0xB, 2, &a, &b, &c, &d); // absent subleaf
  EXPECT_EQ(a | b | c | d, 0u);
  QueryCpuid(0x40000000, &a, &b, &c, &d); // absent leaf
  EXPECT_EQ(a | b | c | d, 0u);
  cpu.cpuid.SetExtendedSignature(0x1A, 2, 0);
  QueryCpuid(0x80000001, &a, nullptr, nullptr, nullptr);
  // Family 0x1A does not fit in the 4-bit base field, which stays at 0xF. The rest goes into the
  // extended field: 0xF + 0xB = 0x1A.
  EXPECT_EQ((a >> 8) & 0xF, 0xFu);
  EXPECT_EQ((a >> 20) & 0xFF, 0x0Bu);
}

TEST(SimTsc, AdvancesByConfiguredTicks) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  cpu.ticksPerRdtsc = 3;
  cpu.ticksPerPause = 50;
  uint64_t t0 = ReadTsc();
  uint64_t t1 = ReadTsc();
  SpinPause();
  uint64_t t2 = ReadTsc();
  m.clock.AdvanceNanoseconds(1000); // 2 GHz: 2000 ticks
  uint64_t t3 = ReadTsc();
  EXPECT_EQ(t1 - t0, 3u);
  // The pause adds 50 ticks and the read itself 3.
  EXPECT_EQ(t2 - t1, 53u);
  EXPECT_EQ(t3 - t2, 2003u);
  // At 2 GHz two ticks make a nanosecond.
  EXPECT_EQ(m.clock.Nanoseconds(), m.clock.Ticks() / 2);
}

TEST(SimTsc, ListenersSeeEveryAdvance) {
  sim::Machine m;
  std::vector<uint64_t> seen;
  int id = m.clock.AddListener([&](uint64_t now) { seen.push_back(now); });
  m.Bsp().ticksPerRdtsc = 10;
  ReadTsc();
  SpinPause();
  m.clock.RemoveListener(id);
  ReadTsc();
  // Listeners get the new total, not the step: 10 after the read, then 110 after a pause of 100
  // ticks. The last read comes after the removal and is not seen.
  EXPECT_EQ(seen, (std::vector<uint64_t>{10, 110}));
}

TEST(SimTdCall, RecordsArgumentsAndReturnsConfiguredStatus) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  UINT64 out = 0;
  // Without a responder the call succeeds and stores 0.
  EXPECT_EQ(TrustDomainCall(0x10, 1, 2, 3, 4, &out), 0u);
  EXPECT_EQ(out, 0u);
  // The third field is the value handed back through out: 5 + 100 = 105.
  cpu.tdCallResponder = [](const sim::TdCallRecord &call) { return sim::TdCallResult{0, 0, call.arg1 + 100}; };
  EXPECT_EQ(TrustDomainCall(0x11, 5, 0, 0, 0, &out), 0u);
  EXPECT_EQ(out, 105u);
  cpu.tdCallResponder = [](const sim::TdCallRecord &) { return sim::TdCallResult{0, 0x8000000000000001ull, 7}; };
  out = 1;
  // A nonzero second field becomes the return value, and the 7 is dropped.
  EXPECT_EQ(TrustDomainCall(0x12, 0, 0, 0, 0, &out), 0x8000000000000001ull);
  EXPECT_EQ(out, 1u); // not stored on failure
  cpu.tdCallResponder = [](const sim::TdCallRecord &) { return sim::TdCallResult{0xC0000000ull, 0, 0}; };
  // A nonzero first field is returned as well, and a null output pointer is accepted.
  EXPECT_EQ(TrustDomainCall(0x13, 0, 0, 0, 0, nullptr), 0xC0000000ull);
  // Failed calls are recorded too.
  ASSERT_EQ(cpu.tdCalls.size(), 4u);
  EXPECT_EQ(cpu.tdCalls[0], (sim::TdCallRecord{0x10, 1, 2, 3, 4}));
}

TEST(SimHalt, HookRunsWhileHalted) {
  sim::Machine m;
  sim::Processor &cpu = m.Bsp();
  bool sawHalted = false;
  // The hook runs between setting and clearing halted. HaltProcessor then returns, so a test is
  // not stuck in the halt.
  cpu.onHalt = [&](sim::Processor &p) { sawHalted = p.halted; };
  MaskInterrupts();
  HaltProcessor();
  EXPECT_TRUE(sawHalted);
  EXPECT_FALSE(cpu.halted);
  // Counted because interrupts were masked first.
  EXPECT_EQ(cpu.haltsWithInterruptsMasked, 1u);
}

} // namespace

namespace {

TEST(SimPreset, GenericIntelDescribesEachProcessor) {
  sim::Machine m({.processors = 2, .preset = sim::CpuPreset::GenericIntel});
  UINT32 ebx = 0, edx = 0;
  QueryCpuid(1, nullptr, &ebx, nullptr, &edx);
  // Bits 24 to 31 of EBX hold the initial APIC ID, 0 for the BSP and 1 for the second processor.
  EXPECT_EQ(ebx >> 24, 0u);
  EXPECT_NE(edx & (1u << 12), 0u); // MTRR
  EXPECT_EQ(ReadMsr(0x1B) & (1u << 8), 1u << 8); // BSP flag
  // The low byte of this MSR is the number of variable MTRRs.
  EXPECT_EQ(ReadMsr(0xFE) & 0xFF, 8u);
  // Stays in force to the end of the test, so the queries below are answered by processor 1.
  sim::CurrentProcessorScope ap(m.Cpu(1));
  QueryCpuid(1, nullptr, &ebx, nullptr, nullptr);
  EXPECT_EQ(ebx >> 24, 1u);
  EXPECT_EQ(ReadMsr(0x1B) & (1u << 8), 0u);
  // Absent MSRs read as 0 and would satisfy the BSP flag check just above, so the fault counts
  // confirm that the MSRs read here exist.
  EXPECT_EQ(m.Cpu(1).msr.FaultCount() + m.Bsp().msr.FaultCount(), 0u);
}

} // namespace
