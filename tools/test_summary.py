#!/usr/bin/env python3
"""One line per build from CTest's JUnit files: passed, failed, skipped, and each kind of skip with
its count (the reason a skipped test printed, "SKIPPED: ...", with its numbers and addresses left
out so that one kind reads as one reason); then every failed test of every build, each with the
command that runs it again; then the totals in a line of their own.

  tools/test_summary.py [--env LABEL=WORDS ...] LABEL=JUNIT.xml [LABEL=JUNIT.xml ...]

The build directory of a label is the JUnit file's directory; --env gives the environment words
its tests ran with (they go before the command).
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def skip_reason(case):
    out = case.findtext("system-out") or ""
    # The runners' own "SKIPPED: why", or GoogleTest's "file:line: Skipped" and the message under it.
    m = re.search(r"^SKIPPED: (.*)$", out, re.M) or re.search(r": Skipped\n(.+)", out)
    reason = m.group(1).strip() if m else "no reason printed"
    reason = re.sub(r"0x[0-9a-fA-F]+", "0x...", reason)
    return re.sub(r"\b\d+\b", "N", reason)


def ctest_regex(name):
    """CTest's -R pattern that matches exactly NAME."""
    return "^" + re.sub(r"([][.*+?^$()|\\])", r"\\\1", name) + "$"


def rerun_command(name, build, env):
    return "%sctest --test-dir %s -R '%s' --output-on-failure" % (env + " " if env else "", build, ctest_regex(name))


def summarize(label, path, failures):
    """(passed, failed, skipped), after printing the build's line; None when there is no file.
    Appends the names of the build's failed tests to FAILURES."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("%s: no test results (%s)" % (label, e))
        return None
    passed = failed = 0
    skips = {}
    for case in root.iter("testcase"):
        status = case.get("status")
        if case.find("skipped") is not None or status == "notrun":
            reason = skip_reason(case)
            skips[reason] = skips.get(reason, 0) + 1
        elif case.find("failure") is not None or status == "fail":
            failed += 1
            failures.append(case.get("name"))
        else:
            passed += 1
    kinds = "; ".join("%d: %s" % (n, r) for r, n in sorted(skips.items(), key=lambda kv: -kv[1]))
    skipped = sum(skips.values())
    print("%s: %d passed, %d failed, %d skipped%s" % (label, passed, failed, skipped,
                                                        " (%s)" % kinds if kinds else ""))
    return passed, failed, skipped


def main():
    totals = [0, 0, 0]
    missing = False
    envs = {}
    builds = []
    argv = sys.argv[1:]
    while argv:
        arg = argv.pop(0)
        if arg == "--env":
            label, words = argv.pop(0).split("=", 1)
            envs[label] = words
            continue
        builds.append(arg.split("=", 1))
    failed = []
    for label, path in builds:
        failures = []
        counts = summarize(label, path, failures)
        if counts is None:
            missing = True
            continue
        totals = [a + b for a, b in zip(totals, counts)]
        build = os.path.dirname(path) or "."
        failed += [(label, name, rerun_command(name, build, envs.get(label, ""))) for name in failures]
    if failed:
        print("failed tests (%d), each with the command that runs it again:" % len(failed))
        for label, name, command in failed:
            print("  %s: %s\n    %s" % (label, name, command))
    print("%d passed, %d failed, %d skipped" % tuple(totals))
    return 1 if missing or totals[1] else 0


if __name__ == "__main__":
    sys.exit(main())
