// Loading the chosen microcode patch on the running processor (SDM vol. 3A, 10.11.6) and
// reading back the revision in force.
#include "mp/microcode.h"
#include "mp/mp_control.h"
#include "platform/cpu.h"
#include "platform/msr_index.h"
#include "support/local_apic.h"
#include "support/processor_vendor.h"
#include "support/topology.h"

UINT8 MicrocodePlatformBits() {
  return static_cast<UINT8>(ReadMsr(IA32_PLATFORM_ID) >> IA32_PLATFORM_ID_SHIFT & IA32_PLATFORM_ID_MASK);
}

// The revision register is only meaningful after a 0 was written to it and CPUID leaf 1 ran.
static UINT32 RevisionInForce() {
  WriteMsr(IA32_BIOS_SIGN_ID, 0);
  QueryCpuid(1, nullptr, nullptr, nullptr, nullptr);
  return static_cast<UINT32>(ReadMsr(IA32_BIOS_SIGN_ID) >> IA32_BIOS_SIGN_ID_REVISION_SHIFT);
}

void LoadMicrocode(MP_CONTROL_BLOCK *Control, UINTN Number) {
  if (Control->MicrocodeSize == 0) return;
  // The patch format and the update MSRs (0x17, 0x79, 0x8B as used here) are Intel's; on an
  // AuthenticAMD processor they raise #GP, so the region is left alone there.
  if (VendorIsAuthenticAmd()) return;
  // The threads of a core share its microcode: only the first one loads.
  UINT32 thread = 0;
  ApicIdToLocation(LapicInitialId(), nullptr, nullptr, &thread);
  if (thread != 0) return;

  MICROCODE_CPU_ID id{};
  QueryCpuid(1, &id.Signature, nullptr, nullptr, nullptr);
  id.PlatformBits = MicrocodePlatformBits();

  AP_RECORD &record = Control->ApRecords[Number];
  const AP_RECORD &bsp = Control->ApRecords[Control->BspIndex];
  UINT64 patch = 0;
  UINT32 revision = 0;
  if (Number != Control->BspIndex && bsp.Signature == id.Signature && bsp.PlatformBits == id.PlatformBits &&
      bsp.MicrocodePatch != nullptr) {
    patch = reinterpret_cast<UINT64>(bsp.MicrocodePatch);
    revision = MicrocodePatchRevision(patch);
  } else {
    patch = FindMicrocodePatch(Control->MicrocodeBase, Control->MicrocodeSize, id, &revision);
  }
  if (revision != 0) record.MicrocodePatch = reinterpret_cast<VOID *>(patch);

  if (revision > RevisionInForce()) WriteMsr(IA32_BIOS_UPDT_TRIG, patch + MicrocodeHeaderBytes);
  record.MicrocodeLevel = RevisionInForce();
}
