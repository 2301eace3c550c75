#!/usr/bin/env python3
"""One line per build from CTest's JUnit files: passed, failed, skipped, and each kind of skip with
its count (the reason a skipped test printed, "SKIPPED: ...", with its numbers and addresses left
out so that one kind reads as one reason); then the totals in a line of their own.

  tools/test_summary.py LABEL=JUNIT.xml [LABEL=JUNIT.xml ...]
"""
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


def summarize(label, path):
    """(passed, failed, skipped), after printing the build's line; None when there is no file."""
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
    for arg in sys.argv[1:]:
        label, path = arg.split("=", 1)
        counts = summarize(label, path)
        if counts is None:
            missing = True
            continue
        totals = [a + b for a, b in zip(totals, counts)]
    print("%d passed, %d failed, %d skipped" % tuple(totals))
    return 1 if missing or totals[1] else 0


if __name__ == "__main__":
    sys.exit(main())
