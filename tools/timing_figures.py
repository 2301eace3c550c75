#!/usr/bin/env python3
"""Boots one scenario N times per configuration and collects the TSC figures it prints.

The `timer` scenario prints one "# tsc-error:" line (the driver's frequency against the
testbed's one-second reference), `mp-timing` one "# startup:" line (entry, calibration and
counting window). This script runs testbed/qemu_run.py in a loop (one boot at a time unless
--jobs says otherwise), keeps every boot's log under --logs, and prints per configuration the
median and worst calibration time, the error range and the bounds, or the start-up medians,
with the host's load average at the start and end of the run.

  tools/timing_figures.py --build build --scenario timer --boots 30 tcg-max-smp4 tcg-amd-smp4
  tools/timing_figures.py --build build --scenario mp-timing --icount --boots 30 tcg-max-smp4-expect
  tools/timing_figures.py --build build --scenario mp-timing --translations --boots 3 tcg-max-smp4-expect
"""
import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys

ERROR_LINE = re.compile(r"# tsc-error: ([+-]\d+) ppm, bound (\d+) ppm \((\w+)\), source ([^,]+), calibration (\d+) us")
STARTUP_LINE = re.compile(r"# startup: entry (\d+) us, calibration (\d+) us, source ([^,]+), bound (\d+) ppm, "
                          r"counting (\d+) us")
PHASE_LINE = re.compile(r"# phase us: (.*)")
# Under the instruction count the times from the first INIT on are clock jumps, not work: the
# testbed says so on its lines, and the summary keeps the mark (make costs counts instructions).
CLOCK_JUMP = "clock jumps"
LOADED_LINE = re.compile(r"x64cpu\.efi \(\d+ bytes\) loaded at 0x([0-9a-f]+)")
TRANSLATION_LINE = re.compile(r"translate_block tb:0x[0-9a-f]+, pc:0x([0-9a-f]+)")
# Everything the image's sections can cover, from its load address.
IMAGE_SPAN = 0x100000


def translated_blocks(text, trace):
    """Blocks of guest code QEMU translated: of the driver image, and of other code (the
    firmware's services, the start-up code in low memory) from the image's first block to its
    last. None when the boot printed no load address or left no trace."""
    m = LOADED_LINE.search(text)
    if m is None or not os.path.exists(trace):
        return None
    base = int(m.group(1), 16)
    pcs = [int(t.group(1), 16) for t in TRANSLATION_LINE.finditer(open(trace).read())]
    inside = [i for i, pc in enumerate(pcs) if base <= pc < base + IMAGE_SPAN]
    if not inside:
        return None
    window = pcs[inside[0]:inside[-1] + 1]
    driver = sum(1 for pc in window if base <= pc < base + IMAGE_SPAN)
    return driver, len(window) - driver


def boot(args, config, index):
    here = os.path.dirname(os.path.abspath(__file__))
    runner = os.path.join(here, "..", "testbed", "qemu_run.py")
    log = os.path.join(args.logs, f"{args.scenario}.{config}.{index}.log")
    cmd = [sys.executable, runner, "--qemu", args.qemu, "--testbed", os.path.join(args.build, "testbed.elf"),
           "--scenario", args.scenario, "--config", config, "--timeout", str(args.timeout), "--log", log]
    for part in ("core", "mp", "vector-stubs", "gcd-refresh", "mtrr", "parking"):
        cmd += ["--require", part]
    if args.icount:
        cmd.append("--icount")
    if args.single_thread:
        cmd.append("--tcg-single-thread")
    trace = log + ".tb"
    if args.translations:
        cmd += ["--trace-translations", trace]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    text = open(log).read() if os.path.exists(log) else done.stdout
    blocks = translated_blocks(text, trace) if args.translations else None
    return done.returncode, text, blocks


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--qemu", default="/usr/bin/qemu-system-x86_64")
    ap.add_argument("--scenario", default="timer")
    ap.add_argument("--boots", type=int, default=30)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=90)
    ap.add_argument("--icount", action="store_true", help="guest time from the instruction count (one host thread)")
    ap.add_argument("--single-thread", action="store_true", help="TCG on one host thread without the count")
    ap.add_argument("--translations", action="store_true",
                    help="count the blocks of guest code QEMU translates (under TCG the start-up's cost is mostly "
                         "their first translation: a deterministic measure where times are not)")
    ap.add_argument("--logs", default="/tmp/timing-figures")
    ap.add_argument("configs", nargs="+")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    print(f"host load at start: {os.getloadavg()[0]:.1f}", flush=True)
    for config in args.configs:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda i: boot(args, config, i), range(args.boots)))
        failed = sum(1 for rc, _, _ in results if rc != 0)
        blocks = [b for _, _, b in results if b is not None]
        calib, errors, bounds, outside, sources, entries, counting = [], [], [], 0, set(), [], []
        jumped = any(m.group(0).endswith(CLOCK_JUMP) for _, text, _ in results
                     for m in re.finditer(r"# startup: .*", text))
        phases = {}
        for rc, text, _ in results:
            for m in PHASE_LINE.finditer(text):
                for part in m.group(1).split(" | "):
                    name, _, value = part.rpartition(" ")
                    if value.isdigit():
                        phases.setdefault(name, []).append(int(value))
            for m in ERROR_LINE.finditer(text):
                errors.append(int(m.group(1)))
                bounds.append(int(m.group(2)))
                outside += m.group(3) != "within"
                sources.add(m.group(4))
                calib.append(int(m.group(5)))
            for m in STARTUP_LINE.finditer(text):
                entries.append(int(m.group(1)))
                calib.append(int(m.group(2)))
                sources.add(m.group(3))
                bounds.append(int(m.group(4)))
                counting.append(int(m.group(5)))
        line = f"{config} {args.scenario}: {len(results)} boots, {failed} failed; sources {sorted(sources)}"
        if calib:
            line += (f"; calibration us median {median(calib):.0f} worst {max(calib)} best {min(calib)}"
                     f"; bound ppm median {median(bounds):.0f} worst {max(bounds)}")
        if errors:
            line += f"; error ppm {min(errors)}..{max(errors)} (|median| {median([abs(e) for e in errors]):.0f})"
            line += f", outside own bound {outside}, beyond 500 ppm {sum(1 for e in errors if abs(e) > 500)}"
        if entries:
            mark = " [clock jump: not work]" if jumped else ""
            line += (f"; entry us{mark} median {median(entries):.0f} worst {max(entries)} best {min(entries)}"
                     f"; counting us{mark} median {median(counting):.0f}")
        print(line, f"(load {os.getloadavg()[0]:.1f})", flush=True)
        if blocks:
            print(f"  translated blocks: driver image median {median([d for d, _ in blocks]):.0f}, other code between "
                  f"its first and last median {median([o for _, o in blocks]):.0f} ({len(blocks)} boots)", flush=True)
        if phases:
            print("  phase medians us: " + " | ".join(f"{n} {median(v):.0f}" for n, v in phases.items()), flush=True)
            if any("[clock jump]" in n for n in phases):
                print("  (phases marked [clock jump] hold or follow the first INIT: under the instruction count their "
                      "time is the emulator's jump, not work; tools/costs.py counts their instructions)", flush=True)
    print(f"host load at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
