// INIT and start-up IPIs: the ICR values, destinations, the second start-up IPI 200 us later
// except on AMD, and the xAPIC delivery-status handshake.
#include "apic_fixture.h"
#include "sim/devices/trust_domain.h"
#include "support/apic_ipi.h"

namespace {

using Ipi = sim::LocalApicModel::Ipi;

class ApicIpi : public fixture::ApicMachine {
protected:
  // xAPIC destinations are 8 bits; x2APIC ones are 32.
  uint32_t Target() const { return X2apic() ? 0x12345 : 0x03; }
  uint64_t Microseconds(uint64_t ticks) const { return ticks * 1000000 / Hz; }
};

TEST_P(ApicIpi, WakeOneSendsInitAndTwoStartupIpis200usApart) {
  LapicWakeOne(Target(), 0x9F000);
  const std::vector<Ipi> ipis = apic.Ipis();
  ASSERT_EQ(ipis.size(), 3u);
  EXPECT_EQ(ipis[0].icrLow, 0x4500u);
  EXPECT_EQ(ipis[1].icrLow, 0x469Fu);
  EXPECT_EQ(ipis[2].icrLow, 0x469Fu);
  for (const Ipi &ipi : ipis) {
    EXPECT_EQ(ipi.destination, Target());
    EXPECT_EQ(ipi.x2apic, X2apic());
    EXPECT_EQ(ipi.sender, 0u);
  }
  EXPECT_LT(Microseconds(ipis[1].tick - ipis[0].tick), 1u); // no delay after INIT
  EXPECT_GE(Microseconds(ipis[2].tick - ipis[1].tick), 200u);
  EXPECT_LT(Microseconds(ipis[2].tick - ipis[1].tick), 201u);
}

// The sender's mode, window and vendor are learnt once: later IPIs read neither CPUID nor an
// MSR (each an exit under a hypervisor), until the facts are learnt again.
TEST_P(ApicIpi, IpisAfterTheFirstReadNoCpuidAndNoMsr) {
  LapicWakeOne(Target(), 0x9F000);
  const uint64_t cpuid = Cpu().cpuidCount.load(), msr = Cpu().msrReadCount.load();
  for (int i = 0; i < 10; ++i) LapicWakeOne(Target(), 0x9F000);
  EXPECT_EQ(apic.Ipis().size(), 33u);
  EXPECT_EQ(Cpu().cpuidCount.load(), cpuid);
  EXPECT_EQ(Cpu().msrReadCount.load(), msr);
  LapicLearnIpiSender();
  EXPECT_GT(Cpu().msrReadCount.load(), msr);
}

TEST_P(ApicIpi, WakeAllOthersUsesTheShorthand) {
  LapicWakeAllOthers(0x9F000);
  const std::vector<Ipi> ipis = apic.Ipis();
  ASSERT_EQ(ipis.size(), 3u);
  EXPECT_EQ(ipis[0].icrLow, 0xC4500u);
  EXPECT_EQ(ipis[1].icrLow, 0xC469Fu);
  EXPECT_EQ(ipis[2].icrLow, 0xC469Fu);
  for (const Ipi &ipi : ipis) EXPECT_EQ(ipi.destination, 0u);
}

TEST_P(ApicIpi, AuthenticAmdGetsOneStartupIpiAndNoWait) {
  Cpu().cpuid.SetVendor("AuthenticAMD", 0xB);
  const uint64_t before = machine.clock.Ticks();
  LapicWakeOne(Target(), 0x9F000);
  LapicWakeAllOthers(0x10000);
  const std::vector<Ipi> ipis = apic.Ipis();
  ASSERT_EQ(ipis.size(), 4u);
  EXPECT_EQ(ipis[0].icrLow, 0x4500u);
  EXPECT_EQ(ipis[1].icrLow, 0x469Fu);
  EXPECT_EQ(ipis[2].icrLow, 0xC4500u);
  EXPECT_EQ(ipis[3].icrLow, 0xC4610u);
  EXPECT_LT(Microseconds(machine.clock.Ticks() - before), 10u);
}

TEST_P(ApicIpi, StartupVectorIsBits19To12OfTheAddress) {
  EXPECT_EQ(StartupVector(0x9F000), 0x9F);
  EXPECT_EQ(StartupVector(0x08000), 0x08);
  EXPECT_EQ(StartupVector(0x1FF000), 0xFF); // bit 20 and up are not part of it
  LapicWakeOne(Target(), 0x3000);
  EXPECT_EQ(apic.Ipis()[1].icrLow, 0x4603u);
}

// An xAPIC destination has 8 bits: APIC ID 256 would become 0 (the BSP, typically). Such an IPI
// is refused and nothing is sent; x2APIC takes the whole ID; a shorthand ignores it.
TEST_P(ApicIpi, XapicNeverSendsToAnIdAbove255) {
  const UINT32 init = IcrLow(IPI_DELIVERY_MODE::Init, IPI_SHORTHAND::None);
  const UINT32 initOthers = IcrLow(IPI_DELIVERY_MODE::Init, IPI_SHORTHAND::AllExcludingSelf);
  EXPECT_EQ(LapicPostIpi(init, 256), X2apic());
  EXPECT_EQ(LapicPostIpi(init, 255), true);
  EXPECT_EQ(LapicPostIpi(initOthers, 256), true);
  const std::vector<Ipi> ipis = apic.Ipis();
  ASSERT_EQ(ipis.size(), X2apic() ? 3u : 2u);
  if (X2apic()) EXPECT_EQ(ipis[0].destination, 256u);
  for (const Ipi &ipi : ipis)
    if ((ipi.icrLow >> 18 & 3) == 0) EXPECT_NE(ipi.destination, 0u) << "an INIT for 256 reached ID 0";
}

TEST_P(ApicIpi, PostIpiWritesTheIcrOnce) {
  Cpu().log.SetRecordReads(true);
  apic.Poke(0, LapicIcrHighRegister, 0x07000000);
  const size_t mark = Cpu().log.Mark();
  LapicPostIpi(0x4500, Target());
  if (X2apic()) {
    // One WRMSR of the 64-bit ICR, destination in bits 63:32; no wait, no masking.
    const std::vector<sim::Event> writes = Cpu().log.Only(sim::Op::WriteMsr, mark);
    EXPECT_EQ(writes, std::vector<sim::Event>{sim::ev::WriteMsr(0x830, uint64_t{Target()} << 32 | 0x4500)});
    EXPECT_EQ(Cpu().log.Count(sim::Op::Cli, mark), 0u);
    for (const sim::Event &e : Cpu().log.Only(sim::Op::ReadMsr, mark)) EXPECT_NE(e.a, 0x830u);
  } else {
    const std::vector<fixture::RegisterWrite> expected = {
        {LapicIcrHighRegister, Target() << 24}, {LapicIcrLowRegister, 0x4500}, {LapicIcrHighRegister, 0x07000000}};
    EXPECT_EQ(ApicWrites(mark), expected);
  }
  EXPECT_EQ(apic.Ipis().size(), 1u);
}

INSTANTIATE_FOR_BOTH_APIC_MODES(ApicIpi);

// xAPIC only: the delivery-status bit and the interrupt flag around the ICR accesses.
class XapicIpi : public fixture::ApicMachine {};

std::vector<sim::Event> IcrTraffic(const std::vector<sim::Event> &events) {
  std::vector<sim::Event> out;
  for (const sim::Event &e : events) {
    const bool icr = (e.op == sim::Op::MmioRead || e.op == sim::Op::MmioWrite) &&
                     (e.a == 0xFEE00300 || e.a == 0xFEE00310);
    if (icr || e.op == sim::Op::Cli || e.op == sim::Op::Sti) out.push_back({e.op, e.a, e.op == sim::Op::MmioWrite ? e.b : 0});
  }
  return out;
}

TEST_P(XapicIpi, WaitsForDeliveryBeforeAndAfterAndRestoresIcrHigh) {
  for (bool interruptsOn : {true, false}) {
    apic.Poke(0, LapicIcrHighRegister, 0x07000000);
    apic.SetPendingNow(0, 3);          // a previous IPI still pending for three reads
    apic.SetDeliveryPendingReads(2);   // this one pending for two
    Cpu().rflags = interruptsOn ? Cpu().rflags | sim::bits::RflagsIf : Cpu().rflags & ~sim::bits::RflagsIf;
    Cpu().log.SetRecordReads(true);
    const size_t mark = Cpu().log.Mark();
    LapicPostIpi(0x4600 | 0x9F, 5);
    const sim::Event readLow{sim::Op::MmioRead, 0xFEE00300}, readHigh{sim::Op::MmioRead, 0xFEE00310};
    const std::vector<sim::Event> expected = {
        sim::ev::Cli(),
        readHigh,
        readLow, readLow, readLow, readLow, // three pending, then clear
        sim::ev::MmioWrite(0xFEE00310, 5u << 24),
        sim::ev::MmioWrite(0xFEE00300, 0x469F),
        readLow, readLow, readLow,           // two pending, then clear
        sim::ev::MmioWrite(0xFEE00310, 0x07000000),
        interruptsOn ? sim::ev::Sti() : sim::ev::Cli(),
    };
    EXPECT_EQ(IcrTraffic(Cpu().log.Since(mark)), expected) << interruptsOn;
    EXPECT_EQ(Cpu().InterruptsEnabled(), interruptsOn);
    EXPECT_GE(Cpu().pauseCount, 5u); // PAUSE in both waits
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, XapicIpi, testing::Values(LapicModeXapic), fixture::ModeName);

// In a trust-domain guest the x2APIC ICR is written directly although every other x2APIC
// register but a few goes through the VMM.
class TrustDomainIpi : public fixture::ApicMachine {};

TEST_P(TrustDomainIpi, IcrWriteIsADirectWrmsr) {
  sim::TrustDomainVmm vmm(Cpu());
  LapicPostIpi(0x4500, 0x12345);
  for (const sim::TdCallRecord &call : Cpu().tdCalls) {
    EXPECT_EQ(call.subFunction, sim::TrustDomainVmm::ReadMsr);
    EXPECT_EQ(call.arg1, 0x1Bu); // the mode, asked of the VMM
  }
  EXPECT_FALSE(Cpu().tdCalls.empty());
  ASSERT_EQ(apic.Ipis().size(), 1u);
  EXPECT_EQ(apic.Ipis()[0].destination, 0x12345u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TrustDomainIpi, testing::Values(LapicModeX2apic), fixture::ModeName);

} // namespace
