// Scenarios: protocol clients run after the driver entry returns. Each prints one line per
// check ("ok <name>", "ok <name> # SKIP <why>", "not ok <name>: <why>"), and the run ends with
// "<N> passed, <M> failed" and an isa-debug-exit status.
//
// A scenario is declared at file scope with
//   TESTBED_SCENARIO("name", "matrix", Prepare, Run);
// Prepare (may be null) runs before the entry and can add HOBs, a vector hand-off table or
// change platform settings; Run runs after the entry. The matrix names which QEMU
// configurations run it: "cpu-models" (each CPU model, one processor) or "processor-counts"
// (each CPU model with 1, 2, 4 and 8 processors). testbed/CMakeLists.txt reads these
// declarations to create the CTest tests, so the line must stay on one line in this form.
#pragma once

#include "testbed.h"

namespace tb {

struct HOB_BUILDER;

struct PREPARE_CONTEXT {
  HOB_BUILDER *Hobs;
  // A vector hand-off table to publish (null: none); entries end with EFI_VECTOR_HANDOFF_LAST_ENTRY.
  EFI_VECTOR_HANDOFF_INFO *VectorHandoff;
};

struct SCENARIO {
  const char *Name;
  const char *Matrix;
  void (*Prepare)(PREPARE_CONTEXT &);
  void (*Run)();
};

#define TB_CONCAT2(a, b) a##b
#define TB_CONCAT(a, b) TB_CONCAT2(a, b)
#define TESTBED_SCENARIO(name, matrix, prepare, run)                                       \
  __attribute__((used, section("testbed_scenarios"))) static const ::tb::SCENARIO TB_CONCAT( \
      ScenarioRecord, __LINE__) = {name, matrix, prepare, run}

const SCENARIO *FindScenario(const char *Name);
void ListScenarios();

// Check helpers. Each returns whether the check passed.
void Pass(const char *Name);
void Fail(const char *Name, const char *Format, ...) __attribute__((format(printf, 2, 3)));
bool Check(bool Condition, const char *Name, const char *Format, ...) __attribute__((format(printf, 3, 4)));
void Skip(const char *Name, const char *Format, ...) __attribute__((format(printf, 2, 3)));
// A skip of the scenario's own check that leaves it nothing to prove on this machine (one
// processor where it needs two): the runner reports the whole boot as skipped.
void SkipScenario(const char *Name, const char *Why);
void Note(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// The driver parts a check can wait for. A boot's require= words (require=core, or a comma list
// such as require=core,vector-stubs) name the parts that must be there.
enum DRIVER_PART : UINT32 {
  PartCore = 1U << 0,         // start-up sequence, CPU and MP protocols, GDT, IDT growth, idle hook
  PartVectorStubs = 1U << 1,  // the driver's own exception and interrupt entry stubs
  PartGcdRefresh = 1U << 2,   // GCD attributes refreshed from the MTRRs and the page tables
  PartMp = 1U << 3,           // application processors started and run
  PartMtrr = 1U << 4,         // cache types set through SetMemoryAttributes (MTRRs)
  PartParking = 1U << 5,      // the APs parked in reserved memory when boot services end
};
// Parses one part name ("core", "vector-stubs", "gcd-refresh", "mp", "mtrr", "parking"); 0 when
// unknown.
UINT32 DriverPartFromName(const char *Name, UINTN Length);
// For a check that needs a driver part that may not be built yet: skips, or fails when the
// boot requires that part.
void NotYet(DRIVER_PART Part, const char *Name, const char *Format, ...) __attribute__((format(printf, 3, 4)));

UINT32 PassedCount();
UINT32 FailedCount();
// Prints the closing line and ends the boot.
// The TAP plan "1..N" (N = checks so far) and the closing "<N> passed, <M> failed" line.
void PrintPlanAndCounts();
[[noreturn]] void FinishRun();
// A failure that ends the run at once (a fault, a loader error).
[[noreturn]] void AbortRun(const char *Name, const char *Why);

// Shared lookups for scenarios.
EFI_CPU_ARCH_PROTOCOL *LocateCpuArch();
EFI_MP_SERVICES_PROTOCOL *LocateMpServices();
const char *StatusName(EFI_STATUS Status);

}  // namespace tb
