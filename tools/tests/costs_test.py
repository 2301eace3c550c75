#!/usr/bin/env python3
"""tools/costs.py on made-up input: it finds the load address in the line the testbed prints
(the format string of testbed/src/main.cpp), and it cuts a trace into stretches and leaves an
AP's idle loop out, in halt mode none (an AP halts for good there, so its last instructions are
work)."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, ".."))
import costs  # noqa: E402

MARK = 0x1000
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def load_line():
    """The testbed's load line with made-up values, from its own format string."""
    source = open(os.path.join(HERE, "..", "..", "testbed", "src", "main.cpp")).read()
    fmt = re.search(r'Print\("(# testbed: x64cpu\.efi [^"]*loaded at[^"]*)"', source)
    check(fmt is not None, "main.cpp prints no load line")
    if fmt is None:
        return ""
    values = iter([97792, 0x1ff90000, 0x180000000, 347, 0x1ff91310])
    return re.sub(r"%l?[ux]", lambda m: ("%x" if m.group(0).endswith("x") else "%d") % next(values), fmt.group(1))


def trace_lines(halts):
    """The BSP's marks around an entry (stretch 0) and one call with its settle wait (stretches
    2 and 3); AP 1 does 5 instructions of work in the call, then (spin) loops on two addresses
    or (halt) halts after 3 more."""
    lines = []

    def run(cpu, *pcs):
        lines.extend("Trace %d: 0x0 [00000000/%016x/0x0/0x0] f\n" % (cpu, pc) for pc in pcs)

    run(0, MARK)            # mark 0: the entry begins
    run(0, 0x2000, 0x2001)
    run(1, 0x7000, 0x7001)  # the AP's start-up
    run(0, MARK)            # mark 1: returned
    run(0, MARK)            # mark 2: the call
    run(0, 0x3000, 0x3001, 0x3002)
    run(1, 0x5000, 0x5001, 0x5002, 0x5003, 0x5004)
    run(0, MARK)            # mark 3: returned, the settle wait
    if halts:
        run(1, 0x6000, 0x6001, 0x6002)
    else:
        run(1, *([0x9000, 0x9001] * 50))
    run(0, 0x4000)
    run(0, MARK)            # mark 4: settled
    return lines


def main():
    m = costs.LOADED.search(load_line())
    check(m is not None and int(m.group(1), 16) == 0x1ff90000 and int(m.group(2), 16) == 0x180000000,
          "the load line is not recognised: %r" % load_line())

    for halts, expected in ((False, 5), (True, 8)):
        trace = costs.Trace(MARK, MARK + 1, halts=halts)
        trace.feed(trace_lines(halts))
        check(sum(trace.counts[(0, 0)].values()) == 2, "entry stretch of the BSP")
        check(sum(trace.counts[(2, 0)].values()) == 3, "call stretch of the BSP")
        check(costs.ap_work(trace, 0, 1) == 2, "the AP's start-up (halts=%s)" % halts)
        work = costs.ap_work(trace, 2, 1, settled=3)
        check(work == expected, "the AP's work in the call (halts=%s): %d, not %d" % (halts, work, expected))

    for f in failures:
        print("FAILED:", f)
    print("costs_test: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
