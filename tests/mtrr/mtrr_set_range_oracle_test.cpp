// Random sequences of MtrrSetRangeType on random but valid starting MTRRs, judged by the
// independent oracle over the raw registers: after every success the effective type of every
// boundary and every piece between boundaries is the expected map's, no overlap is undefined
// and at most VCNT - 2 pairs are in use; after every refusal not one register was written.
#include <random>

#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_oracle.h"
#include "mtrr/mtrr_set_range.h"
#include "mtrr/random_settings.h"

using namespace mtrrtest;

namespace {

const uint8_t MemoryTypes[] = {UC, WC, WT, WP, WB};

oracle::Registers ReadRegisters(const sim::Processor &cpu, uint32_t vcnt, uint32_t width) {
  oracle::Registers r;
  r.width = width;
  r.defType = cpu.msr.Peek(DefTypeMsr);
  for (uint32_t i = 0; i < FixedRangeCount; ++i) r.fixed[i] = cpu.msr.Peek(FixedRangeTable[i].Msr);
  for (uint32_t n = 0; n < vcnt; ++n) r.variable.push_back({cpu.msr.Peek(PhysBaseMsr(n)), cpu.msr.Peek(PhysMaskMsr(n))});
  return r;
}

// The effective map of the registers as the oracle sees it; false if any piece is undefined.
bool EffectiveMap(const oracle::Registers &r, uint64_t top, oracle::TypeMap *map) {
  map->clear();
  for (uint64_t point : oracle::Boundaries(r, {top})) {
    if (point >= top) break;
    const int type = oracle::EffectiveType(r, point);
    if (type == oracle::Undefined) return false;
    (*map)[point] = type;
  }
  (*map)[top] = -2;
  return true;
}

// The sub-range size of the fixed MTRR an address below 1 MiB falls in.
uint64_t FixedUnit(uint64_t address) { return address < 0x80000 ? 0x10000 : address < 0xC0000 ? 0x4000 : 0x1000; }

bool RequestIsValid(uint64_t base, uint64_t length, uint8_t type, uint64_t top) {
  if (length == 0 || (type != UC && type != WC && type != WT && type != WP && type != WB)) return false;
  if (base % 0x1000 != 0 || base >= top || length > top - base || length % 0x1000 != 0) return false;
  if (base < 0x100000) {
    const uint64_t end = base + length < 0x100000 ? base + length : 0x100000;
    if (base % FixedUnit(base) != 0 || end % FixedUnit(end - 1) != 0) return false;
  }
  return true;
}

struct Request {
  uint64_t base, length;
  uint8_t type;
};

Request RandomRequest(std::mt19937_64 &rng, uint32_t width) {
  const uint64_t top = 1ull << width;
  Request q{0, 0, MemoryTypes[rng() % 5]};
  const unsigned kind = rng() % 16;
  if (kind < 8) { // above 1 MiB, aligned to a random power of two, sometimes a power-of-two length
    const uint32_t granule = 12 + static_cast<uint32_t>(rng() % (width - 12));
    q.base = (rng() % top) & ~((1ull << granule) - 1);
    if (q.base < 0x100000) q.base = 0x100000;
    const uint64_t room = top - q.base;
    q.length = rng() % 2 ? 1ull << (12 + rng() % (width - 12)) : (rng() % room) & ~0xFFFull;
    if (q.length == 0 || q.length > room) q.length = room < 0x1000 ? room : 0x1000;
  } else if (kind < 13) { // starting below 1 MiB on a sub-range boundary, sometimes past 1 MiB
    const uint64_t starts[] = {0, 0x40000, 0x80000, 0x8C000, 0xA0000, 0xB4000, 0xC0000, 0xC7000, 0xE3000, 0xFF000};
    q.base = starts[rng() % 10];
    const uint64_t ends[] = {0x90000, 0xA0000, 0xC0000, 0xC8000, 0xE4000, 0x100000, 0x100000 + 0x1000 * (rng() % 4096),
                             1ull << (21 + rng() % (width - 21))};
    const uint64_t end = ends[rng() % 8];
    q.length = end > q.base ? end - q.base : 0x1000;
  } else if (kind < 15) { // malformed
    q.base = rng() % 2 ? (rng() % top) & ~0x7FFull : rng();
    q.length = rng() % 3 == 0 ? 0 : (rng() % 3 == 1 ? rng() : (rng() % (top / 4)) & ~0x7FFull);
  } else { // a reserved type
    const uint8_t reserved[] = {2, 3, 7};
    q.base = 0x100000 * (1 + rng() % 64);
    q.length = 0x100000;
    q.type = reserved[rng() % 3];
  }
  return q;
}

class MtrrSetRangeOracle : public MtrrMachine {};

} // namespace

TEST_F(MtrrSetRangeOracle, RandomSequencesAgreeWithTheOracle) {
  const uint64_t iterations = OracleIterations(1000);
  const uint64_t seed = OracleSeed();
  const uint32_t widths[] = {36, 39, 46, 52};
  uint64_t succeeded = 0, refused = 0, wrote = 0;
  for (uint64_t it = 0; it < iterations; ++it) {
    const uint64_t runSeed = seed + it;
    std::mt19937_64 rng(runSeed);
    const uint32_t vcnt = rng() % 2 ? 8 : 10;
    const uint32_t width = widths[rng() % 4];
    const uint8_t defaultType = rng() % 2 ? WB : UC;
    const uint64_t top = 1ull << width;
    Configure(vcnt, width, defaultType);
    cpu.log.Clear();

    // Fixed MTRRs: runs of random types. Variable MTRRs: random blocks in random slots until
    // the oracle finds every overlap defined.
    for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) {
      uint64_t value = 0;
      for (int b = 0; b < 8; ++b) value |= static_cast<uint64_t>(rng() % 4 == 0 ? MemoryTypes[rng() % 5] : WB) << (8 * b);
      cpu.msr.Define(row.Msr, value);
    }
    oracle::TypeMap expected;
    for (int attempt = 0;; ++attempt) {
      for (uint32_t n = 0; n < vcnt; ++n) {
        cpu.msr.Define(PhysBaseMsr(n), 0);
        cpu.msr.Define(PhysMaskMsr(n), 0);
      }
      const uint32_t used = attempt > 20 ? 0 : static_cast<uint32_t>(rng() % (vcnt - 1));
      for (uint32_t k = 0; k < used; ++k) {
        const uint32_t sizeBits = 12 + static_cast<uint32_t>(rng() % (width - 12));
        const uint64_t size = 1ull << sizeBits;
        const uint64_t base = (rng() % top) & ~(size - 1);
        SetVariable(cpu, static_cast<uint32_t>(rng() % vcnt), base, size, MemoryTypes[rng() % 5], width);
      }
      if (EffectiveMap(ReadRegisters(cpu, vcnt, width), top, &expected)) break;
    }
    // One sequence in four starts from a hand-off with the MTRRs disabled (every address UC
    // whatever the stale registers hold), one in four with only the fixed ranges disabled (the
    // variable MTRRs then give the first MiB its types). Taken from the seed, so that the
    // random draws of the enabled sequences stay as they were.
    const unsigned handoff = static_cast<unsigned>(runSeed % 4);
    if (handoff >= 2) {
      cpu.msr.Define(DefTypeMsr, (handoff == 2 ? 0 : DefTypeE) | defaultType);
      ASSERT_TRUE(EffectiveMap(ReadRegisters(cpu, vcnt, width), top, &expected));
    }

    for (int step = 0; step < 24; ++step) {
      const Request q = RandomRequest(rng, width);
      const oracle::Registers before = ReadRegisters(cpu, vcnt, width);
      const size_t mark = cpu.log.Mark();
      bool changed = false;
      const EFI_STATUS status = MtrrSetRangeType(q.base, q.length, q.type, &changed);
      const std::string where = "seed " + std::to_string(runSeed) + " (MTRR_ORACLE_SEED=" + std::to_string(runSeed) +
                                " MTRR_ORACLE_ITERATIONS=1), step " + std::to_string(step) + ", request [0x" +
                                [&] {
                                  std::ostringstream o;
                                  o << std::hex << q.base << ", +0x" << q.length << ") type " << std::dec
                                    << unsigned(q.type) << ", VCNT " << vcnt << ", width " << width
                                    << ", hand-off DEF_TYPE 0x" << std::hex << before.defType;
                                  return o.str();
                                }();
      const bool valid = RequestIsValid(q.base, q.length, q.type, top);
      if (status == EFI_SUCCESS) {
        ASSERT_TRUE(valid) << where << ": a malformed request succeeded";
        ++succeeded;
        wrote += changed;
        EXPECT_EQ(changed, cpu.log.Count(sim::Op::WriteMsr, mark) != 0) << where;
        oracle::Assign(expected, q.base, q.base + q.length, q.type);
        const oracle::Registers after = ReadRegisters(cpu, vcnt, width);
        const std::string difference = oracle::Compare(after, expected, top);
        ASSERT_TRUE(difference.empty()) << where << ": " << difference;
        uint32_t inUse = 0;
        for (const oracle::Pair &p : after.variable) inUse += (p.mask & 0x800) != 0;
        if (changed) {
          ASSERT_LE(inUse, vcnt - 2) << where;
          // FE may stay clear only where it was clear with E set: the first MiB then stays with
          // the variable MTRRs.
          const bool fixedMayStayOff = (before.defType & (DefTypeE | DefTypeFe)) == DefTypeE;
          ASSERT_NE(after.defType & DefTypeE, 0u) << where;
          if (!fixedMayStayOff) ASSERT_NE(after.defType & DefTypeFe, 0u) << where;
        }
      } else {
        ++refused;
        if (valid) {
          ASSERT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_BUFFER_TOO_SMALL)
              << where << ": a well-formed request refused with 0x" << std::hex << status;
        } else {
          ASSERT_TRUE(status == EFI_INVALID_PARAMETER || status == EFI_UNSUPPORTED)
              << where << ": a malformed request refused with 0x" << std::hex << status;
        }
        ASSERT_EQ(cpu.log.Count(sim::Op::WriteMsr, mark), 0u) << where << ": a refusal wrote\n" << cpu.log.Dump(mark);
        ASSERT_EQ(cpu.log.Size(), mark) << where << ": a refusal touched the processor\n" << cpu.log.Dump(mark);
        const oracle::Registers after = ReadRegisters(cpu, vcnt, width);
        ASSERT_EQ(after.defType, before.defType) << where;
      }
    }
  }
  EXPECT_GT(wrote, iterations * 4) << "too few requests changed anything to prove much";
  RecordProperty("succeeded", static_cast<int>(succeeded));
  RecordProperty("changed", static_cast<int>(wrote));
  RecordProperty("refused", static_cast<int>(refused));
}
