// After the entry CS is 0x38, the data selectors are 0x30, and GDTR names the driver's own
// 72-byte table in a runtime-services-data page below 4 GiB.
#include "machine.h"
#include "memory_map.h"
#include "scenario.h"

namespace {

using namespace tb;

// Indexed by selector / 8: selector 0x30 picks entry 6, a data segment, and 0x38 picks entry 7,
// the 64-bit code segment. Nine 8-byte entries give the limit 9 * 8 - 1 = 0x47 checked below.
constexpr UINT64 ExpectedGdt[9] = {
    0x0000000000000000ULL, 0x00CF92000000FFFFULL, 0x00CF9F000000FFFFULL, 0x00CF93000000FFFFULL,
    0x00CF9A000000FFFFULL, 0x008F9A000000FFFFULL, 0x00CF92000000FFFFULL, 0x00AF9A000000FFFFULL,
    0x0000000000000000ULL,
};

void Run() {
  Check(EntryState.CsBefore == 0x08 && EntryState.DsBefore == 0x10, "testbed-selectors-before",
        "CS %x DS %x before the entry", EntryState.CsBefore, EntryState.DsBefore);
  // Both values must be unchanged to stop here; if only one moved, the full checks run and report
  // what is wrong. Going on with neither changed would test the testbed's own table.
  if (EntryState.CsAfter == EntryState.CsBefore && EntryState.GdtBaseAfter == EntryState.GdtBaseBefore) {
    NotYet(PartCore, "gdt-loaded", "the driver did not load a GDT (CS still 0x%x)", EntryState.CsAfter);
    return;
  }
  Check(EntryState.CsAfter == 0x38 && ReadCs() == 0x38, "cs-0x38", "CS 0x%x after the entry, 0x%x now", EntryState.CsAfter,
        ReadCs());
  bool data = EntryState.DsAfter == 0x30 && EntryState.EsAfter == 0x30 && EntryState.SsAfter == 0x30 &&
              EntryState.FsAfter == 0x30 && EntryState.GsAfter == 0x30;
  Check(data, "data-selectors-0x30", "DS %x ES %x SS %x FS %x GS %x", EntryState.DsAfter, EntryState.EsAfter,
        EntryState.SsAfter, EntryState.FsAfter, EntryState.GsAfter);

  TABLE_REGISTER g = Sgdt();
  Check(g.Limit == 0x47, "gdt-limit", "GDTR limit 0x%x", g.Limit);
  // The sum is the table's exclusive end, so a table whose last byte is at 0xFFFFFFFF still
  // passes.
  Check(g.Base != EntryState.GdtBaseBefore && g.Base + 0x48 <= 0x100000000ULL, "gdt-below-4g",
        "GDTR base 0x%lx (testbed's table at 0x%lx)", g.Base, EntryState.GdtBaseBefore);
  const UINT64 *d = reinterpret_cast<const UINT64 *>(g.Base);
  int wrong = -1;
  // The limit test keeps the loop from reading past a shorter table. In that case wrong stays -1,
  // which is why the check after the loop tests the limit again.
  for (int i = 0; i < 9 && g.Limit >= 0x47; ++i) {
    // The processor sets the accessed bit (bit 40) of descriptors it loads.
    if ((d[i] & ~(1ULL << 40)) != (ExpectedGdt[i] & ~(1ULL << 40))) {
      wrong = i;
      break;
    }
  }
  // The values are evaluated even when the check passes, so the conditionals keep -1 from being
  // used as an index.
  Check(g.Limit >= 0x47 && wrong < 0, "gdt-contents", "descriptor %d is 0x%016lx, expected 0x%016lx", wrong,
        wrong >= 0 ? d[wrong] : 0, wrong >= 0 ? ExpectedGdt[wrong] : 0);

  const MEMORY_RANGE *r = MemoryRangeAt(g.Base);
  Check(r != nullptr && r->Type == EfiRuntimeServicesData && (g.Base & 0xFFF) == 0, "gdt-page",
        "GDT at 0x%lx lies in memory of type %s", g.Base, r ? MemoryTypeName(r->Type) : "none");
  bool asked = false;
  // Being below 4 GiB could be luck; a matching record shows that the limit was requested. Records
  // with Free set are skipped, and the base is rounded down to its page for the comparison.
  for (UINT32 i = 0; i < AllocationRecordCount(); ++i) {
    const ALLOCATION_RECORD &a = AllocationRecordByIndex(i);
    if (!a.Free && a.Address == (g.Base & ~0xFFFULL) && a.Pages == 1 && a.AllocateType == AllocateMaxAddress &&
        a.Limit == 0xFFFFFFFFULL && a.MemoryType == EfiRuntimeServicesData)
      asked = true;
  }
  Check(asked, "gdt-allocation", "no AllocatePages(AllocateMaxAddress 0xFFFFFFFF, RuntimeServicesData, 1) for the GDT page");
}

}  // namespace

TESTBED_SCENARIO("gdt", "cpu-models", nullptr, Run);
