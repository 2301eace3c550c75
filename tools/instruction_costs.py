#!/usr/bin/env python3
"""Guest instructions of the driver's entry, StartupAllAPs and StartupThisAP, per processor.

Boots the testbed's `mp-costs` scenario under QEMU TCG with `-singlestep -d exec,nochain` and the
instruction count as guest time (`-icount shift=3,sleep=off`: waits cost the same instructions on
any host): every
executed instruction is one trace line naming its vCPU and guest PC. The trace goes through a
pipe (it is hundreds of MB) and is counted as it arrives: instructions whose PC lies in the
driver image, per phase (the scenario's TestbedCostMark calls delimit them) and per vCPU.

  tools/instruction_costs.py --testbed build/testbed.elf --smp 4 16 64 255 --sleep halt
      [--cpu max] [--no-handoff] [--fit]

Phases: entry (the BSP's driver instructions before the scenario starts: the entry, then the
timer set-up), all (one StartupAllAPs of an empty procedure, blocking, no time-out), this (one
StartupThisAP of an empty procedure on the last AP). `ap-start`: each AP's driver
instructions during the entry (its start-up), as min/mean/max over the APs and the mean of the
first and last tenth of the vCPUs, which shows growth with the position in the table.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading

SLEEP = {"halt": 1, "monitor": 2, "spin": 3}
TRACE = re.compile(rb"^Trace (\d+): 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")
PHASES = ["entry", "warm-up", "all", "this", "end"]


def mark_address(testbed):
    mapfile = os.path.join(os.path.dirname(os.path.abspath(testbed)), "testbed.map")
    for line in open(mapfile):
        fields = line.split()
        if fields and fields[-1] == "TestbedCostMark":
            return int(fields[0], 16)
    raise SystemExit("TestbedCostMark not in %s" % mapfile)


def count(args, smp):
    mark = mark_address(args.testbed)
    tmp = tempfile.mkdtemp(prefix="x64cpu-costs-")
    fifo, serial = os.path.join(tmp, "trace"), os.path.join(tmp, "serial")
    os.mkfifo(fifo)
    words = "scenario=mp-costs sleep=%d" % SLEEP[args.sleep]
    if not args.no_handoff:
        words += " earlier-phase"
    cmd = [args.qemu, "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none", "-nic", "none",
           "-machine", "pc", "-m", "512M", "-smp", str(smp), "-accel", "tcg", "-cpu", args.cpu,
           "-kernel", args.testbed, "-append", words, "-serial", "file:" + serial,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-icount", "shift=3,sleep=off", "-singlestep", "-d", "exec,nochain", "-D", fifo]
    qemu = subprocess.Popen(cmd)
    # pages[(phase, cpu)] = {pc >> 12: count}: the driver's range is known only from the serial log.
    pages = {}
    phase = 0
    with open(fifo, "rb", buffering=1 << 20) as trace:
        for line in trace:
            m = TRACE.match(line)
            if not m:
                continue
            cpu, pc = int(m.group(1)), int(m.group(2), 16)
            if cpu == 0 and pc == mark:
                phase = min(phase + 1, len(PHASES) - 1)
            key = (phase, cpu)
            d = pages.get(key)
            if d is None:
                d = pages[key] = {}
            page = pc >> 12
            d[page] = d.get(page, 0) + 1
    status = qemu.wait()
    text = open(serial, errors="replace").read()
    loaded = re.search(r"x64cpu\.efi \((\d+) bytes\) loaded at 0x([0-9a-f]+)", text)
    if status != 33 or not loaded:
        sys.stderr.write(text[-2000:])
        raise SystemExit("smp %d: QEMU exit %d" % (smp, status))
    base, size = int(loaded.group(2), 16), int(loaded.group(1))
    lo, hi = base >> 12, (base + size - 1) >> 12
    # Whole pages: the image starts on a page boundary and ends in its last page.

    def driver(phase, cpu):
        return sum(n for p, n in pages.get((phase, cpu), {}).items() if lo <= p <= hi)

    ap_start = [driver(0, c) for c in range(1, smp)]
    result = {"entry": driver(0, 0), "all": driver(2, 0), "this": driver(3, 0),
              "all-aps": sum(driver(2, c) for c in range(1, smp)) / max(smp - 1, 1)}
    if ap_start:
        tenth = max(len(ap_start) // 10, 1)
        result["ap-start"] = (min(ap_start), sum(ap_start) / len(ap_start), max(ap_start),
                              sum(ap_start[:tenth]) / tenth, sum(ap_start[-tenth:]) / tenth)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--testbed", required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--smp", type=int, nargs="+", default=[4, 16, 64])
    ap.add_argument("--sleep", choices=sorted(SLEEP), default="halt")
    ap.add_argument("--cpu", default="max")
    ap.add_argument("--no-handoff", action="store_true", help="count the processors instead of the hand-off")
    args = ap.parse_args()
    rows = []
    for smp in args.smp:
        r = count(args, smp)
        rows.append((smp, r))
        s = r.get("ap-start")
        print("smp %3d  entry %8d  StartupAllAPs %7d  StartupThisAP %6d  per-AP in StartupAllAPs %6.0f  "
              "AP start-up min/mean/max %s  first/last tenth %s" %
              (smp, r["entry"], r["all"], r["this"], r["all-aps"],
               "%d/%.0f/%d" % s[:3] if s else "-", "%.0f/%.0f" % s[3:] if s else "-"), flush=True)
    if len(rows) >= 2:
        (n0, a), (n1, b) = rows[0], rows[-1]
        for key in ("entry", "all", "this"):
            slope = (b[key] - a[key]) / (n1 - n0)
            print("%-5s %.0f + %.1f per processor (from %d and %d processors)" % (key, a[key] - slope * n0, slope, n0, n1))


if __name__ == "__main__":
    main()
