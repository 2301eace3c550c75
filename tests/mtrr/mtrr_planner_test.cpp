// The variable-MTRR planner: range-map edits, the worked plans with their exact order, the
// scratch boundary, list capacity, and every plan checked against the independent oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_oracle.h"
#include "mtrr/mtrr_planner.h"
#include "mtrr/random_settings.h"
#include "mtrr/range_map.h"

using namespace mtrrtest;

namespace {

struct Plan {
  EFI_STATUS status;
  std::vector<CACHE_RANGE> mtrrs;
  uint64_t scratchSize;
};

Plan RunPlanner(std::vector<CACHE_RANGE> map, uint8_t defaultType, uint32_t width, uint32_t capacity = 32,
                uint64_t scratchSize = 16384) {
  alignas(8) static uint8_t scratch[1 << 16];
  std::vector<CACHE_RANGE> list(capacity + 1);
  uint32_t count = 0;
  Plan plan;
  plan.scratchSize = scratchSize;
  plan.status = PlanVariableMtrrs(defaultType, 1ull << (width - 1), map.data(), map.size(), scratch,
                                  &plan.scratchSize, list.data(), capacity, &count);
  plan.mtrrs.assign(list.begin(), list.begin() + count);
  return plan;
}

using Map = std::vector<CACHE_RANGE>;
constexpr uint64_t Top36 = 1ull << 36;

} // namespace

// ---- Writing one range into the map ------------------------------------------------------

struct MapEdit {
  const char *what;
  Map before;
  uint64_t base, length;
  uint32_t type;
  EFI_STATUS status;
  Map after;
};

TEST(MtrrRangeMap, SetTypeInRangeMap) {
  const MapEdit cases[] = {
      // |------ UC ------|   write [B, E) WB   |- UC -|= WB =|- UC -|
      {"inside one entry of another type: three entries", {{0, Top36, UC}}, 1 * GiB, 1 * GiB, WB, EFI_SUCCESS,
       {{0, 1 * GiB, UC}, {1 * GiB, 1 * GiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}}},
      {"from the base of entry k into k+2, more behind: one fewer",
       {{0, 1 * GiB, WB}, {1 * GiB, 1 * GiB, UC}, {2 * GiB, 1 * GiB, WT}, {3 * GiB, Top36 - 3 * GiB, UC}},
       0, 2 * GiB + 512 * MiB, WP, EFI_SUCCESS,
       {{0, 2 * GiB + 512 * MiB, WP}, {2 * GiB + 512 * MiB, 512 * MiB, WT}, {3 * GiB, Top36 - 3 * GiB, UC}}},
      {"already that type inside one entry", {{0, 2 * GiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}}, 1 * GiB, 1 * GiB,
       WB, EFI_ALREADY_STARTED, {{0, 2 * GiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}}},
      {"next to an entry of its type: merged", {{0, 2 * GiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}}, 2 * GiB,
       1 * GiB, WB, EFI_SUCCESS, {{0, 3 * GiB, WB}, {3 * GiB, Top36 - 3 * GiB, UC}}},
      {"touching equal neighbours on both sides: all three joined",
       {{0, 1 * GiB, WB}, {1 * GiB, 1 * GiB, UC}, {2 * GiB, Top36 - 2 * GiB, WB}}, 1 * GiB, 1 * GiB, WB,
       EFI_SUCCESS, {{0, Top36, WB}}},
      // Landing inside an entry of its own type absorbs that entry instead of cutting it.
      {"starting inside an entry of its type", {{0, 2 * GiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}}, 1 * GiB,
       2 * GiB, WB, EFI_SUCCESS, {{0, 3 * GiB, WB}, {3 * GiB, Top36 - 3 * GiB, UC}}},
      {"ending inside an entry of its type", {{0, 2 * GiB, UC}, {2 * GiB, 2 * GiB, WB}, {4 * GiB, Top36 - 4 * GiB, UC}},
       1 * GiB, 2 * GiB, WB, EFI_SUCCESS,
       {{0, 1 * GiB, UC}, {1 * GiB, 3 * GiB, WB}, {4 * GiB, Top36 - 4 * GiB, UC}}},
      {"covering everything", {{0, 1 * GiB, WB}, {1 * GiB, Top36 - 1 * GiB, UC}}, 0, Top36, WT, EFI_SUCCESS,
       {{0, Top36, WT}}},
      {"past the end of the map", {{0, Top36, UC}}, Top36 - 0x1000, 0x2000, WB, EFI_INVALID_PARAMETER,
       {{0, Top36, UC}}},
  };
  for (const MapEdit &c : cases) {
    Map map = c.before;
    map.resize(66);
    uint64_t count = c.before.size();
    EXPECT_EQ(SetTypeInRangeMap(map.data(), 66, &count, c.base, c.length, c.type), c.status) << c.what;
    EXPECT_EQ(Map(map.begin(), map.begin() + count), c.after) << c.what;
  }
}

TEST(MtrrRangeMap, CapacityRefusalChangesNothing) {
  Map map = {{0, 1 * GiB, WB}, {1 * GiB, Top36 - 1 * GiB, UC}, {}};
  uint64_t count = 2;
  const Map before = map;
  // Cutting a hole in the middle of the second entry needs two more entries; only one is free.
  EXPECT_EQ(SetTypeInRangeMap(map.data(), 3, &count, 2 * GiB, 1 * GiB, WT), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(map, before);
  // At the end of the entry one more suffices.
  EXPECT_EQ(SetTypeInRangeMap(map.data(), 3, &count, Top36 - 1 * GiB, 1 * GiB, WT), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
}

TEST(MtrrRangeMap, OverlayFollowsPrecedence) {
  Map map(66);
  map[0] = {0, Top36, UC};
  uint64_t count = 1;
  const CACHE_RANGE mtrrs[] = {
      {0, 1 * GiB, UC},              // slot 0: UC wins although written first
      {0, 4 * GiB, WB},              // slot 1
      {2 * GiB, 1 * GiB, WC},        // slot 2: WC over WB
      {2 * GiB, 512 * MiB, WP},      // slot 3: the higher slot wins between WC and WP
      {},                            // empty slot
      {3 * GiB, 256 * MiB, WT},      // slot 5
  };
  ASSERT_EQ(OverlayVariableMtrrs(mtrrs, 6, map.data(), 66, &count), EFI_SUCCESS);
  const Map expected = {{0, 1 * GiB, UC},
                        {1 * GiB, 1 * GiB, WB},
                        {2 * GiB, 512 * MiB, WP},
                        {2 * GiB + 512 * MiB, 512 * MiB, WC},
                        {3 * GiB, 256 * MiB, WT},
                        {3 * GiB + 256 * MiB, 768 * MiB, WB},
                        {4 * GiB, Top36 - 4 * GiB, UC}};
  EXPECT_EQ(Map(map.begin(), map.begin() + count), expected);
}

// ---- Helpers of the planner ----------------------------------------------------------------

TEST(MtrrPlanner, Helpers) {
  EXPECT_EQ(HighestSetBit(0), -1);
  EXPECT_EQ(HighestSetBit(1), 0);
  EXPECT_EQ(HighestSetBit(0xFFFFFFFFFull), 35);
  EXPECT_EQ(HighestSetBit(1ull << 63), 63);

  const Map a = {{0, 1, UC}, {1, 1, UC}, {2, 1, WC}};
  EXPECT_EQ(CompatibleTypeSet(a.data(), 3), TypeSetUcWc) << "the first range that is not UC decides";
  EXPECT_EQ(CompatibleTypeSet(a.data(), 2), TypeSetUc) << "all UC";
  const Map b = {{0, 1, WP}, {1, 1, WB}};
  EXPECT_EQ(CompatibleTypeSet(b.data(), 2), TypeSetUcWp);
  const Map c = {{0, 1, UC}, {1, 1, WT}};
  EXPECT_EQ(CompatibleTypeSet(c.data(), 2), TypeSetUcWtWb);

  const Map spans = {{0, 0x1000, WB}, {0x1000, 0x1000, UC}, {0x2000, 0x2000, WB}, {0x4000, 0x4000, WT}};
  TYPE_SET set = 0;
  EXPECT_EQ(CountTypesInSpan(spans.data(), 4, 0, 0x4000, &set), 2);
  EXPECT_EQ(set, 0x41);
  EXPECT_EQ(CountTypesInSpan(spans.data(), 4, 0x1800, 0x3000, &set), 3);
  EXPECT_EQ(set, 0x51);
  EXPECT_EQ(CountTypesInSpan(spans.data(), 4, 0x2000, 0x1000, nullptr), 1);

  CACHE_RANGE list[1];
  uint32_t count = 0;
  EXPECT_EQ(AppendMtrrRecord(list, 1, &count, 0x1000, 0x1000, WB), EFI_SUCCESS);
  EXPECT_EQ(AppendMtrrRecord(list, 1, &count, 0x2000, 0x1000, WB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, 1u);
}

// ---- The worked plans, with the order the MTRRs are appended in -----------------------------

struct WorkedPlan {
  const char *what;
  Map map;
  Map plan;
};

TEST(MtrrPlanner, WorkedExamplesInOrder) {
  const WorkedPlan cases[] = {
      {"[0, 3 GiB) WB: two blocks, the tie goes to the path relaxed last",
       {{0, 3 * GiB, WB}, {3 * GiB, Top36 - 3 * GiB, UC}},
       {{2 * GiB, 1 * GiB, WB}, {0, 2 * GiB, WB}}},
      {"[0, 32 GiB) WB: one leading block, no graph",
       {{0, 32 * GiB, WB}, {32 * GiB, 32 * GiB, UC}},
       {{0, 32 * GiB, WB}}},
      {"WT inside WB: one background, one MTRR over it",
       {{0, 1 * GiB, WB}, {1 * GiB, 256 * MiB, WT}, {1 * GiB + 256 * MiB, 768 * MiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}},
       {{0, 2 * GiB, WB}, {1 * GiB, 256 * MiB, WT}}},
      {"three types in one block",
       {{0, 1 * GiB, WB},
        {1 * GiB, 256 * MiB, UC},
        {1 * GiB + 256 * MiB, 256 * MiB, WT},
        {1 * GiB + 512 * MiB, 512 * MiB, WB},
        {2 * GiB, Top36 - 2 * GiB, UC}},
       {{1 * GiB + 512 * MiB, 512 * MiB, WB}, {1 * GiB + 256 * MiB, 256 * MiB, WT}, {0, 1 * GiB, WB}}},
      {"the legacy hole under a WB background",
       {{0, 640 * KiB, WB}, {640 * KiB, 384 * KiB, UC}, {1 * MiB, 2 * GiB - 1 * MiB, WB}, {2 * GiB, Top36 - 2 * GiB, UC}},
       {{0, 2 * GiB, WB}, {0xA0000, 0x20000, UC}, {0xC0000, 0x40000, UC}}},
      {"default type everywhere: nothing", {{0, Top36, UC}}, {}},
      // [0, 0x7000) UC is cut into three pieces of the default type, which cost nothing.
      {"default-typed pieces cost nothing",
       {{0, 0x7000, UC}, {0x7000, 0x1000, WB}, {0x8000, Top36 - 0x8000, UC}},
       {{0x7000, 0x1000, WB}}},
  };
  for (const WorkedPlan &c : cases) {
    const Plan plan = RunPlanner(c.map, UC, 36);
    EXPECT_EQ(plan.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(plan.mtrrs, c.plan) << c.what;
  }
}

TEST(MtrrPlanner, ListCapacityZero) {
  const Plan none = RunPlanner({{0, Top36, UC}}, UC, 36, 0);
  EXPECT_EQ(none.status, EFI_SUCCESS);
  EXPECT_TRUE(none.mtrrs.empty());
  EXPECT_EQ(RunPlanner({{0, 32 * GiB, WB}, {32 * GiB, 32 * GiB, UC}}, UC, 36, 0).status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunPlanner({{0, 3 * GiB, WB}, {3 * GiB, Top36 - 3 * GiB, UC}}, UC, 36, 0).status, EFI_OUT_OF_RESOURCES);
}

// A block of 4 KiB ranges alternating WB and WT, then UC to the end of a 1 or 2 MiB block: the
// number of vertices grows with the number of ranges. 112 vertices (16128 bytes) fit 16 KiB,
// 113 need 16385.
TEST(MtrrPlanner, ScratchBoundaryAt112Vertices) {
  alignas(8) static uint8_t scratch[32768];
  bool fitted = false, refused = false;
  for (uint64_t blockSize : {1 * MiB, 2 * MiB}) {
    for (uint64_t ranges = 90; ranges < 140; ++ranges) {
      Map block;
      for (uint64_t i = 0; i < ranges; ++i) block.push_back({i * 0x1000, 0x1000, i % 2 ? WT : WB});
      block.push_back({ranges * 0x1000, blockSize - ranges * 0x1000, UC});
      uint64_t size = 0;
      std::vector<CACHE_RANGE> list(256);
      uint32_t count = 0;
      ASSERT_EQ(PlanAlignedBlock(UC, 1ull << 35, block.data(), block.size(), scratch, &size, list.data(), 256,
                                 &count),
                EFI_BUFFER_TOO_SMALL);
      uint64_t full = 16384;
      if (size == 16128) {
        EXPECT_EQ(PlanAlignedBlock(UC, 1ull << 35, block.data(), block.size(), scratch, &full, list.data(), 256,
                                   &count),
                  EFI_SUCCESS);
        EXPECT_GT(count, 0u);
        fitted = true;
      } else if (size == 16385) {
        count = 0;
        EXPECT_EQ(PlanAlignedBlock(UC, 1ull << 35, block.data(), block.size(), scratch, &full, list.data(), 256,
                                   &count),
                  EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(full, 16385u);
        EXPECT_EQ(count, 0u) << "nothing appended";
        // The top level reports the need of its block, here [0, 32 GiB).
        Map map = block;
        map.back().Length = Top36 - ranges * 0x1000;
        Map topBlock = block;
        topBlock.back().Length = 32 * GiB - ranges * 0x1000;
        uint64_t need = 0;
        PlanAlignedBlock(UC, 1ull << 35, topBlock.data(), topBlock.size(), scratch, &need, list.data(), 256, &count);
        const Plan plan = RunPlanner(map, UC, 36, 256);
        EXPECT_EQ(plan.status, EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(plan.scratchSize, need);
        EXPECT_GT(need, 16385u);
        refused = true;
      }
    }
  }
  EXPECT_TRUE(fitted);
  EXPECT_TRUE(refused);
}

// ---- Every plan reproduces its map under the oracle ------------------------------------------

namespace {

// A random valid map over [0, 2^width): sorted, no gaps, neighbours of different types.
Map RandomMap(std::mt19937_64 &rng, uint32_t width) {
  static const uint32_t types[] = {UC, WC, WT, WP, WB};
  const uint64_t top = 1ull << width;
  std::set<uint64_t> cuts;
  const int n = 1 + static_cast<int>(rng() % 10);
  // One map in four crowds its boundaries into a small low region, which makes large blocks.
  const bool dense = rng() % 4 == 0;
  const uint64_t region = dense ? 1ull << (14 + rng() % 20) : top;
  for (int i = 0; i < n; ++i) {
    // Mostly coarse boundaries, sometimes fine ones that make many pieces.
    const uint32_t granule = dense ? 12 : 12 + static_cast<uint32_t>(rng() % (width - 12));
    const uint64_t cut = (rng() % region) & ~((1ull << granule) - 1);
    if (cut != 0) cuts.insert(cut);
  }
  cuts.insert(top);
  Map map;
  uint64_t base = 0;
  for (uint64_t cut : cuts) {
    uint32_t type = types[rng() % 5];
    if (!map.empty() && map.back().Type == type) {
      map.back().Length = cut - map.back().Base;
    } else {
      map.push_back({base, cut - base, type});
    }
    base = cut;
  }
  return map;
}

} // namespace

TEST(MtrrPlanner, EveryPlanReproducesItsMapUnderTheOracle) {
  const uint64_t iterations = OracleIterations(3000);
  const uint64_t seed = OracleSeed();
  static const uint32_t widths[] = {36, 39, 46, 52};
  uint64_t planned = 0, tooSmall = 0, outOfResources = 0;
  for (uint64_t it = 0; it < iterations; ++it) {
    std::mt19937_64 rng(seed + it);
    const uint32_t width = widths[rng() % 4];
    const uint8_t defaultType = rng() % 2 ? WB : UC;
    const Map map = RandomMap(rng, width);
    const Plan plan = RunPlanner(map, defaultType, width, 64);
    if (plan.status == EFI_BUFFER_TOO_SMALL) {
      ++tooSmall;
      continue;
    }
    if (plan.status == EFI_OUT_OF_RESOURCES) {
      ++outOfResources;
      continue;
    }
    ASSERT_EQ(plan.status, EFI_SUCCESS) << "seed " << (seed + it);
    ++planned;
    oracle::Registers regs;
    regs.width = width;
    regs.defType = (1ull << 11) | defaultType; // fixed ranges off: the variable MTRRs everywhere
    for (const CACHE_RANGE &m : plan.mtrrs) {
      ASSERT_NE(m.Length, 0u) << "seed " << (seed + it);
      ASSERT_EQ(m.Length & (m.Length - 1), 0u) << "seed " << (seed + it) << " length not a power of two " << m;
      ASSERT_EQ(m.Base & (m.Length - 1), 0u) << "seed " << (seed + it) << " base not aligned " << m;
      ASSERT_LE(m.Base + m.Length, 1ull << width) << "seed " << (seed + it);
      regs.variable.push_back(oracle::Encode(m.Base, m.Length, m.Type, width));
    }
    oracle::TypeMap expected;
    for (const CACHE_RANGE &r : map) expected[r.Base] = static_cast<int>(r.Type);
    expected[1ull << width] = -2;
    const std::string difference = oracle::Compare(regs, expected, 1ull << width);
    ASSERT_TRUE(difference.empty()) << "seed " << (seed + it) << " (MTRR_ORACLE_SEED=" << (seed + it)
                                    << " MTRR_ORACLE_ITERATIONS=1): " << difference;
  }
  EXPECT_GT(planned, iterations / 2) << "too few maps were planned to prove anything";
  RecordProperty("planned", static_cast<int>(planned));
  RecordProperty("buffer_too_small", static_cast<int>(tooSmall));
  RecordProperty("out_of_resources", static_cast<int>(outOfResources));
}

// An existing [0, 2 GiB) WB MTRR and a request for [1 GiB, 3 GiB) WB: the map holds one WB
// entry [0, 3 GiB), planned with two MTRRs. Kept as [0, 1 GiB) and [1 GiB, 3 GiB), the same
// space would cost three ([0, 1 GiB), [1 GiB, 2 GiB), [2 GiB, 3 GiB)).
TEST(MtrrPlanner, RequestInsideAnEntryOfItsTypeCostsNoExtraMtrr) {
  Map map(66);
  map[0] = {0, Top36, UC};
  uint64_t count = 1;
  const CACHE_RANGE existing[] = {{0, 2 * GiB, WB}};
  ASSERT_EQ(OverlayVariableMtrrs(existing, 1, map.data(), 66, &count), EFI_SUCCESS);
  ASSERT_EQ(SetTypeInRangeMap(map.data(), 66, &count, 1 * GiB, 2 * GiB, WB), EFI_SUCCESS);
  map.resize(count);
  EXPECT_EQ(map, (Map{{0, 3 * GiB, WB}, {3 * GiB, Top36 - 3 * GiB, UC}}));
  const Plan plan = RunPlanner(map, UC, 36);
  EXPECT_EQ(plan.status, EFI_SUCCESS);
  EXPECT_EQ(plan.mtrrs, (Map{{2 * GiB, 1 * GiB, WB}, {0, 2 * GiB, WB}}));
}
