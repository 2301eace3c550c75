// The image loads at an address other than its link base, its entry returns EFI_SUCCESS, and
// what it installed is reachable through relocated pointers. Without a self-test HOB nothing is
// reported.
#include "scenario.h"
#include "memory_map.h"
#include "platform_protocols.h"
#include "protocols.h"

namespace {

using namespace tb;

void Run() {
  Check(Driver.EntryCalled, "entry-called", "the entry point was not called");
  Check(Driver.EntryStatus == EFI_SUCCESS, "entry-status", "CpuDriverEntry returned 0x%lx (%s)", Driver.EntryStatus,
        StatusName(Driver.EntryStatus));
  Check(Driver.Base != Driver.LinkBase && Driver.Base < 0x100000000ULL, "loaded-away-from-link-base",
        "loaded at 0x%lx, link base 0x%lx", Driver.Base, Driver.LinkBase);
  const MEMORY_RANGE *r = MemoryRangeAt(Driver.Base);
  Check(r != nullptr && r->Type == EfiBootServicesCode, "image-memory-type", "image pages are of type %u",
        r ? r->Type : 99);
  const UINT32 codes = StatusCodeCount();
  Check(codes == 0, "self-test-none", "%u status codes reported without a self-test HOB (first: type 0x%x value 0x%x)",
        codes, codes ? StatusCodeByIndex(0).Type : 0, codes ? StatusCodeByIndex(0).Value : 0);

  // Absolute pointers inside the image (protocol records hold them) only work if the DIR64
  // fixups were applied: the CPU protocol record and its members must lie in the loaded image.
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (cpu == nullptr) {
    NotYet(PartCore, "relocated-protocol-record", "EFI_CPU_ARCH_PROTOCOL is not installed");
    return;
  }
  Check(Driver.Relocations > 0, "relocations-applied", "the image carries no DIR64 fixups");
  bool inside = InDriverImage(reinterpret_cast<UINT64>(cpu));
  const UINT64 *members = reinterpret_cast<const UINT64 *>(cpu);
  UINT32 outside = 0;
  for (int i = 0; i < 8; ++i)
    if (!InDriverImage(members[i])) ++outside;
  Check(inside && outside == 0, "relocated-protocol-record",
        "record at %p (inside image: %s), %u of 8 members point outside [0x%lx, 0x%lx)", cpu, inside ? "yes" : "no",
        outside, Driver.Base, Driver.Base + Driver.Size);
  // A relocated member must also run: Init is the simplest one.
  EFI_STATUS s = cpu->Init(cpu, EfiCpuInit);
  Check(s == EFI_UNSUPPORTED, "relocated-member-runs", "Init returned 0x%lx", s);
}

}  // namespace

TESTBED_SCENARIO("entry", "cpu-models", nullptr, Run);
