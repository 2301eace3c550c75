// Self-test results handed over in HOBs: a failing word for the BSP yields exactly one
// processor self-test error report. self-test-bsp uses the BSP-only HOB; self-test-table the
// per-processor table, where an entry for an APIC ID that no processor has is ignored and the
// last entry for the BSP wins.
#include "hob_list.h"
#include "interrupts.h"
#include "platform_protocols.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr EFI_STATUS_CODE_TYPE ErrorMajor = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_VALUE SelfTestError = EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_SELF_TEST;
static_assert(ErrorMajor == 0x80000002U && SelfTestError == 0x00011004U);

void CheckOneSelfTestReport() {
  UINT32 n = StatusCodeCount();
  if (!Check(n == 1, "one-status-code", "%u status codes reported, 1 expected", n) || n == 0) return;
  const STATUS_CODE_RECORD &r = StatusCodeByIndex(0);
  Check(r.Type == ErrorMajor && r.Value == SelfTestError && r.Instance == 0 && r.HasCallerId && !r.HasData,
        "self-test-status-code", "type 0x%x value 0x%x instance %u, CallerId %s, Data %s", r.Type, r.Value, r.Instance,
        r.HasCallerId ? "set" : "NULL", r.HasData ? "set" : "NULL");
}

void PrepareBsp(PREPARE_CONTEXT &c) {
  static constexpr EFI_GUID guid = EFI_SEC_PLATFORM_INFORMATION_GUID;
  *static_cast<EFI_HEALTH_FLAGS *>(AddGuidHob(*c.Hobs, guid, sizeof(EFI_HEALTH_FLAGS))) = 0x00000001;
}

UINT32 TableBspId;
UINT32 TableAbsentId;

void PrepareTable(PREPARE_CONTEXT &c) {
  TableBspId = LapicId();
  // One processor runs in this matrix, so any other ID names none.
  TableAbsentId = TableBspId == 0xFE ? 0xFD : 0xFE;
  const EFI_SEC_PLATFORM_INFORMATION_CPU entries[] = {{TableBspId, 0x4}, {TableAbsentId, 0x8}, {TableBspId, 0x2}};
  AddSelfTestTableHob(*c.Hobs, entries, sizeof entries / sizeof entries[0]);
}

void RunBsp() {
  Check(Driver.EntryStatus == EFI_SUCCESS, "entry-status", "CpuDriverEntry returned 0x%lx", Driver.EntryStatus);
  CheckOneSelfTestReport();
}

void RunTable() {
  Note("table: {0x%x, 0x4}, {0x%x, 0x8}, {0x%x, 0x2}", TableBspId, TableAbsentId, TableBspId);
  Check(Driver.EntryStatus == EFI_SUCCESS, "entry-status", "CpuDriverEntry returned 0x%lx", Driver.EntryStatus);
  CheckOneSelfTestReport();
}

}  // namespace

TESTBED_SCENARIO("self-test-bsp", "cpu-models", PrepareBsp, RunBsp);
TESTBED_SCENARIO("self-test-table", "cpu-models", PrepareTable, RunTable);
