#!/usr/bin/env python3
"""The runner's reading of a boot's output, without a boot: the TAP plan check the judge adds
(missing, doubled and miscounted plans fail), the whole-scenario skip, and the filter that keeps the kernel's console of
a `make run LINUX=1` boot off the screen (the testbed's lines and the init's verdict shown, the
kernel's lines withheld for a failure).

  check_runner_output.py testbed/qemu_run.py
"""
import importlib.util
import sys

found = importlib.util.spec_from_file_location("qemu_run", sys.argv[1])
runner = importlib.util.module_from_spec(found)
found.loader.exec_module(runner)
failed = count = 0


def check(ok, name, why):
    global failed, count
    count += 1
    failed += not ok
    print("ok %s" % name if ok else "not ok %s: %s" % (name, why))


checks = ["ok a", "ok b # SKIP why", "not ok c: why"]
for name, lines, good in [
        ("plan-last", checks + ["1..3", "2 passed, 1 failed"], True),
        ("plan-first", ["1..3"] + checks + ["2 passed, 1 failed"], True),
        ("no-plan", checks + ["2 passed, 1 failed"], False),
        ("two-plans", checks + ["1..3", "1..3"], False),
        ("plan-miscounts", checks + ["1..4"], False),
        ("plan-in-a-note-is-no-plan", checks + ["# 1..3"], False)]:
    problems = runner.tap_plan_problems(lines)
    check(not problems if good else bool(problems), "tap-" + name, "problems %r" % problems)

# A boot whose scenario skipped what it exists for reports SKIPPED; a skip of one check among
# others that ran does not.
for name, lines, why in [
        ("whole-scenario-skipped", ["ok mp-services-installed", "ok mp-interaction # SKIP one processor",
                                    "# testbed: scenario skipped: one processor", "1..2", "2 passed, 0 failed"],
         "one processor"),
        ("one-check-skipped", ["ok a", "ok b # SKIP why", "1..2", "2 passed, 0 failed"], None),
        ("skip-note-quoted-is-no-skip", ["# init: # testbed: scenario skipped: x", "ok a", "1..1"], None)]:
    got = runner.scenario_skipped(lines)
    check(got == why, "skip-" + name, "scenario_skipped gave %r, %r expected" % (got, why))

console = [
    ("# testbed: scenario report", True), ("ok report-entry", True),
    ("# linux: entering the 64-bit entry at 0x1000200, zero page 0x1fe94000", True),
    ("[    0.000000] Linux version 6.1.0", False), ("[    0.1] smp: ok", False),
    ("Run /init as init process", False), ("# init: Linux runs the initramfs's init", True),
    ("ok linux-cpus-online", True), ("not ok linux-proc-mtrr: differs", True), ("1..13", True),
    ("12 passed, 1 failed", True)]
f = runner.KernelConsoleFilter()
shown = [line for line, _ in console if not f.withholds(line)]
check(shown == [line for line, want in console if want], "kernel-console-withheld",
      "shown %r" % shown)
check(f.withheld == [line for line, want in console if not want], "kernel-console-kept-for-a-failure",
      "withheld %r" % f.withheld)
print("1..%d" % count)
sys.exit(1 if failed else 0)
