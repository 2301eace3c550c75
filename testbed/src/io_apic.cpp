/*
 * Finds which I/O APIC input carries the PIT's interrupt and programs that input's redirection
 * entry. FindPitRoute walks from the RSDP through the root table to the MADT, applies an override
 * for ISA IRQ 0, and picks the I/O APIC whose range covers the resulting interrupt number. The
 * PIT_ROUTE it fills is what the other two public functions work from, so it must succeed before
 * they are called. Table and register addresses are used directly as pointers, which relies on
 * identity mapping.
 */
#include "io_apic.h"

#include "acpi_rsdp.h"

namespace tb {
namespace {

struct __attribute__((packed)) ACPI_HEADER {
  char Signature[4];
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  char OemId[6];
  char OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(ACPI_HEADER) == 36);

struct __attribute__((packed)) RSDP {
  char Signature[8];
  UINT8 Checksum;
  char OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
};
static_assert(__builtin_offsetof(RSDP, RsdtAddress) == 16 && __builtin_offsetof(RSDP, XsdtAddress) == 24);

constexpr UINT8 MadtIoApic = 1, MadtSourceOverride = 2;
constexpr UINT32 MadtEntriesOffset = 44;  // header, local APIC address, flags

bool SumsToZero(const void *p, UINT32 n) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < n; ++i) sum = static_cast<UINT8>(sum + static_cast<const UINT8 *>(p)[i]);
  return sum == 0;
}

// The XSDT is preferred when the RSDP's revision is 2 or more and its address is set; its entries
// are 8 bytes wide against the RSDT's 4. A table counts only if its bytes sum to zero modulo 256.
const ACPI_HEADER *FindMadt() {
  const RSDP *rsdp = reinterpret_cast<const RSDP *>(FindRsdp());
  if (rsdp == nullptr) return nullptr;
  const bool x = rsdp->Revision >= 2 && rsdp->XsdtAddress != 0;
  const ACPI_HEADER *root = reinterpret_cast<const ACPI_HEADER *>(x ? rsdp->XsdtAddress : rsdp->RsdtAddress);
  if (root == nullptr || root->Length < sizeof(ACPI_HEADER) || !SumsToZero(root, root->Length)) return nullptr;
  const UINT32 width = x ? 8 : 4;
  const UINT8 *entries = reinterpret_cast<const UINT8 *>(root) + sizeof(ACPI_HEADER);
  for (UINT32 i = 0; i + width <= root->Length - sizeof(ACPI_HEADER); i += width) {
    UINT64 a = 0;
    // Copied bytewise because the entries start at offset 36 and may be misaligned for 8-byte
    // reads; a 4-byte entry leaves the upper half of a zero.
    memcpy(&a, entries + i, width);
    const ACPI_HEADER *t = reinterpret_cast<const ACPI_HEADER *>(a);
    if (t != nullptr && memcmp(t->Signature, "APIC", 4) == 0 && SumsToZero(t, t->Length)) return t;
  }
  return nullptr;
}

volatile UINT32 &Register(UINT64 base, UINT32 offset) { return *reinterpret_cast<volatile UINT32 *>(base + offset); }

// Registers are reached indirectly: the index goes to offset 0 and the data then appears at offset
// 0x10, so the two accesses must not be interleaved with another user's.
UINT32 ReadIoApic(UINT64 base, UINT32 index) {
  Register(base, 0) = index;
  return Register(base, 0x10);
}
void WriteIoApic(UINT64 base, UINT32 index, UINT32 value) {
  Register(base, 0) = index;
  Register(base, 0x10) = value;
}

}  // namespace

bool FindPitRoute(PIT_ROUTE &Route) {
  const ACPI_HEADER *madt = FindMadt();
  if (madt == nullptr) return false;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(madt);
  // ISA IRQ 0 is GSI 0, active high, edge, unless an override says otherwise.
  UINT32 gsi = 0;
  UINT16 flags = 0;
  // Requiring an entry length of at least 2 keeps a zero length from looping forever. This pass
  // finishes before the I/O APICs are searched, because an override may come after them in the
  // table.
  for (UINT32 o = MadtEntriesOffset; o + 2 <= madt->Length && p[o + 1] >= 2; o += p[o + 1]) {
    if (p[o] == MadtSourceOverride && p[o + 1] >= 10 && p[o + 2] == 0 && p[o + 3] == 0) {
      memcpy(&gsi, p + o + 4, 4);
      memcpy(&flags, p + o + 8, 2);
    }
  }
  for (UINT32 o = MadtEntriesOffset; o + 2 <= madt->Length && p[o + 1] >= 2; o += p[o + 1]) {
    if (p[o] != MadtIoApic || p[o + 1] < 12) continue;
    UINT32 address = 0, base = 0;
    memcpy(&address, p + o + 4, 4);
    memcpy(&base, p + o + 8, 4);
    // Bits 23:16 of the version register hold the highest input number, so 0x17 there means 24
    // inputs.
    const UINT32 entries = ((ReadIoApic(address, 1) >> 16) & 0xFF) + 1;
    if (gsi < base || gsi >= base + entries) continue;
    Route.IoApicBase = address;
    Route.Gsi = gsi;
    Route.Input = gsi - base;
    // In both two-bit flag fields 3 means active low or level triggered; other values keep the ISA
    // default.
    Route.ActiveLow = (flags & 3) == 3;
    Route.Level = ((flags >> 2) & 3) == 3;
    return true;
  }
  return false;
}

void IoApicRoutePit(const PIT_ROUTE &Route, UINT8 Vector, UINT32 ApicId, bool Masked) {
  // Each input has two 32-bit registers from 0x10 on: input 2 uses 0x14 for the low half and 0x15
  // for the high half.
  const UINT32 index = 0x10 + 2 * Route.Input;
  const UINT32 low = Vector | (Route.ActiveLow ? 1U << 13 : 0) | (Route.Level ? 1U << 15 : 0) | (Masked ? 1U << 16 : 0);
  // Masked while the destination changes, so no interrupt goes out half addressed.
  WriteIoApic(Route.IoApicBase, index, ReadIoApic(Route.IoApicBase, index) | (1U << 16));
  WriteIoApic(Route.IoApicBase, index + 1, (ApicId & 0xFF) << 24);
  // The low half goes last because it carries the requested mask bit and may open the line.
  WriteIoApic(Route.IoApicBase, index, low);
}

UINT32 IoApicPitEntry(const PIT_ROUTE &Route) { return ReadIoApic(Route.IoApicBase, 0x10 + 2 * Route.Input); }

}  // namespace tb
