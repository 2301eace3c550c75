// The MTRR register model: support detection, address masks, the pair encoding, capturing and
// restoring all MTRRs with the update bracket, and the type in effect at one address.
#include <cstring>

#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_registers.h"
#include "mtrr/mtrr_support.h"
#include "mtrr/mtrr_update.h"

using namespace mtrrtest;
using sim::Event;
namespace ev = sim::ev;

class MtrrRegisters : public MtrrMachine {};

// Takes away one requirement at a time, so each pass proves that its own missing feature is enough
// for both calls to leave the snapshot and the registers alone.
TEST_F(MtrrRegisters, WithoutMtrrsNothingIsReadOrWritten) {
  enum Lack { NoCpuidBit, NoVariable, NoFixed };
  for (Lack lack : {NoCpuidBit, NoVariable, NoFixed}) {
    Configure(8, 36, WB);
    // CPUID leaf 1 EDX bit 12 announces MTRRs. The other two cases leave it set and spoil
    // IA32_MTRRCAP instead.
    if (lack == NoCpuidBit) cpu.cpuid.Edit(1).edx &= ~(1u << 12);
    // IA32_MTRRCAP holds the pair count in bits 7:0 and fixed-range support in bit 8, so 0x500
    // means no pairs but fixed ranges, and 0x408 below means eight pairs without fixed ranges.
    if (lack == NoVariable) cpu.msr.Define(CapMsr, 0x500);
    if (lack == NoFixed) cpu.msr.Define(CapMsr, 0x408);
    EXPECT_FALSE(MtrrSupported()) << lack;

    MTRR_SNAPSHOT snapshot;
    // The pattern exposes a stray store by ReadAllMtrrs, even a store of zero, which a cleared
    // snapshot would hide.
    std::memset(&snapshot, 0x5A, sizeof snapshot);
    cpu.log.SetRecordReads(true);
    const size_t mark = cpu.log.Mark();
    ReadAllMtrrs(&snapshot);
    WriteAllMtrrs(&snapshot);
    cpu.log.SetRecordReads(false);
    for (size_t i = 0; i < sizeof snapshot; ++i) {
      ASSERT_EQ(reinterpret_cast<uint8_t *>(&snapshot)[i], 0x5A) << "byte " << i << ", lack " << lack;
    }
    // Only the support test itself reads a register.
    for (const Event &e : cpu.log.Since(mark)) {
      // The loop runs over events of every kind, so a logged register write or a bracket step such
      // as CLI or WBINVD fails here too. An empty log passes.
      EXPECT_TRUE(e.op == sim::Op::ReadMsr && e.a == CapMsr) << e << ", lack " << lack;
    }
  }
}

// The limit is 2^width - 1 after key-id bits are taken off. With 0x400000002, bit 1 marks TME
// active and bits 35:32 hold 4, so 46 - 4 leaves 42 bits; 0x400000000 has bit 1 clear and keeps
// all 46.
TEST_F(MtrrRegisters, AddressMasksFromCpuidAndTme) {
  struct Case {
    const char *what;
    uint32_t maxExtended;  // 0: leaf 0x80000000 absent
    uint32_t width;        // leaf 0x80000008 EAX[7:0]
    uint32_t maxBasic;
    bool tmeCpuid;
    uint64_t tmeActivate;
    uint64_t limit;
  };
  const Case cases[] = {
      {"no leaf 0x80000008: 36 bits", 0x80000007, 46, 0xB, false, 0, 0xFFFFFFFFFull},
      {"width from leaf 0x80000008", 0x80000008, 46, 0xB, false, 0, (1ull << 46) - 1},
      {"TME active with 4 key-id bits", 0x80000008, 46, 0xB, true, 0x400000002ull, (1ull << 42) - 1},
      {"TME present but not active", 0x80000008, 46, 0xB, true, 0x400000000ull, (1ull << 46) - 1},
      {"leaf 7 beyond the highest basic leaf", 0x80000008, 46, 6, true, 0x400000002ull, (1ull << 46) - 1},
      {"52 bits", 0x80000008, 52, 0xB, false, 0, (1ull << 52) - 1},
  };
  for (const Case &c : cases) {
    cpu.cpuid.SetMaxExtendedLeaf(c.maxExtended);
    cpu.cpuid.SetAddressSizes(c.width, 48);
    cpu.cpuid.Edit(0).eax = c.maxBasic;
    // Leaf 7 ECX bit 13 announces TME. It is also set in the case whose highest basic leaf is 6,
    // where the expected 46 bits show that the leaf must not be consulted.
    cpu.cpuid.SetSub(7, 0, {0, 0, c.tmeCpuid ? 1u << 13 : 0u, 0});
    if (c.tmeCpuid) {
      cpu.msr.Define(0x982, c.tmeActivate);
    } else {
      // The cases share one machine, so the activation value of an earlier case has to go before a
      // case without TME runs.
      cpu.msr.Remove(0x982);
    }
    const ADDRESS_MASKS masks = ComputeAddressMasks();
    EXPECT_EQ(masks.PhysicalLimitMask, c.limit) << c.what;
    EXPECT_EQ(masks.PhysicalPageMask, c.limit & ~0xFFFull) << c.what;
  }
}

// The mask is the complement of length - 1, cut to the page mask, plus valid bit 11. For 2 GiB at
// 36 bits, ~0x7FFFFFFF gives 0xF80000000, and the valid bit makes it 0xF80000800.
TEST_F(MtrrRegisters, EncodeAndDecodeVariablePairs) {
  const uint64_t limit = (1ull << 36) - 1, page = limit & ~0xFFFull;
  const CACHE_RANGE input[] = {{0, 2 * GiB, WB}, {0xE0000000, 512 * MiB, UC}, {0x1000, 0x1000, WC}};
  VARIABLE_MTRR_PAIR pairs[4];
  for (int i = 0; i < 3; ++i) pairs[i] = EncodeVariableMtrr(input[i], page);
  EXPECT_EQ(pairs[0].PhysBase, 0x6u);
  EXPECT_EQ(pairs[0].PhysMask, 0xF80000800ull);
  EXPECT_EQ(pairs[1].PhysBase, 0xE0000000ull);
  EXPECT_EQ(pairs[1].PhysMask, 0xFE0000800ull);
  pairs[3] = {0x12345006, 0xFFF000000}; // valid bit clear: no MTRR
  // A zero length encodes as a disabled pair: a mask of 0 has the valid bit clear, so the slot
  // matches no address.
  EXPECT_EQ(EncodeVariableMtrr(CACHE_RANGE{0x5000, 0, WB}, page).PhysMask, 0u);

  CACHE_RANGE decoded[VariableMtrrLimit];
  // Four pairs go in, but the whole array is checked, so the fill shows whether the slots past the
  // fourth are cleared as well.
  std::memset(decoded, 0x77, sizeof decoded);
  DecodeVariableMtrrs(pairs, 4, limit, page, decoded);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded[i].Base, input[i].Base) << i;
    EXPECT_EQ(decoded[i].Length, input[i].Length) << i;
    EXPECT_EQ(decoded[i].Type, input[i].Type) << i;
  }
  // Slot 3 is the pair with its valid bit clear and the later slots had no pair at all; both must
  // decode to an empty range.
  for (uint32_t i = 3; i < VariableMtrrLimit; ++i) {
    EXPECT_EQ(decoded[i].Length, 0u) << i;
    EXPECT_EQ(decoded[i].Base, 0u) << i;
  }
}

TEST_F(MtrrRegisters, ReadAllCapturesFixedPairsAndDefaultInOrder) {
  Configure(8, 36, WB);
  // Each register gets a different value, so one stored in the wrong snapshot field shows up in
  // the checks below.
  for (uint32_t i = 0; i < FixedRangeCount; ++i) cpu.msr.Define(FixedRangeTable[i].Msr, 0x0101010101010100ull + i);
  for (uint32_t n = 0; n < 8; ++n) {
    cpu.msr.Define(PhysBaseMsr(n), 0x1000 * (n + 1));
    cpu.msr.Define(PhysMaskMsr(n), 0x800 + n);
  }
  MTRR_SNAPSHOT snapshot;
  std::memset(&snapshot, 0x5A, sizeof snapshot);
  cpu.log.SetRecordReads(true);
  const size_t mark = cpu.log.Mark();
  ReadAllMtrrs(&snapshot);
  std::vector<uint64_t> order;
  for (const Event &e : cpu.log.Only(sim::Op::ReadMsr, mark)) order.push_back(e.a);
  std::vector<uint64_t> expected = {CapMsr}; // the support test (CPUID is not logged)
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) expected.push_back(row.Msr);
  expected.push_back(CapMsr); // VCNT
  for (uint32_t n = 0; n < 8; ++n) {
    expected.push_back(PhysBaseMsr(n));
    expected.push_back(PhysMaskMsr(n));
  }
  expected.push_back(DefTypeMsr);
  EXPECT_EQ(order, expected);
  for (uint32_t i = 0; i < FixedRangeCount; ++i) EXPECT_EQ(snapshot.FixedValues[i], 0x0101010101010100ull + i);
  for (uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(snapshot.VariablePairs[n].PhysBase, 0x1000u * (n + 1));
    EXPECT_EQ(snapshot.VariablePairs[n].PhysMask, 0x800u + n);
  }
  EXPECT_EQ(snapshot.VariablePairs[8].PhysBase, 0x5A5A5A5A5A5A5A5Aull) << "pairs past VCNT are left alone";
  EXPECT_EQ(snapshot.DefTypeValue, DefTypeE | DefTypeFe | WB);
}

TEST_F(MtrrRegisters, MoreThan32VariablePairsCountAs32) {
  Configure(40, 36, WB); // declares 40 pairs; only 32 may be touched
  // With these registers gone from the model, an access past pair 31 raises the fault count
  // checked below.
  for (uint32_t n = 32; n < 40; ++n) {
    cpu.msr.Remove(PhysBaseMsr(n));
    cpu.msr.Remove(PhysMaskMsr(n));
  }
  EXPECT_EQ(VariableMtrrCount(), 32u);
  MTRR_SNAPSHOT snapshot{};
  ReadAllMtrrs(&snapshot);
  const size_t mark = cpu.log.Mark();
  WriteAllMtrrs(&snapshot);
  EXPECT_EQ(cpu.msr.FaultCount(), 0u);
  // The opening write that clears the enable bit, the fixed registers, 32 pairs of two registers
  // each, and the final IA32_MTRR_DEF_TYPE.
  EXPECT_EQ(MsrWrites(mark).size(), 1u + FixedRangeCount + 64 + 1);
}

// The exact processor sequence of a full restore: the bracket, then the registers in table and
// slot order, IA32_MTRR_DEF_TYPE as captured, then the bracket's close.
TEST_F(MtrrRegisters, WriteAllInsideTheUpdateBracket) {
  Configure(2, 36, UC);
  MTRR_SNAPSHOT snapshot{};
  for (uint32_t i = 0; i < FixedRangeCount; ++i) snapshot.FixedValues[i] = 0x0606060606060606ull - i;
  snapshot.VariablePairs[0] = {0x6, 0xF80000800};
  snapshot.VariablePairs[1] = {0xE0000000, 0xFE0000800};
  snapshot.DefTypeValue = DefTypeE | DefTypeFe | UC;

  for (bool interruptsOn : {true, false}) {
    // Bit 9 of RFLAGS is the interrupt flag, so 0x202 has interrupts on and 0x2 has them off.
    cpu.rflags = interruptsOn ? 0x202 : 0x2;
    cpu.cr0 = 0x80010033;
    cpu.cr4 = 0x20 | (1ull << 7); // PAE, PGE
    cpu.cr3 = 0x123000;
    // Set again on each pass because the restore leaves the snapshot's UC default behind, while
    // the opening write expected below keeps the WB default and clears only E.
    cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | WB);
    const size_t mark = cpu.log.Mark();
    WriteAllMtrrs(&snapshot);
    std::vector<Event> expected = {
        ev::Cli(),
        ev::WriteCr0(0xC0010033),
        ev::Wbinvd(),
        ev::WriteCr4(0x20),
        ev::WriteCr3(0x123000),
        ev::WriteMsr(DefTypeMsr, DefTypeFe | WB),
    };
    for (uint32_t i = 0; i < FixedRangeCount; ++i) {
      expected.push_back(ev::WriteMsr(FixedRangeTable[i].Msr, snapshot.FixedValues[i]));
    }
    expected.push_back(ev::WriteMsr(0x200, 0x6));
    expected.push_back(ev::WriteMsr(0x201, 0xF80000800));
    expected.push_back(ev::WriteMsr(0x202, 0xE0000000));
    expected.push_back(ev::WriteMsr(0x203, 0xFE0000800));
    expected.push_back(ev::WriteMsr(DefTypeMsr, snapshot.DefTypeValue));
    // Translations cached under the old types are dropped while PGE is still clear, so global
    // entries go too, and before caching is turned back on.
    expected.push_back(ev::WriteCr3(0x123000));
    expected.push_back(ev::Wbinvd());
    expected.push_back(ev::WriteCr0(0x80010033));
    expected.push_back(ev::WriteCr4(0xA0));
    // A caller that came in with interrupts off must leave with them off, so the close ends in CLI
    // instead of STI.
    expected.push_back(interruptsOn ? ev::Sti() : ev::Cli());
    EXPECT_EQ(cpu.log.Since(mark), expected) << "interrupts " << interruptsOn << "\n" << cpu.log.Dump(mark);
    EXPECT_EQ(cpu.InterruptsEnabled(), interruptsOn);
  }
}

TEST_F(MtrrRegisters, WriteAllKeepsMtrrsDisabledWhenTheSnapshotSaysSo) {
  Configure(8, 36, WB);
  MTRR_SNAPSHOT snapshot{};
  ReadAllMtrrs(&snapshot);
  // The restore must write this value as it stands; forcing E on would make the address below read
  // as WB, the default, instead of UC.
  snapshot.DefTypeValue = WB; // E and FE clear
  WriteAllMtrrs(&snapshot);
  EXPECT_EQ(cpu.msr.Peek(DefTypeMsr), static_cast<uint64_t>(WB));
  EXPECT_EQ(MtrrTypeAtAddress(0x1000), UC);
}

TEST_F(MtrrRegisters, TypeAtAddress) {
  struct Slot {
    uint64_t base, length;
    uint8_t type;
  };
  struct Case {
    const char *what;
    uint64_t defType; // raw IA32_MTRR_DEF_TYPE
    std::vector<Slot> slots;
    uint64_t address;
    uint8_t expected;
  };
  const uint64_t on = DefTypeE | DefTypeFe;
  const Case cases[] = {
      {"MTRRs disabled: UC whatever they hold", DefTypeFe | WB, {{0, 4 * GiB, WB}}, 0x10000000, UC},
      {"MTRRs disabled below 1 MiB", DefTypeFe | WB, {}, 0xC0000, UC},
      {"below 1 MiB with FE: the fixed byte", on | UC, {{0, 4 * GiB, WB}}, 0xC2000, WP},
      {"fixed byte returned whole", on | UC, {}, 0xC3000, 0x55},
      {"below 1 MiB with FE clear: variable MTRRs", DefTypeE | UC, {{0, 4 * GiB, WB}}, 0xC2000, WB},
      {"below 1 MiB with FE clear: default", DefTypeE | WT, {}, 0xC2000, WT},
      {"no MTRR covers: default", on | WP, {{0, 1 * GiB, WB}}, 1 * GiB, WP},
      {"default masked to bits 2:0", on | 0xF6, {}, 8 * GiB, WB},
      {"WB then WT: WT", on | UC, {{0, 4 * GiB, WB}, {0, 1 * GiB, WT}}, 0x1000000, WT},
      {"WT then WB: WT", on | UC, {{0, 1 * GiB, WT}, {0, 4 * GiB, WB}}, 0x1000000, WT},
      {"UC then WB: UC", on | WB, {{0, 1 * GiB, UC}, {0, 4 * GiB, WB}}, 0x1000000, UC},
      {"WC then UC: UC", on | WB, {{0, 4 * GiB, WC}, {0, 1 * GiB, UC}}, 0x1000000, UC},
      {"WC at 0, WB at 1: the later wins", on | UC, {{0, 4 * GiB, WC}, {0, 1 * GiB, WB}}, 0x1000000, WB},
      {"identical types agree", on | UC, {{0, 4 * GiB, WP}, {0, 1 * GiB, WP}}, 0x1000000, WP},
      {"last byte of an MTRR", on | UC, {{2 * GiB, 2 * GiB, WB}}, 4 * GiB - 1, WB},
      {"first byte past an MTRR", on | UC, {{2 * GiB, 2 * GiB, WB}}, 4 * GiB, UC},
  };
  for (const Case &c : cases) {
    Configure(4, 36, UC);
    cpu.msr.Define(DefTypeMsr, c.defType);
    SetAllFixed(cpu, WB);
    // This register covers 0xC0000 to 0xC7FFF with one byte per 4 KiB, lowest byte first. Address
    // 0xC2000 takes byte 2, which is 05 (WP), unlike the WB expected there when FE is clear and a
    // variable MTRR decides.
    cpu.msr.Define(0x268, 0x0000000055050500ull); // [0xC1000, 0xC3000) WP, 0xC3000 a raw 0x55
    // List position becomes slot number, which matters for WC against WB, where the later slot
    // decides.
    for (size_t n = 0; n < c.slots.size(); ++n) {
      SetVariable(cpu, static_cast<uint32_t>(n), c.slots[n].base, c.slots[n].length, c.slots[n].type, 36);
    }
    EXPECT_EQ(MtrrTypeAtAddress(c.address), c.expected) << c.what;
  }
}

TEST_F(MtrrRegisters, BracketAloneRestoresWhatItChanged) {
  Configure(8, 36, WB);
  // Setting CD alone would leave NW on, and clearing CD alone at the close would leave NW set
  // without CD, a combination the processor rejects. NW therefore stays clear afterwards instead
  // of returning to its old value.
  cpu.cr0 = 0x80010033 | (1ull << 29); // NW set before: cleared by the bracket
  cpu.cr4 = 0x20 | (1ull << 7);
  MTRR_UPDATE_STATE state;
  BeginMtrrUpdate(&state);
  EXPECT_FALSE(cpu.InterruptsEnabled());
  EXPECT_EQ(cpu.cr0 & (3ull << 29), 1ull << 30) << "CD set, NW clear";
  EXPECT_EQ(cpu.cr4 & (1ull << 7), 0u);
  // Only E is cleared; FE and the default type stay as they were.
  EXPECT_EQ(cpu.msr.Peek(DefTypeMsr), DefTypeFe | WB);
  EndMtrrUpdate(&state);
  EXPECT_TRUE(cpu.InterruptsEnabled());
  EXPECT_EQ(cpu.cr0 & (3ull << 29), 0u);
  EXPECT_EQ(cpu.cr4, 0x20 | (1ull << 7));
}
