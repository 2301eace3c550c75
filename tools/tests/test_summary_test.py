#!/usr/bin/env python3
"""tools/test_summary.py on two builds' JUnit files with failures in both: the end of its output
names every failed test of each build with the command that runs it again (and that command's
pattern matches that name only), then the totals."""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "..", "test_summary.py")

CASES = {
    "plain": [("core.Entry.Works", "pass"), ("qemu.mp.tcg-max-smp4-halt", "fail"),
              ("mp.SleepModes/InteractionModel.RandomSequencesKeepEveryCallWhole/halt", "fail"),
              ("qemu.mp.kvm-smp4", "skip")],
    "sanitizers": [("mtrr.MtrrPlanner.Plans", "fail"), ("paging.Map.Works", "pass")],
}


def junit(cases):
    body = []
    for name, status in cases:
        inner = {"pass": "", "fail": "<failure message=\"Failed\"/>",
                 "skip": "<skipped message=\"Skipped\"/><system-out>SKIPPED: KVM is not usable here</system-out>"}[status]
        ctest_status = {"pass": "run", "fail": "fail", "skip": "notrun"}[status]
        body.append('<testcase name="%s" classname="%s" time="0" status="%s">%s</testcase>'
                    % (name, name, ctest_status, inner))
    return '<?xml version="1.0"?><testsuite name="x" tests="%d">%s</testsuite>' % (len(cases), "".join(body))


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        args = []
        for label, cases in CASES.items():
            os.makedirs(os.path.join(tmp, label))
            path = os.path.join(tmp, label, "junit.xml")
            with open(path, "w") as f:
                f.write(junit(cases))
            args.append("%s=%s" % (label, path))
        run = subprocess.run([sys.executable, SUMMARY, "--env", "sanitizers=ASAN_OPTIONS=x", *args],
                             capture_output=True, text=True)
        out = run.stdout.splitlines()
        print(run.stdout + run.stderr)

        def check(ok, name):
            nonlocal failed
            print(("ok " if ok else "not ok ") + name)
            failed += 0 if ok else 1

        check(run.returncode == 1, "exit-status-says-failed")
        check(out and out[-1] == "2 passed, 3 failed, 1 skipped", "totals-last")
        tail = "\n".join(out[-8:])
        for label, cases in CASES.items():
            for name, status in cases:
                if status != "fail":
                    check(name not in tail, "not-named-%s" % name)
                    continue
                m = re.search(r"^  %s: %s\n    (.*)$" % (label, re.escape(name)), tail, re.M)
                check(m is not None, "named-at-the-end-%s" % name)
                if not m:
                    continue
                command = m.group(1)
                want_env = "ASAN_OPTIONS=x " if label == "sanitizers" else ""
                check(command.startswith(want_env + "ctest --test-dir %s -R '" % os.path.join(tmp, label)),
                      "rerun-command-%s" % name)
                # CMake's regular expressions take these escapes as Python's do.
                pattern = re.search(r"-R '([^']*)'", command).group(1)
                others = [n for cs in CASES.values() for n, _ in cs if n != name]
                check(re.fullmatch(pattern, name) is not None and not any(re.search(pattern, o) for o in others),
                      "pattern-matches-only-%s" % name)
    print("%d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
