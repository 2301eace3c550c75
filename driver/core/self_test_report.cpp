#include "core/self_test_report.h"

#include "core/core_state.h"
#include "core/status_code_report.h"
#include "mp/mp_services.h"
#include "platform/firmware.h"
#include "support/local_apic.h"

EFI_STATUS ReportSelfTestFailure() {
  return ReportDriverStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                                EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_SELF_TEST);
}

namespace {
// The self-test table: {APIC ID, self-test word} pairs, from either HOB form.
struct SELF_TEST_TABLE {
  const EFI_SEC_PLATFORM_INFORMATION_CPU *Entries;
  UINT32 Count;
  EFI_SEC_PLATFORM_INFORMATION_CPU Single; // the one pair built from the BSP-only form
};

// The HOB payload follows the 24-byte GUID HOB header.
const UINT8 *HobData(const EFI_HOB_GUID_TYPE *Hob) { return reinterpret_cast<const UINT8 *>(Hob + 1); }

bool FindSelfTestTable(SELF_TEST_TABLE &Table) {
  static constexpr EFI_GUID PerProcessorGuid = EFI_SEC_PLATFORM_INFORMATION2_GUID;
  static constexpr EFI_GUID BspOnlyGuid = EFI_SEC_PLATFORM_INFORMATION_GUID;
  if (const EFI_HOB_GUID_TYPE *hob = FindGuidHob(PerProcessorGuid)) {
    const auto *record = reinterpret_cast<const EFI_SEC_PLATFORM_INFORMATION_RECORD2 *>(HobData(hob));
    // Never read past the HOB: a count larger than the payload is cut to what it holds.
    const UINT64 payload = hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
    const UINT64 room = payload < sizeof(UINT32) ? 0 : (payload - sizeof(UINT32)) / sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU);
    Table.Entries = record->CpuInstance;
    Table.Count = record->NumberOfCpus < room ? record->NumberOfCpus : static_cast<UINT32>(room);
    return true;
  }
  if (const EFI_HOB_GUID_TYPE *hob = FindGuidHob(BspOnlyGuid)) {
    // A HOB too short to hold the word carries no result to report.
    if (hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)) return false;
    Table.Single.CpuLocation = LapicGetId();
    Table.Single.InfoRecord = *reinterpret_cast<const UINT32 *>(HobData(hob));
    Table.Entries = &Table.Single;
    Table.Count = 1;
    return true;
  }
  return false;
}
} // namespace

void ReportFailedProcessors() {
  UINTN processors = 0;
  if (EFI_ERROR(CountProcessorsEnabled(&processors, nullptr))) return;
  SELF_TEST_TABLE table = {};
  if (!FindSelfTestTable(table)) return;
  for (UINTN i = 0; i < processors; ++i) {
    EFI_PROCESSOR_INFORMATION info = {};
    UINT32 word = 0;
    if (EFI_ERROR(DescribeProcessor(i, &info, &word))) continue;
    for (UINT32 e = 0; e < table.Count; ++e) {
      if (static_cast<UINT64>(table.Entries[e].CpuLocation) == info.ProcessorId) word = table.Entries[e].InfoRecord;
    }
    // A failed report changes nothing for the processor; there is nobody else to tell.
    if (word != 0) ReportSelfTestFailure();
  }
}
