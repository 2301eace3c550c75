// SyncGcdFromPageTables: the GCD map's access attributes from the simulator's page tables
// (2 MiB pages over [0, 64 GiB)).
#include <array>
#include <random>

#include "paging/live_tables_fixture.h"

using namespace paging_test;
using namespace oracle;

namespace {

constexpr uint64_t Base = 0x40000000; // a 1 GiB stretch of system memory in every fixture
constexpr uint64_t WbUc = EFI_MEMORY_WB | EFI_MEMORY_UC;

class GcdAccessSync : public LiveTables {
protected:
  void SetUp() override {
    LiveTables::SetUp();
    fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base, GiB1, WbUc);
  }
  uint64_t &Entry2M(uint64_t va) {
    uint64_t *pdpt = reinterpret_cast<uint64_t *>(reinterpret_cast<uint64_t *>(Root())[0] & Frame);
    return reinterpret_cast<uint64_t *>(pdpt[va >> 30] & Frame)[(va >> 21) & 0x1FF];
  }
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &At(uint64_t address) {
    for (const auto &d : fw->Gcd().Descriptors())
      if (address >= d.BaseAddress && address < d.BaseAddress + d.Length) return d;
    static EFI_GCD_MEMORY_SPACE_DESCRIPTOR none{};
    return none;
  }
  std::vector<sim::FirmwareCall> AttributeCalls() { return fw->CallsOf(sim::Service::SetMemorySpaceAttributes); }
};

TEST_F(GcdAccessSync, PagesGiveTheirAccessAttributesToTheirPiecesOfTheMap) {
  Entry2M(Base + 0x200000) &= ~RW;
  Entry2M(Base + 0x400000) &= ~P;
  Entry2M(Base + 0x600000) |= XD;
  SyncGcdFromPageTables();
  EXPECT_EQ(At(Base).Attributes, 0u);
  EXPECT_EQ(At(Base).Capabilities, WbUc | 0x26000);
  EXPECT_EQ(At(Base + 0x200000).Attributes, EFI_MEMORY_RO);
  EXPECT_EQ(At(Base + 0x200000).Length, 0x200000u);
  EXPECT_EQ(At(Base + 0x400000).Attributes, EFI_MEMORY_RP);
  EXPECT_EQ(At(Base + 0x600000).Attributes, EFI_MEMORY_XP);
  EXPECT_EQ(At(Base + 0x800000).Attributes, 0u);
  EXPECT_EQ(AttributeCalls().size(), 3u); // only the pieces that differ
  // Non-existent space is left alone.
  EXPECT_EQ(At((1ull << 36) - 0x1000).Capabilities, 0u);
  for (const auto &call : fw->CallsOf(sim::Service::SetMemorySpaceCapabilities)) EXPECT_EQ(call.args[0], Base);
  EXPECT_EQ(fw->PoolAllocations().size(), 0u); // the map was freed
}

TEST_F(GcdAccessSync, WithoutNxeXpIsNotACapabilityButIsStillReported) {
  Cpu().msr.Define(0xC0000080, 0x500);
  Entry2M(Base) |= XD;
  SyncGcdFromPageTables();
  EXPECT_EQ(At(Base).Capabilities, WbUc | 0x22000);
  auto calls = AttributeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], Base);
  EXPECT_EQ(calls[0].args[1], 0x200000u);
  EXPECT_EQ(calls[0].args[2], EFI_MEMORY_XP);
  EXPECT_EQ(calls[0].status, EFI_UNSUPPORTED); // refused by the GCD, and ignored
}

// The GCD's SetMemorySpaceAttributes hands each change to the CPU protocol; this one makes the
// page writable again, so a fresh walk of the next descriptor would no longer see it read-only.
uint64_t *WatchedEntry;
EFI_STATUS EFIAPI UndoReadOnly(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  *WatchedEntry |= RW;
  return EFI_SUCCESS;
}

//   one 2 MiB page, read-only:  |<------------------- 2 MiB ------------------->|
//   descriptors:                |  A (0x80000) | B (rest of the page and more) ...
TEST_F(GcdAccessSync, ADescriptorStartingInsideThePageFoundLastReusesItsAttributes) {
  fw->Gcd().Reset(36);
  fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base, 0x80000, WbUc);
  fw->Gcd().Add(EfiGcdMemoryTypeReserved, Base + 0x80000, 0x380000, WbUc);
  Entry2M(Base) &= ~RW;
  WatchedEntry = &Entry2M(Base);
  static EFI_CPU_ARCH_PROTOCOL cpu{};
  cpu.SetMemoryAttributes = UndoReadOnly;
  constexpr EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  fw->InstallProtocol(CpuArchGuid, &cpu);
  SyncGcdFromPageTables();
  auto calls = AttributeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], Base);
  EXPECT_EQ(calls[0].args[1], 0x80000u);
  EXPECT_EQ(calls[1].args[0], Base + 0x80000);
  EXPECT_EQ(calls[1].args[1], 0x180000u); // the rest of the carried page, RO without a new walk
  EXPECT_EQ(calls[1].args[2], EFI_MEMORY_RO);
}

TEST_F(GcdAccessSync, AnUnmappedAddressEndsItsDescriptorAndSpDescriptorsAreRewritten) {
  fw->Gcd().Reset(36);
  fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base, 0x400000, WbUc | EFI_MEMORY_SP);
  fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base + 0x400000, 0x200000, WbUc | EFI_MEMORY_SP | EFI_MEMORY_RO);
  ASSERT_EQ(fw->Gcd().SetAttributes(Base + 0x400000, 0x200000, EFI_MEMORY_SP | EFI_MEMORY_WB), EFI_SUCCESS);
  Entry2M(Base) = 0;          // unmapped: the rest of the first descriptor is not looked at
  Entry2M(Base + 0x200000) &= ~RW;
  SyncGcdFromPageTables();
  auto calls = AttributeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], Base + 0x400000);
  EXPECT_EQ(calls[0].args[2], EFI_MEMORY_WB); // SP dropped: the pages never carry it
}

TEST_F(GcdAccessSync, FailingCapabilitiesSkipTheDescriptorAndNoMapDoesNothing) {
  Entry2M(Base) &= ~RW;
  fw->FailOn(sim::Service::SetMemorySpaceCapabilities, 1, EFI_UNSUPPORTED);
  SyncGcdFromPageTables();
  EXPECT_EQ(AttributeCalls().size(), 0u);
  fw->FailOn(sim::Service::GetMemorySpaceMap, 1, EFI_OUT_OF_RESOURCES);
  const uint64_t before = fw->CallCount(sim::Service::SetMemorySpaceCapabilities);
  SyncGcdFromPageTables();
  EXPECT_EQ(fw->CallCount(sim::Service::SetMemorySpaceCapabilities), before);
}

// Random descriptors over 16 MiB of 2 MiB pages and 4 KiB tables, against a page-by-page
// reference: the same SetMemorySpaceAttributes calls, one piece per page, and each descriptor's
// pages carrying their entry's attributes up to its first unmapped page, after which the
// descriptor keeps what it had. Runs of equal pages across entries and
// tables, descriptors that start or end inside a page, and unmapped entries all meet here.
TEST_F(GcdAccessSync, RandomMapsAgreeWithAPageByPageReference) {
  constexpr uint64_t Span = 8 * MiB2, Page = KiB4;
  alignas(4096) static uint64_t small[2][512];
  std::mt19937_64 random(31);
  // Entry bits besides the frame (and PS): writable, read-only, no-execute, not present but
  // not zero (RP), and a zero entry (not mapped), the last two rare.
  const uint64_t kinds[] = {P | RW, P, P | RW | XD, P | XD, RW, 0};
  for (int round = 0; round < 150; ++round) {
    fw->Gcd().Reset(36);
    // Descriptors of alternating types (so that neighbours never merge), 4 KiB to 3 MiB long.
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (uint64_t at = Base; at < Base + Span;) {
      const uint64_t length = std::min<uint64_t>((1 + random() % 768) * Page, Base + Span - at);
      pieces.push_back({at, length});
      at += length;
    }
    for (size_t i = 0; i < pieces.size(); ++i)
      ASSERT_EQ(fw->Gcd().Add(i % 2 ? EfiGcdMemoryTypeReserved : EfiGcdMemoryTypeSystemMemory, pieces[i].first,
                              pieces[i].second, WbUc),
                EFI_SUCCESS);
    // Mostly runs of one kind with a change now and then; two of the 2 MiB pages as tables.
    uint64_t kind = P | RW;
    auto pick = [&] {
      if (random() % 4 == 0) kind = kinds[random() % (random() % 6 == 0 ? 6 : 4)];
      return kind;
    };
    for (uint64_t m = 0; m < Span / MiB2; ++m) {
      const uint64_t at = Base + m * MiB2;
      const int table = m == 2 ? 0 : m == 5 ? 1 : -1;
      if (table < 0) {
        const uint64_t k = pick();
        Entry2M(at) = k == 0 ? 0 : at | k | PS;
        continue;
      }
      for (uint64_t i = 0; i < 512; ++i) {
        const uint64_t k = pick();
        small[table][i] = k == 0 ? 0 : (at + i * Page) | k;
      }
      Entry2M(at) = reinterpret_cast<uint64_t>(small[table]) | P | RW;
    }
    std::vector<uint64_t> attributes(Span / Page);
    std::vector<bool> mapped(Span / Page);
    for (uint64_t pg = 0; pg < Span / Page; ++pg) {
      const uint64_t va = Base + pg * Page;
      uint64_t e = Entry2M(va);
      if (e != 0 && (e & PS) == 0) e = reinterpret_cast<uint64_t *>(e & Frame)[(va >> 12) & 0x1FF];
      mapped[pg] = e != 0;
      attributes[pg] = EntryToAttributes(e);
    }
    // The calls a walk page by page makes: a piece per page, the page found last carried into
    // the next descriptor, nothing after a descriptor's first unmapped page.
    std::vector<std::array<uint64_t, 3>> expected;
    uint64_t a = 0, r = 0, p = 0;
    for (const auto &[base, length] : pieces) {
      r = base < a + r ? a + r - base : 0;
      a = base;
      for (uint64_t n = length; n != 0;) {
        if (r == 0) {
          const uint64_t pg = (a - Base) / Page;
          if (!mapped[pg]) break;
          const uint64_t size = (Entry2M(a) & PS) ? MiB2 : Page;
          r = (a & ~(size - 1)) + size - a;
          p = attributes[pg];
        }
        const uint64_t m = std::min(r, n);
        if (p != 0) expected.push_back({a, m, p});
        r -= m;
        a += m;
        n -= m;
      }
    }
    const size_t mark = fw->CallMark();
    SyncGcdFromPageTables();
    std::vector<std::array<uint64_t, 3>> made;
    for (size_t c = mark; c < fw->Calls().size(); ++c) {
      const sim::FirmwareCall &call = fw->Calls()[c];
      if (call.service == sim::Service::SetMemorySpaceAttributes) made.push_back({call.args[0], call.args[1], call.args[2]});
    }
    ASSERT_EQ(made, expected) << "round " << round;
    for (const auto &[base, length] : pieces) {
      bool stopped = false;
      for (uint64_t va = base; va < base + length; va += Page) {
        const uint64_t pg = (va - Base) / Page;
        stopped = stopped || !mapped[pg];
        ASSERT_EQ(At(va).Attributes & AccessAttributeMask, stopped ? 0 : attributes[pg])
            << "round " << round << " page 0x" << std::hex << va << " of descriptor 0x" << base;
      }
    }
  }
}

} // namespace
