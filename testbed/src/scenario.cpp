/*
 * Finds scenarios in a table assembled by the linker and keeps the score of a boot. The check
 * helpers print one TAP line and raise one of two counters, and the plan is the sum of both, so a
 * result printed without counting would break the stream. FinishRun turns the counters into QEMU's
 * exit status, while AbortRun ends the boot at once with the fault status.
 */
#include "scenario.h"

#include <stdarg.h>

#include "console.h"
#include "protocols.h"

// The linker defines these bounds for a section whose name is a valid C identifier;
// TESTBED_SCENARIO places its records there. The stop symbol lies one past the last record.
extern "C" const tb::SCENARIO __start_testbed_scenarios[];
extern "C" const tb::SCENARIO __stop_testbed_scenarios[];

namespace tb {
namespace {

UINT32 Passed;
UINT32 Failed;

}  // namespace

// The whole name must match, and with duplicates the first record in link order wins.
const SCENARIO *FindScenario(const char *Name) {
  for (const SCENARIO *s = __start_testbed_scenarios; s < __stop_testbed_scenarios; ++s)
    if (StringEquals(s->Name, Name)) return s;
  return nullptr;
}

void ListScenarios() {
  for (const SCENARIO *s = __start_testbed_scenarios; s < __stop_testbed_scenarios; ++s)
    Print("# scenario %s (%s)\n", s->Name, s->Matrix);
}

void Pass(const char *Name) {
  ++Passed;
  Print("ok %s\n", Name);
}

void Fail(const char *Name, const char *Format, ...) {
  ++Failed;
  char why[256];
  va_list ap;
  va_start(ap, Format);
  FormatV(why, sizeof why, Format, ap);
  va_end(ap);
  Print("not ok %s: %s\n", Name, why);
}

// The arguments are evaluated by the caller even when the condition holds, so they must be valid
// in both cases: a pointer being checked for null cannot be dereferenced in them.
bool Check(bool Condition, const char *Name, const char *Format, ...) {
  if (Condition) {
    Pass(Name);
    return true;
  }
  // Repeats the body of Fail because a variadic function cannot pass its arguments on to another
  // one.
  ++Failed;
  char why[256];
  va_list ap;
  va_start(ap, Format);
  FormatV(why, sizeof why, Format, ap);
  va_end(ap);
  Print("not ok %s: %s\n", Name, why);
  return false;
}

void Skip(const char *Name, const char *Format, ...) {
  // A skip counts as passed, so a boot whose checks were all skipped still ends with ExitPassed.
  ++Passed;
  va_list ap;
  va_start(ap, Format);
  char why[256];
  FormatV(why, sizeof why, Format, ap);
  va_end(ap);
  Print("ok %s # SKIP %s\n", Name, why);
}

void SkipScenario(const char *Name, const char *Why) {
  // Why goes through "%s" so that a percent sign in it is printed, not interpreted.
  Skip(Name, "%s", Why);
  Print("# testbed: scenario skipped: %s\n", Why);
}

UINT32 DriverPartFromName(const char *Name, UINTN Length) {
  struct NAMED_PART {
    const char *Name;
    DRIVER_PART Part;
  };
  static const NAMED_PART parts[] = {
      {"core", PartCore}, {"vector-stubs", PartVectorStubs}, {"gcd-refresh", PartGcdRefresh}, {"mp", PartMp},
      {"mtrr", PartMtrr}, {"parking", PartParking}};
  // Name may be a word inside a comma list without a terminator, so the lengths are compared first
  // and memcmp stays within the word.
  for (const NAMED_PART &p : parts)
    if (StringLength(p.Name) == Length && memcmp(p.Name, Name, Length) == 0) return p.Part;
  return 0;
}

void NotYet(DRIVER_PART Part, const char *Name, const char *Format, ...) {
  char why[256];
  va_list ap;
  va_start(ap, Format);
  FormatV(why, sizeof why, Format, ap);
  va_end(ap);
  // With require=core,mp the mask is 1 | 8 = 9: a check waiting for PartMp fails, one waiting for
  // PartMtrr (16) is skipped.
  if (Options.RequiredParts & Part) {
    ++Failed;
    Print("not ok %s: %s (required)\n", Name, why);
  } else {
    ++Passed;
    Print("ok %s # SKIP %s\n", Name, why);
  }
}

void Note(const char *Format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, Format);
  FormatV(text, sizeof text, Format, ap);
  va_end(ap);
  Print("# %s\n", text);
}

UINT32 PassedCount() { return Passed; }
UINT32 FailedCount() { return Failed; }

// The plan line closes the check lines as a TAP stream (a plan may come last), so any TAP
// consumer reads a boot's serial log; the runner's closing line follows it.
void PrintPlanAndCounts() {
  // 7 passed and 2 failed print "1..9", then "7 passed, 2 failed".
  Print("1..%u\n", Passed + Failed);
  Print("%u passed, %u failed\n", Passed, Failed);
}

void FinishRun() {
  PrintPlanAndCounts();
  // A run without any passed check also fails, so a scenario that checked nothing cannot look
  // successful.
  ExitQemu(Failed == 0 && Passed != 0 ? ExitPassed : ExitFailed);
}

void AbortRun(const char *Name, const char *Why) {
  // Counted before the plan is printed, so that the plan includes this last line.
  ++Failed;
  Print("not ok %s: %s\n", Name, Why);
  PrintPlanAndCounts();
  ExitQemu(ExitFault);
}

EFI_CPU_ARCH_PROTOCOL *LocateCpuArch() {
  static constexpr EFI_GUID g = EFI_CPU_ARCH_PROTOCOL_GUID;
  return static_cast<EFI_CPU_ARCH_PROTOCOL *>(FindProtocol(g));
}

EFI_MP_SERVICES_PROTOCOL *LocateMpServices() {
  static constexpr EFI_GUID g = EFI_MP_SERVICES_PROTOCOL_GUID;
  return static_cast<EFI_MP_SERVICES_PROTOCOL *>(FindProtocol(g));
}

const char *StatusName(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    case EFI_NOT_STARTED: return "EFI_NOT_STARTED";
    case EFI_ALREADY_STARTED: return "EFI_ALREADY_STARTED";
    case EFI_ABORTED: return "EFI_ABORTED";
    // Codes without a case share this word, so a caller that needs to tell them apart must print
    // the number too.
    default: return "status";
  }
}

}  // namespace tb
