#include "core/startup_sequence.h"

#include "core/apic_window.h"
#include "core/boot_gdt.h"
#include "core/core_state.h"
#include "core/cpu_arch_protocol.h"
#include "core/exception_setup.h"
#include "core/idt_growth.h"
#include "core/self_test_report.h"
#include "core/status_code_report.h"
#include "mp/mp_services.h"
#include "mtrr/mtrr_support.h"
#include "paging/page_table_pool.h"
#include "paging/page_table_write.h"
#include "paging/paging_snapshot.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "support/local_apic.h"
#include "support/timestamp_timer.h"
#include "support/tsc_frequency.h"

CORE_STATE Core;

VOID EFIAPI HaltOnIdle(EFI_EVENT Event, VOID *Context) { HaltProcessor(); }

// Split pages of the page tables come from a pool that is itself read-only, so CR0.WP must be
// off while the pool is marked and on afterwards, whatever it was before.
static void ReservePagePoolIfPaging() {
  PAGING_SNAPSHOT snapshot = {};
  CapturePagingSnapshot(&snapshot);
  if (snapshot.PageTableRoot == 0 || (snapshot.PagingFlags & PagingFlagPae) == 0) return;
  // With CR4.CET set, clearing WP alone would fault; the bracket clears CET around it.
  WithPageTablesWritable([](void *) { ReservePageTablePool(1); }, nullptr);
  if (!SmmPagingDiffers() && (ReadCr0() & CR0_WP) == 0) WriteCr0(ReadCr0() | CR0_WP);
}

static void SetUpExceptionHandling() {
  GrowIdtTo256();
  static constexpr EFI_GUID HandoffGuid = EFI_VECTOR_HANDOF_TABLE_GUID;
  VOID *handoff = nullptr;
  FindConfigurationTable(HandoffGuid, &handoff); // not found: no hand-off table
  PrepareExceptionVectors(static_cast<const EFI_VECTOR_HANDOFF_INFO *>(handoff));
}

static EFI_STATUS InstallOnNewHandle(EFI_HANDLE *Handle, EFI_GUID Guid, VOID *Interface) {
  return Firmware.BootServices->InstallMultipleProtocolInterfaces(Handle, &Guid, Interface, nullptr);
}

// A part of the start-up that failed after the gates already point into the image: reported, and
// the rest still serves those who reach it.
static void ReportStartFailure() { ReportDriverStatusCode(StartFailureType, StartFailureValue); }

static void RefreshGcdMap() {
  Core.GcdRefreshInProgress = true;
  if (MtrrSupported()) SyncGcdFromMtrrs();
  if ((ReadCr0() & CR0_PG) && (ReadCr4() & CR4_PAE)) SyncGcdFromPageTables();
  Core.GcdRefreshInProgress = false;
}

static EFI_STATUS CreateIdleEvent() {
  static constexpr EFI_GUID IdleGroup = IDLE_LOOP_EVENT_GROUP_GUID;
  return Firmware.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, HaltOnIdle, nullptr, &IdleGroup,
                                              &Core.IdleEvent);
}

EFI_STATUS StartCpuServices(EFI_HANDLE ImageHandle) {
  // Where only the PIT tells the TSC frequency, its first edges are taken now and the last ones
  // when the frequency is first needed (before the APs are started): the start-up's work lies
  // between them instead of a wait of its own.
  BeginTscFrequency();
  ReservePagePoolIfPaging();
  StartFloatingPoint();
  MaskInterrupts(); // the interrupt-state cache keeps what callers asked for
  LoadBootGdt();
  SetUpExceptionHandling();
  // Without the architectural protocol the firmware reaches the driver only through its gates
  // and the multiprocessor protocol; both still work.
  if (EFI_ERROR(InstallOnNewHandle(&Core.CpuArchHandle, EFI_CPU_ARCH_PROTOCOL_GUID, &CpuArchProtocol)))
    ReportStartFailure();
  RefreshGcdMap();
  ClaimLocalApicWindow(ImageHandle, LapicBase());
  // The protocol and the gates already point into the image, and a DXE core unloads a driver
  // whose entry fails: without the idle hook the idle loop only does not halt, so the failure
  // is reported and the start-up goes on to succeed.
  if (EFI_ERROR(CreateIdleEvent())) ReportStartFailure();
  // Without the poll timer or the exit-boot-services event the APs are already stopped and the
  // services serve the BSP alone.
  if (EFI_ERROR(InitializeMpControl())) ReportStartFailure();
  ReportFailedProcessors();
  // A service nobody can find leaves nobody to give the APs work, yet they would spin in the
  // driver's loop and the poll would run for ever: stop them and serve the BSP alone.
  if (EFI_ERROR(InstallOnNewHandle(&Core.MpServicesHandle, EFI_MP_SERVICES_PROTOCOL_GUID, &MpServicesProtocol))) {
    ServeAsOneProcessor();
    ReportStartFailure();
  }
  // Nothing needed the frequency yet (one processor): the edges taken at entry still make it
  // cheap now, and channel 2 is not left counting for others.
  if (TscFrequencyPending()) TimestampFrequency();
  return EFI_SUCCESS;
}
