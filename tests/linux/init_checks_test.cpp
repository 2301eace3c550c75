// The parsing behind the Linux init's verdicts (testbed/linux/init_checks.h): what it reads from
// /sys, /proc/mtrr, the kernel log and the testbed's command line.
#include <gtest/gtest.h>

#include "testbed/linux/init_checks.h"

namespace {

TEST(InitChecks, CountsCpuLists) {
  struct CASE {
    const char *List;
    int Count;
  };
  // Ranges include both ends, so "0-3,5,7-8" gives 4 + 1 + 2 = 7, with or without the trailing
  // newline. Malformed text, a reversed range and a range with no end give -1, which no real count
  // can be.
  const CASE cases[] = {{"0\n", 1}, {"0-3\n", 4}, {"0-3,5,7-8\n", 7}, {"0,2", 2},
                        {"x", -1},  {"3-1", -1},  {"0-", -1}};
  for (const CASE &c : cases) EXPECT_EQ(CountCpuList(c.List), c.Count) << c.List;
}

// Lines as the 6.1 kernel prints them: base in pages followed by "000", size in MB, or in KB
// below 1 MiB.
TEST(InitChecks, ParsesProcMtrr) {
  const char text[] =
      "reg00: base=0x080000000 ( 2048MB), size= 2048MB, count=1: uncachable\n"
      "reg01: base=0x004000000 (   64MB), size=    4MB, count=1: write-through\n"
      "reg02: base=0x0000c0000 (    0MB), size=  256KB, count=1: write-protect\n"
      "reg03: base=0x100000000 ( 4096MB), size=  512MB, count=2: write-combining\n"
      "reg04: base=0x020000000 (  512MB), size=  128MB, count=1: write-back\n";
  MTRR_RANGE r[8];
  // Stops the test on a wrong count, since the loop below reads five entries of r.
  ASSERT_EQ(ParseProcMtrr(text, r, 8), 5);
  // Bases and sizes come out in bytes: 2048MB is 0x80000000 and 256KB is 0x40000. Types are the
  // MTRR encodings: uncachable 0, write-combining 1, write-through 4, write-protect 5, write-back
  // 6. The count=2 of reg03 changes nothing in its entry.
  const MTRR_RANGE expected[] = {{0x80000000, 0x80000000, 0},  {0x4000000, 0x400000, 4},
                                 {0xC0000, 0x40000, 5},         {0x100000000, 0x20000000, 1},
                                 {0x20000000, 0x8000000, 6}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i].Base, expected[i].Base) << i;
    EXPECT_EQ(r[i].Size, expected[i].Size) << i;
    EXPECT_EQ(r[i].Type, expected[i].Type) << i;
  }
  EXPECT_EQ(ParseProcMtrr("", r, 8), 0);
  EXPECT_EQ(ParseProcMtrr(text, r, 2), 2);  // never more than the room given
}

TEST(InitChecks, ParsesTheTestbedsList) {
  MTRR_RANGE r[4];
  // An explicit "none" is a valid empty list and gives 0, distinct from the -1 for a malformed
  // one.
  EXPECT_EQ(ParseExpectedMtrrs("none", r, 4), 0);
  // Each entry is base:size:type in hex without a prefix, so "400000" is 0x400000, 4 MiB.
  ASSERT_EQ(ParseExpectedMtrrs("80000000:80000000:0,4000000:400000:4", r, 4), 2);
  EXPECT_EQ(r[1].Base, 0x4000000u);
  EXPECT_EQ(r[1].Size, 0x400000u);
  EXPECT_EQ(r[1].Type, 4u);
  // One bad entry rejects the whole list, even after a good one as in "1:2:3,x".
  for (const char *bad : {"80000000", "80000000:80000000", "1:2:3;4", "1:2:3,x"})
    EXPECT_EQ(ParseExpectedMtrrs(bad, r, 4), -1) << bad;
}

TEST(InitChecks, ComparesRangeSetsInAnyOrder) {
  const MTRR_RANGE a[] = {{0x80000000, 0x80000000, 0}, {0x4000000, 0x400000, 4}};
  const MTRR_RANGE swapped[] = {{0x4000000, 0x400000, 4}, {0x80000000, 0x80000000, 0}};
  const MTRR_RANGE otherType[] = {{0x80000000, 0x80000000, 0}, {0x4000000, 0x400000, 5}};
  const MTRR_RANGE otherSize[] = {{0x80000000, 0x80000000, 0}, {0x4000000, 0x200000, 4}};
  EXPECT_TRUE(SameRangeSet(a, 2, swapped, 2));
  EXPECT_FALSE(SameRangeSet(a, 2, otherType, 2));
  EXPECT_FALSE(SameRangeSet(a, 2, otherSize, 2));
  // A set and its own prefix differ whichever comes first, so checking only that one side's ranges
  // occur in the other is not enough.
  EXPECT_FALSE(SameRangeSet(a, 2, a, 1));
  EXPECT_FALSE(SameRangeSet(a, 1, a, 2));
  EXPECT_TRUE(SameRangeSet(a, 0, a, 0));
}

TEST(InitChecks, ReadsTheKernelsSmpAndMtrrLines) {
  // The result is the CPU count, not the node count: "2 nodes, 16 CPUs" gives 16.
  EXPECT_EQ(BroughtUpCount("smp: Brought up 1 node, 1 CPU"), 1);
  EXPECT_EQ(BroughtUpCount("smp: Brought up 1 node, 8 CPUs"), 8);
  EXPECT_EQ(BroughtUpCount("smp: Brought up 2 nodes, 16 CPUs"), 16);
  EXPECT_EQ(BroughtUpCount("smp: Bringing up secondary CPUs ..."), -1);

  for (const char *line : {"mtrr: your CPUs had inconsistent fixed MTRR settings",
                           "mtrr: your CPUs had inconsistent variable MTRR settings",
                           "mtrr: your CPUs had inconsistent MTRRdefType settings"})
    EXPECT_TRUE(IsMtrrInconsistency(line)) << line;
  EXPECT_FALSE(IsMtrrInconsistency("mtrr: corrected configuration."));
  // The echoed command line holds both "mtrr" and "inconsistent", so finding the two words is not
  // enough for a match.
  EXPECT_FALSE(IsMtrrInconsistency("Command line: testbed.mtrr=inconsistent"));

  EXPECT_TRUE(IsSmpLine("x86: Booting SMP configuration:"));
  EXPECT_TRUE(IsSmpLine(".... node  #0, CPUs:      #1 #2 #3 #4 #5 #6"));
  // A continuation line of the CPU listing carries nothing but the number.
  EXPECT_TRUE(IsSmpLine("  #7"));
  EXPECT_FALSE(IsSmpLine("ACPI: Core revision 20220331"));
  // PAT lines count as MTRR lines, though the text never says "mtrr"; the command line below does
  // and must not count.
  EXPECT_TRUE(IsMtrrLine("x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WP  UC- WT"));
  EXPECT_FALSE(IsMtrrLine("Kernel command line: console=ttyS0 testbed.mtrr=80000000:80000000:0"));
}

}  // namespace
