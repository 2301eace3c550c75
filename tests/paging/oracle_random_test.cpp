// Randomized sequences checked against the independent walker of page_table_oracle.h and a
// per-page model of what each call must leave. X64CPU_ORACLE_ITERATIONS sets the number of
// sequences per test (default 60), X64CPU_ORACLE_SEED the seed (default: a fresh one, printed
// with every failure).
#include <algorithm>
#include <cstdlib>
#include <random>

#include "paging/mapping_fixture.h"
#include "paging/paging_fixture.h"
#include "platform/firmware.h"

using namespace paging_test;
using namespace oracle;

namespace {

uint64_t Iterations() {
  const char *text = std::getenv("X64CPU_ORACLE_ITERATIONS");
  return text ? std::strtoull(text, nullptr, 0) : 60;
}
uint64_t Seed() {
  const char *text = std::getenv("X64CPU_ORACLE_SEED");
  return text ? std::strtoull(text, nullptr, 0) : std::random_device{}();
}

constexpr uint64_t WindowPages = 2 * GiB1 / KiB4; // every sequence works in a 2 GiB window

struct Random {
  std::mt19937_64 engine;
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : engine() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  // A page count: a few pages, a few large pages' worth, or anything.
  uint64_t Pages(uint64_t max) {
    switch (Below(3)) {
    case 0: return 1 + Below(8);
    case 1: return 1 + Below(2048);
    default: return 1 + Below(max);
    }
  }
  // A page index aligned to 4 KiB, 2 MiB or 1 GiB.
  uint64_t Start(uint64_t pages) {
    const uint64_t align[] = {1, 512, 512 * 512};
    const uint64_t a = align[Below(3)];
    return Below(pages / a) * a + (OneIn(4) ? Below(3) : 0);
  }
};

// ---- ChangePageAttributes --------------------------------------------------------------------

// Per page: P, RW, XD, the memory type (3 bits), mapped.
constexpr uint8_t MP = 1, MRW = 2, MXD = 4, MMapped = 0x80;
constexpr unsigned MemTypeShift = 3;

class ChangeOracle : public PagingFixture {
protected:
  // Random tables over [window, window + 2 GiB): 1 GiB, 2 MiB and 4 KiB leaves with random
  // access bits and memory types, and (with holes) a few unmapped 2 MiB pieces. Each sequence
  // has its own table memory, so that long runs do not pile it up.
  void Build(Random &rnd, unsigned levels, uint64_t window, bool holes = true) {
    tables.reset();
    iterationPages = std::make_unique<TablePages>();
    TestAllocator.pages = iterationPages.get();
    tables = std::make_unique<IdentityTables>(*iterationPages, levels);
    model.assign(WindowPages, 0);
    auto bits = [&](bool large, uint8_t &m) {
      uint64_t b = 0;
      if (!rnd.OneIn(8)) { b |= P; m |= MP; }
      if (!rnd.OneIn(3)) { b |= RW; m |= MRW; }
      if (rnd.OneIn(3)) { b |= XD; m |= MXD; }
      const unsigned type = static_cast<unsigned>(rnd.Below(8));
      if (type & 1) b |= PWT;
      if (type & 2) b |= PCD;
      if (type & 4) b |= large ? 0x1000 : 0x80;
      m |= static_cast<uint8_t>(type << MemTypeShift) | MMapped;
      return b;
    };
    for (uint64_t g = 0; g < 2; ++g) {
      const uint64_t gva = window + g * GiB1;
      if (rnd.OneIn(3)) {
        uint8_t m = 0;
        tables->Map1G(gva, bits(true, m));
        std::fill(model.begin() + g * 262144, model.begin() + (g + 1) * 262144, m);
        continue;
      }
      for (uint64_t s = 0; s < 512; ++s) {
        const uint64_t sva = gva + s * MiB2;
        const uint64_t first = (sva - window) / KiB4;
        if (holes && rnd.OneIn(200)) {
          *tables->EntryFor(sva, 2) = 0; // a hole
          continue;
        }
        if (rnd.OneIn(64)) {
          for (uint64_t p = 0; p < 512; ++p) {
            uint8_t m = 0;
            uint64_t b = bits(false, m);
            // A 4 KiB entry of address 0 with no bit set reads as no mapping to the walker.
            if (sva + p * KiB4 == 0 && b == 0) {
              b = PWT;
              m |= static_cast<uint8_t>(1u << MemTypeShift);
            }
            tables->Map4K(sva + p * KiB4, b);
            model[first + p] = m;
          }
          continue;
        }
        uint8_t m = 0;
        tables->Map2M(sva, bits(true, m));
        std::fill(model.begin() + first, model.begin() + first + 512, m);
      }
    }
  }

  // Compares every page of the window with the model, walking leaf by leaf.
  void Verify(uint64_t window) {
    for (uint64_t va = window; va < window + 2 * GiB1;) {
      const Translation t = Translate(tables->Root(), tables->Levels(), va);
      const uint64_t start = va & ~(t.leafSize - 1);
      const uint64_t end = std::min(start + t.leafSize, window + 2 * GiB1);
      uint8_t expected = 0;
      if (t.reachesLeaf && t.leaf != 0) {
        ASSERT_EQ(Translate(tables->Root(), tables->Levels(), start).physical, start) << "mapping moved";
        expected = MMapped | (t.present ? MP : 0) | (t.writable ? MRW : 0) | (t.executeDisable ? MXD : 0) |
                   static_cast<uint8_t>(t.memoryType << MemTypeShift);
      }
      for (uint64_t a = va; a < end; a += KiB4) {
        const uint8_t m = model[(a - window) / KiB4];
        ASSERT_EQ(m, expected) << std::hex << "page " << a << " leaf size " << t.leafSize;
      }
      va = end;
    }
  }

  void TearDown() override {
    tables.reset();
    iterationPages.reset();
    PagingFixture::TearDown();
  }

  // The model's part of one call: the rule of the action table on every page from `first`;
  // a range with an unmapped page changes nothing. Returns the status the call must give.
  EFI_STATUS ApplyToModel(uint64_t first, uint64_t count, uint64_t attributes, ATTRIBUTE_ACTION action, bool nx,
                          bool *changes) {
    *changes = false;
    for (uint64_t p = first; p < first + count; ++p) {
      if (p >= WindowPages || !(model[p] & MMapped)) return EFI_UNSUPPORTED;
    }
    for (uint64_t p = first; p < first + count; ++p) {
      uint8_t &m = model[p];
      const uint8_t before = m;
      auto apply = [&](uint8_t bit, uint64_t attribute, bool protectionSetsBit) {
        bool protect;
        if (attributes & attribute) protect = action != AttrActionRemove;
        else if (action == AttrActionReplace) protect = false;
        else return;
        if (protect == protectionSetsBit) m |= bit;
        else m &= static_cast<uint8_t>(~bit);
      };
      apply(MP, EFI_MEMORY_RP, false);
      apply(MRW, EFI_MEMORY_RO, false);
      if (nx) apply(MXD, EFI_MEMORY_XP, true);
      *changes = *changes || m != before;
    }
    return EFI_SUCCESS;
  }

  std::unique_ptr<TablePages> iterationPages;
  std::unique_ptr<IdentityTables> tables;
  std::vector<uint8_t> model;
};

TEST_F(ChangeOracle, RandomSequencesAgreeWithThePerPageModel) {
  const uint64_t seed = Seed();
  SCOPED_TRACE(testing::Message() << "X64CPU_ORACLE_SEED=" << seed);
  Random rnd{std::mt19937_64(seed)};
  for (uint64_t iteration = 0, n = Iterations(); iteration < n; ++iteration) {
    SCOPED_TRACE(testing::Message() << "iteration " << iteration);
    const unsigned levels = rnd.OneIn(2) ? 5 : 4;
    const bool nx = !rnd.OneIn(3);
    // Identity tables need linear = physical: five levels reach above 2^48 but stay below the
    // 52-bit physical width.
    const uint64_t limit = levels == 5 ? (1ull << 52) : (1ull << 48);
    const uint64_t window = rnd.Below(limit / GiB1 - 2) * GiB1;
    Build(rnd, levels, window);
    const PAGING_SNAPSHOT s = SnapshotOf(*tables, nx);
    for (int call = 0; call < 8; ++call) {
      const uint64_t first = rnd.Start(WindowPages);
      uint64_t count = rnd.Pages(WindowPages);
      if (!rnd.OneIn(6)) count = std::min(count, WindowPages - first); // else may run off the window
      const uint64_t attributes = rnd.engine() & AccessAttributeMask;
      const auto action = static_cast<ATTRIBUTE_ACTION>(rnd.Below(3));
      SCOPED_TRACE(testing::Message() << std::hex << "base " << window + first * KiB4 << " pages " << count
                                      << " attributes " << attributes << " action " << action);
      bool changes = false;
      const EFI_STATUS expected = ApplyToModel(first, count, attributes, action, nx, &changes);
      const uint64_t tablesBefore = CountTables(tables->Root(), levels);
      const uint64_t takenBefore = TestAllocator.handedOut;
      BOOLEAN split = 2, modified = 2;
      ASSERT_EQ(ChangePageAttributes(&s, window + first * KiB4, count * KiB4, attributes, action, TakeTestPage, &split,
                                     &modified),
                expected);
      const uint64_t taken = TestAllocator.handedOut - takenBefore;
      ASSERT_EQ(CountTables(tables->Root(), levels) - tablesBefore, taken) << "pages used are not the splits";
      ASSERT_EQ(split, taken != 0 ? TRUE : FALSE);
      ASSERT_EQ(modified, (taken != 0 || changes) ? TRUE : FALSE);
      ASSERT_NO_FATAL_FAILURE(Verify(window));
    }
  }
}

// The same on the processor's own tables with the page-table pool as allocator. The window is
// [0, 2 GiB), which holds the simulator's memory arena and so every pool block; requests stay in
// [512 MiB, 2 GiB), away from the blocks. Between calls the pool is often nearly emptied, so
// that splits have to grow it in the middle of a request (and the growth's own marking may split
// the page being split). After every call: the model, with each new block read-only, and every
// table made since the start is a page taken from the pool.
TEST_F(ChangeOracle, RandomSequencesOnTheLiveTablesWithThePagePool) {
  const uint64_t seed = Seed();
  SCOPED_TRACE(testing::Message() << "X64CPU_ORACLE_SEED=" << seed);
  Random rnd{std::mt19937_64(seed)};
  constexpr uint64_t FirstRequestPage = 0x20000000 / KiB4;
  for (uint64_t iteration = 0, n = Iterations(); iteration < n; ++iteration) {
    SCOPED_TRACE(testing::Message() << "iteration " << iteration);
    const unsigned levels = rnd.OneIn(2) ? 5 : 4;
    ResetDriverState();
    sim::FirmwareConfig config;
    config.machine.preset = sim::CpuPreset::GenericIntel; // NX and IA32_EFER.NXE
    config.identityPageTables = false;
    auto fw = std::make_unique<sim::Firmware>(config);
    CacheFirmwareTables(fw->SystemTable());
    Build(rnd, levels, 0, false);
    fw->Bsp().cr3 = tables->Root();
    if (levels == 5) fw->Bsp().cr4 |= 1ull << 12;
    // Global pages and control-flow enforcement, each in half the sequences, taken from the
    // iteration so that the random draws stay as they were.
    const bool pge = iteration % 2 == 1, cet = iteration % 4 >= 2;
    if (pge) fw->Bsp().cr4 |= sim::bits::Cr4Pge;
    if (cet) fw->Bsp().cr4 |= sim::bits::Cr4Cet;
    const uint64_t tablesAtStart = CountTables(tables->Root(), levels);
    std::vector<const PAGE_POOL_BLOCK *> blocks;
    uint64_t wasted = 0;
    for (int call = 0; call < 8; ++call) {
      PAGE_POOL_BLOCK *newest = PagingState.PagePoolTail;
      if (newest != nullptr && rnd.OneIn(2)) {
        const uint64_t keep = rnd.Below(3);
        if (newest->FreePages > keep) {
          const uint64_t k = newest->FreePages - keep;
          ASSERT_NE(PagePoolTake(k), nullptr);
          wasted += k;
        }
      }
      const uint64_t first = FirstRequestPage + rnd.Start(WindowPages - FirstRequestPage);
      uint64_t count = rnd.Pages(WindowPages - FirstRequestPage);
      if (!rnd.OneIn(6)) count = std::min(count, WindowPages - first);
      const uint64_t attributes = rnd.engine() & AccessAttributeMask;
      const auto action = static_cast<ATTRIBUTE_ACTION>(rnd.Below(3));
      SCOPED_TRACE(testing::Message() << std::hex << "base " << first * KiB4 << " pages " << count << " attributes "
                                      << attributes << " action " << action);
      bool changes = false;
      const EFI_STATUS expected = ApplyToModel(first, count, attributes, action, true, &changes);
      const uint64_t globalFlushes = fw->Bsp().globalFlushes;
      const size_t mark = fw->Bsp().log.Mark();
      if (action == AttrActionReplace) {
        // The same change through the member that flushes the translations.
        ASSERT_EQ(ApplyPageAttributes(nullptr, first * KiB4, count * KiB4, attributes), expected);
        if (changes && pge) ASSERT_GT(fw->Bsp().globalFlushes, globalFlushes) << "global translations kept";
        if (changes && !pge) ASSERT_GE(fw->Bsp().log.Count(sim::Op::WriteCr3, mark), 1u) << "no flush";
      } else {
        ASSERT_EQ(ChangePageAttributes(nullptr, first * KiB4, count * KiB4, attributes, action, nullptr, nullptr,
                                       nullptr),
                  expected);
      }
      ASSERT_EQ(fw->Bsp().controlRegisterFaults, 0u) << "a control-register write the processor refuses";
      ASSERT_EQ(fw->Bsp().writeProtectOffWithInterruptsOn, 0u);
      ASSERT_EQ(fw->Bsp().globalFlushesWithInterruptsOn, 0u);
      // New blocks are read-only, whole.
      uint64_t poolPagesUsed = 0;
      if (const PAGE_POOL_BLOCK *tail = PagingState.PagePoolTail) {
        const PAGE_POOL_BLOCK *b = tail;
        do {
          const uint64_t total = b->FreeOffset / KiB4 + b->FreePages;
          poolPagesUsed += b->FreeOffset / KiB4 - 1;
          if (std::find(blocks.begin(), blocks.end(), b) == blocks.end()) {
            blocks.push_back(b);
            const uint64_t base = reinterpret_cast<uint64_t>(b) / KiB4;
            ASSERT_LE(base + total, FirstRequestPage);
            for (uint64_t p = base; p < base + total; ++p) model[p] &= static_cast<uint8_t>(~MRW);
          }
          b = b->Next;
        } while (b != tail);
      }
      ASSERT_EQ(CountTables(tables->Root(), levels) - tablesAtStart, poolPagesUsed - wasted)
          << "tables and pool pages differ";
      ASSERT_NO_FATAL_FAILURE(Verify(0));
    }
    fw.reset();
  }
}

// ---- MapLinearRange ---------------------------------------------------------------------------

struct PAGE_MODEL {
  uint64_t physical;
  uint64_t fields; // in entry layout, PAT at bit 7; P clear: not mapped
};
constexpr uint64_t LeafFields = RW | US | PWT | PCD | A | D | 0x80 | G | PK | XD;

class MapOracle : public ::testing::Test {
protected:
  void Verify(UINT64 root, unsigned levels, uint64_t window) {
    for (uint64_t va = window; va < window + 2 * GiB1;) {
      const Translation t = Translate(root, levels, va);
      const uint64_t start = va & ~(t.leafSize - 1);
      const uint64_t end = std::min(start + t.leafSize, window + 2 * GiB1);
      for (uint64_t a = va; a < end; a += KiB4) {
        const PAGE_MODEL &m = model[(a - window) / KiB4];
        ASSERT_EQ(t.present, (m.fields & P) != 0) << std::hex << "page " << a;
        if (!t.present) continue;
        ASSERT_EQ(t.physical + (a - va), m.physical) << std::hex << "page " << a;
        uint64_t seen = P | (t.writable ? RW : 0) | (t.user ? US : 0) | (t.executeDisable ? XD : 0);
        seen |= t.leaf & (PWT | PCD | A | D | G | PK);
        if (t.memoryType & 4) seen |= 0x80;
        ASSERT_EQ(seen, m.fields) << std::hex << "page " << a << " leaf " << t.leaf;
      }
      va = end;
    }
  }
  // Clears RW or US, or sets XD, in the present table entry at a random level above a random
  // page of the window, and takes the limit into the model of every mapped page below it.
  void LimitAnUpperEntry(Random &rnd, UINT64 root, unsigned levels, uint64_t window) {
    const uint64_t va = window + rnd.Below(WindowPages) * KiB4;
    const unsigned level = 2 + static_cast<unsigned>(rnd.Below(levels - 1)); // 2 .. levels
    uint64_t *table = reinterpret_cast<uint64_t *>(root);
    for (unsigned l = levels; l >= level; --l) {
      uint64_t &e = table[(va >> (12 + 9 * (l - 1))) & 0x1FF];
      if (!(e & P) || ((l == 2 || l == 3) && (e & PS))) return; // no table entry there
      if (l > level) {
        table = reinterpret_cast<uint64_t *>(e & Frame);
        continue;
      }
      const uint64_t limits[] = {RW, US, XD};
      const uint64_t bit = limits[rnd.Below(3)];
      if (bit == XD) e |= XD; else e &= ~bit;
      const uint64_t span = 1ull << (12 + 9 * (l - 1));
      const uint64_t from = std::max(va & ~(span - 1), window);
      const uint64_t to = std::min((va & ~(span - 1)) + span, window + 2 * GiB1);
      for (uint64_t a = from; a < to; a += KiB4) {
        PAGE_MODEL &m = model[(a - window) / KiB4];
        if (!(m.fields & P)) continue;
        if (bit == XD) m.fields |= XD; else m.fields &= ~bit;
      }
      ASSERT_NO_FATAL_FAILURE(Verify(root, levels, window));
      return;
    }
  }

  std::vector<PAGE_MODEL> model;
};

TEST_F(MapOracle, RandomCallsMapExactlyWhatWasAskedAndCountExactly) {
  const uint64_t seed = Seed();
  SCOPED_TRACE(testing::Message() << "X64CPU_ORACLE_SEED=" << seed);
  Random rnd{std::mt19937_64(seed)};
  for (uint64_t iteration = 0, n = Iterations(); iteration < n; ++iteration) {
    SCOPED_TRACE(testing::Message() << "iteration " << iteration);
    const unsigned levels = rnd.OneIn(2) ? 5 : 4;
    const uint64_t limit = levels == 5 ? (1ull << 57) : (1ull << 48);
    const uint64_t window = rnd.Below(limit / GiB1 - 2) * GiB1;
    model.assign(WindowPages, PAGE_MODEL{0, 0});
    TablePages buffers; // this sequence's tables
    UINT64 root = 0;
    for (int call = 0; call < 8; ++call) {
      const uint32_t mode = (levels << 8) | (rnd.OneIn(2) ? 3u : 2u);
      const uint64_t first = rnd.Start(WindowPages);
      const uint64_t count = std::min(rnd.Pages(WindowPages), WindowPages - first);
      const uint64_t linear = window + first * KiB4;
      uint64_t target;
      switch (rnd.Below(4)) {
      case 0: target = linear; break;
      case 1: target = linear + rnd.Below(1024) * KiB4; break;
      case 2: target = rnd.Below(1ull << 16) * MiB2 + (first % 512) * KiB4; break;
      default: target = rnd.Below(1ull << 12) * GiB1 + (first % 262144) * KiB4; break;
      }
      target &= (1ull << 51) - 1;
      target &= ~0xFFFull;
      uint64_t attribute = target | P | (rnd.engine() & (LeafFields & ~0x80)) | (rnd.OneIn(4) ? 0x80 : 0);
      uint64_t mask = ~0ull;
      switch (rnd.Below(6)) {
      case 0: mask = rnd.engine() & (LeafFields | P | Frame); break; // some fields
      case 1: mask = P; attribute &= ~P; break;                       // unmap
      case 2: mask = P | (rnd.engine() & LeafFields); attribute &= ~P; break; // refused: P = 0 with more
      default: break;
      }
      SCOPED_TRACE(testing::Message() << std::hex << "mode " << mode << " linear " << linear << " pages " << count
                                      << " attribute " << attribute << " mask " << mask);
      // The expected result, and the model afterwards.
      const bool unmap = (mask & P) && !(attribute & P);
      const uint64_t selected = (mask & (LeafFields & ~PK)) | ((mask & PK) ? PK : 0);
      const bool complete = (mask & 0x1FF) == 0x1FF && (mask & Frame) && (mask & PK) && (mask & XD);
      EFI_STATUS expected = EFI_SUCCESS;
      if (unmap && (mask & ~P)) expected = EFI_INVALID_PARAMETER;
      bool allMapped = true;
      for (uint64_t p = first; p < first + count; ++p) allMapped = allMapped && (model[p].fields & P);
      const bool mayCreate = unmap || mask == 0 || ((mask & P) && complete);
      if (expected == EFI_SUCCESS && !allMapped && !mayCreate) expected = EFI_INVALID_PARAMETER;
      const uint64_t tablesBefore = root ? CountTables(root, levels) : 0;
      const MAP_RESULT r = MapTwice(buffers, root, mode, linear, count * KiB4, attribute, mask);
      ASSERT_EQ(r.status, expected);
      if (expected == EFI_SUCCESS) {
        ASSERT_EQ(r.bytesLeft, 0u) << "the writing pass used other than what the count predicted";
        ASSERT_EQ((root ? CountTables(root, levels) : 0) - tablesBefore, r.bytesAsked / KiB4);
        if (tablesBefore == 0 && !unmap && mask == ~0ull) {
          ASSERT_EQ(r.bytesAsked / KiB4, FewestTables(linear, count * KiB4, attribute & Frame, levels, mode & 0xFF));
        }
        for (uint64_t p = first; p < first + count; ++p) {
          PAGE_MODEL &m = model[p];
          const uint64_t physical = (attribute & Frame) + (p - first) * KiB4;
          if (unmap) {
            m = PAGE_MODEL{0, 0};
          } else if (mask == 0) {
          } else if (!(m.fields & P)) {
            m = PAGE_MODEL{physical, P | (attribute & LeafFields)};
          } else {
            m.fields = (m.fields & ~selected) | (attribute & selected);
            if (mask & Frame) m.physical = physical;
          }
        }
      }
      if (root != 0) ASSERT_NO_FATAL_FAILURE(Verify(root, levels, window));
      // Now and then an upper table entry limits what lies below it (read-only, supervisor-only
      // or no-execute), so that later calls have to lift the limit for their range and push it
      // down into the entries, and the large pages they split, around it.
      if (root != 0 && rnd.OneIn(3)) ASSERT_NO_FATAL_FAILURE(LimitAnUpperEntry(rnd, root, levels, window));
    }
  }
}

} // namespace
