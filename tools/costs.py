#!/usr/bin/env python3
"""Instructions each processor executes in the driver's entry and in single protocol calls.

Boots the testbed's `costs` scenario under QEMU with one instruction per translation block and
every executed block logged (-singlestep -d exec,nochain), on one TCG thread under the
instruction count, so that the same image gives the same trace on any host. The testbed calls
TestbedCostMark (testbed/src/cost_marks.h) around the driver entry and around each measured call
(StartupAllAPs and StartupThisAP with an empty procedure, SetMemoryAttributes of one page); the
BSP's marks cut the trace into stretches. Each of the BSP's instructions in a stretch is the
driver's when its address lies in the loaded image (looked up in build/x64cpu.debug, inlined
functions by their own names), else the firmware's (the testbed's services, testbed.elf). An AP's
count in a call's stretch is the instructions it executes outside its idle loop from the call
until the BSP has waited for it to settle; in the entry, from its start-up code to its idle loop
(in halt mode there is no idle loop: an AP halts for good, and its next wake-up is an INIT).

Prints the table, writes build/costs.json and build/costs.svg. The wall-clock column comes
from one more boot per configuration on the host's clock, without the trace: it is the only
figure here that depends on the host.

With --series, the same scenario is also booted with the earlier phase's hand-off (testbed word
`earlier-phase`) at each processor count and sleep mode named, and the per-processor figures
go under the `series` key of build/costs.json and into the SVG as lines against processors.
No wall-clock boots for the series.

  tools/costs.py --build build [--series 4 16 64 255 [--series-sleep halt monitor spin]]
"""
import argparse
import bisect
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "testbed", "qemu_run.py")

# (key prefix, configuration, what it is). tcg-max has 1 GiB pages, the Skylake-Client model of
# tcg-intel has none; -expect answers the expected-processor count (4), else the count waits
# its whole window.
BOOTS = [
    ("entry", "tcg-max-smp4-expect", "tcg-max -smp 4, expected count 4"),
    ("entry.nocount", "tcg-max-smp4", "tcg-max -smp 4, no expected count"),
    ("entry.nolarge", "tcg-intel-smp4-expect", "Skylake-Client (no 1 GiB pages) -smp 4, expected count 4"),
    ("entry.nolarge.nocount", "tcg-intel-smp4", "Skylake-Client -smp 4, no expected count"),
]
CALL_STRETCHES = ["startup_all", "startup_this", "set_cache", "set_access"]

# The entry's phases: each begins where the BSP first executes one of the addresses named (an
# image function, or a testbed service: "tb:" prefix) after the previous phase began. They
# follow the start-up sequence (driver/core/startup_sequence.cpp).
PHASES = [
    ("pool+fpu", []),
    ("gdt", ["LoadBootGdt"]),
    ("idt+vectors", ["GrowIdtTo256"]),
    ("cpu protocol", ["tb:InstallMultipleProtocolInterfacesService"]),
    ("gcd refresh", ["SyncGcdFromMtrrs", "SyncGcdFromPageTables"]),
    ("apic window", ["ClaimLocalApicWindow"]),
    ("idle event", ["tb:CreateEventExService"]),
    ("mp start-up", ["InitializeMpControl"]),
    ("self-test report", ["ReportFailedProcessors"]),
    ("mp protocol+return", ["tb:InstallMultipleProtocolInterfacesService"]),
]

LOADED = re.compile(r"x64cpu\.efi \((?:file )?\d+ bytes\) loaded at 0x([0-9a-f]+) \(link base 0x([0-9a-f]+)")
MARKS_LINE = re.compile(r"# cost-marks: (.*)")
TIME_LINE = re.compile(r"# cost-time: (\S+) (\d+) ns")
ENTRY_TIME = re.compile(r"CpuDriverEntry returned 0x[0-9a-f]+ \(\w+\) after (\d+) us")
IDLE_TAIL = 1000  # an AP's last instructions of a settled stretch: its idle loop


def symbols_of(path, demangle):
    """Sorted (address, size, name) of the functions in an object's symbol table."""
    cmd = ["llvm-nm", "-S", "--defined-only", path]
    if demangle:
        cmd.insert(1, "-C")
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwW":
            table.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    table.sort()
    return table


def plain_name(name):
    name = name.replace("`anonymous namespace'::", "").replace("(anonymous namespace)::", "")
    depth, out = 0, []
    for ch in name:  # drop the parameter list
        if ch == "(":
            if depth == 0 and out:
                break
            depth += 1
        out.append(ch)
    return "".join(out).replace("tb::", "")


class Trace:
    """Counts of one boot's trace: the BSP's addresses per stretch, in order for the entry, and
    every AP's per stretch with the tail of its last instructions."""

    def __init__(self, mark, mark_end, halts=False):
        self.mark, self.mark_end, self.halts = mark, mark_end, halts
        self.stretch = -1       # index of the BSP's last mark; odd-even pairs are stretches
        self.counts = collections.defaultdict(collections.Counter)  # (mark index, cpu) -> pc counts
        self.tails = collections.defaultdict(lambda: collections.deque(maxlen=IDLE_TAIL))
        self.entry_sequence = []  # the BSP's addresses from the first mark to the second
        self.last = None

    def feed(self, stream):
        counts, tails, mark, mark_end = self.counts, self.tails, self.mark, self.mark_end
        for line in stream:
            if line.startswith("Trace "):
                colon = line.index(":", 6)
                cpu = int(line[6:colon])
                pc = int(line.split("/", 2)[1], 16)
                if cpu == 0 and mark <= pc < mark_end:
                    if pc == mark:
                        self.stretch += 1
                    self.last = None
                    continue
                key = (self.stretch, cpu)
                counts[key][pc] += 1
                tails[key].append(pc)
                if cpu == 0 and self.stretch == 0:
                    self.entry_sequence.append(pc)
                self.last = (key, pc)
            elif line.startswith("Stopped execution") and self.last is not None:
                # The block logged last did not run after all (the count ran out): it runs again.
                key, pc = self.last
                counts[key][pc] -= 1
                if tails[key] and tails[key][-1] == pc:
                    tails[key].pop()
                if key == (0, 0) and self.entry_sequence and self.entry_sequence[-1] == pc:
                    self.entry_sequence.pop()
                self.last = None


class Symbolizer:
    def __init__(self, build, base, link_base):
        self.base, self.link = base, link_base
        self.debug = os.path.join(build, "x64cpu.debug")
        self.image_syms = symbols_of(self.debug, False)
        self.size = max(a + s for a, s, _ in self.image_syms) - link_base
        self.testbed = symbols_of(os.path.join(build, "testbed.elf"), True)
        self.testbed_starts = [a for a, _, _ in self.testbed]
        self.cache = {}

    def in_image(self, pc):
        return self.base <= pc < self.base + max(self.size, 0x10000)

    def image_address(self, name):
        for a, _, n in self.image_syms:
            if n == name or re.match(r"\?%s@@" % re.escape(name), n):
                return a - self.link + self.base
        return None

    def testbed_address(self, name):
        for a, _, n in self.testbed:
            if plain_name(n) == name:
                return a
        return None

    def resolve(self, pcs):
        """Innermost function names of image addresses (inlined ones by their own name)."""
        todo = sorted(pc for pc in set(pcs) if pc not in self.cache and self.in_image(pc))
        if todo:
            text = "\n".join("0x%x" % (pc - self.base + self.link) for pc in todo) + "\n"
            out = subprocess.run(["llvm-symbolizer", "--obj=" + self.debug, "--inlining", "--output-style=JSON"],
                                 input=text, stdout=subprocess.PIPE, text=True, check=True).stdout
            for pc, line in zip(todo, out.splitlines()):
                frames = json.loads(line).get("Symbol", [])
                name = frames[0]["FunctionName"] if frames and frames[0].get("FunctionName") else "?"
                self.cache[pc] = plain_name(name)

    def name(self, pc):
        if self.in_image(pc):
            return self.cache.get(pc, "?")
        i = bisect.bisect_right(self.testbed_starts, pc) - 1
        if i >= 0:
            a, s, n = self.testbed[i]
            if pc < a + max(s, 1):
                return "firmware:" + plain_name(n)
        return "firmware:low memory" if pc < 0x100000 else "firmware:other"


def boot(args, config, trace_it, append=None, timeout=None):
    """One boot of the costs scenario: (exit status, serial text, Trace or None)."""
    name = config + ("-handoff" if append else "")
    log = os.path.join(args.logs, "costs.%s.%s.log" % (name, "trace" if trace_it else "clock"))
    cmd = [sys.executable, RUNNER, "--qemu", args.qemu, "--testbed", os.path.join(args.build, "testbed.elf"),
           "--scenario", "costs", "--config", config, "--timeout", str(timeout or args.timeout), "--log", log,
           "--require", "core", "--require", "mp"]
    if append:
        cmd += ["--append", append]
    if not trace_it:
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return proc.returncode, open(log).read() if os.path.exists(log) else proc.stdout, None
    tb_syms = symbols_of(os.path.join(args.build, "testbed.elf"), True)
    mark = [(a, s) for a, s, n in tb_syms if n == "TestbedCostMark"]
    if not mark:
        raise SystemExit("testbed.elf has no TestbedCostMark: rebuild the testbed")
    trace = Trace(mark[0][0], mark[0][0] + max(mark[0][1], 1), halts=config.endswith("-halt"))
    with tempfile.TemporaryDirectory(prefix="x64cpu-costs-") as tmp:
        fifo = os.path.join(tmp, "trace")
        os.mkfifo(fifo)
        cmd += ["--icount", "--exec-trace", fifo]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = []
        reader = threading.Thread(target=lambda: output.append(proc.stdout.read()))
        reader.start()
        with open(fifo, "r", buffering=1 << 20) as stream:
            trace.feed(stream)
        proc.wait()
        reader.join()
    text = open(log).read() if os.path.exists(log) else "".join(output)
    return proc.returncode, text, trace


def boot_symbols(args, what, text):
    """(Symbolizer of the loaded image, the stretch names) from a boot's serial text."""
    m = LOADED.search(text)
    marks = MARKS_LINE.search(text)
    if m is None or marks is None:
        raise SystemExit("%s: the boot printed no load address or no cost marks" % what)
    return Symbolizer(args.build, int(m.group(1), 16), int(m.group(2), 16)), marks.group(1).split()


def analyse(args, prefix, text, trace):
    sym, names = boot_symbols(args, prefix, text)
    result = {}
    every_pc = set()
    for counter in trace.counts.values():
        every_pc.update(counter)
    sym.resolve(every_pc)

    # The entry: stretch 0 (marks 0 and 1).
    bsp = trace.counts[(0, 0)]
    driver = sum(c for pc, c in bsp.items() if sym.in_image(pc))
    total = sum(bsp.values())
    result[prefix + ".bsp.driver"] = driver
    result[prefix + ".bsp.total"] = total
    result[prefix + ".bsp.firmware"] = total - driver
    starts = []
    for phase, where in PHASES:
        addresses = set()
        for w in where:
            a = sym.testbed_address(w[3:]) if w.startswith("tb:") else sym.image_address(w)
            if a is not None:
                addresses.add(a)
        starts.append((phase, addresses))
    phases = collections.OrderedDict((p, [0, 0]) for p, _ in PHASES)
    phase_pcs = collections.OrderedDict((p, collections.Counter()) for p, _ in PHASES)
    current = 0
    for pc in trace.entry_sequence:
        if current + 1 < len(starts) and pc in starts[current + 1][1]:
            current += 1
        phases[starts[current][0]][0 if sym.in_image(pc) else 1] += 1
        phase_pcs[starts[current][0]][pc] += 1
    result[prefix + ".phases"] = {p: {"driver": d, "firmware": f} for p, (d, f) in phases.items()}
    result[prefix + ".phase_functions"] = {p: top_functions(sym, c, args.functions) for p, c in phase_pcs.items()}
    result[prefix + ".functions"] = top_functions(sym, bsp, args.functions)
    aps = sorted({cpu for (s, cpu) in trace.counts if cpu != 0})
    ap_entry = [ap_work(trace, 0, cpu) for cpu in aps]
    result[prefix + ".ap"] = max(ap_entry) if ap_entry else 0

    if prefix != "entry":
        return result
    # The calls: stretch k spans marks 2+3k (call) .. 3+3k (returned) .. 4+3k (settled).
    for k, name in enumerate(names[1:]):
        begin = 2 + 3 * k
        counter = trace.counts[(begin, 0)]
        result[name + ".bsp"] = sum(counter.values())
        result[name + ".bsp.driver"] = sum(c for pc, c in counter.items() if sym.in_image(pc))
        result[name + ".functions"] = top_functions(sym, counter, args.functions)
        per_ap = {}
        for cpu in aps:
            per_ap[str(cpu)] = ap_work(trace, begin, cpu, settled=begin + 1)
        busy = [v for v in per_ap.values() if v]
        result[name + ".ap"] = max(busy) if busy else 0
        result[name + ".aps"] = per_ap
        ap_counter = collections.Counter()
        for cpu in aps:
            ap_counter.update(ap_counts(trace, begin, cpu, settled=begin + 1))
        result[name + ".ap.functions"] = top_functions(sym, ap_counter, args.functions)
    return result


def idle_set(trace, stretch, cpu):
    # The first call's settled stretch (marks 3..4): every AP ends it in its idle loop. In halt
    # mode there is none: an AP halts for good, and the next wake-up is an INIT.
    if trace.halts:
        return set()
    return set(trace.tails[(3, cpu)])


def ap_counts(trace, begin, cpu, settled=None):
    """The AP's instruction counts outside its idle loop from mark `begin` to the BSP's settle
    mark (the idle loop: the addresses of its last instructions before the settle mark)."""
    last = settled if settled is not None else begin
    idle = idle_set(trace, last, cpu)
    total = collections.Counter()
    for s in range(begin, last + 1):
        for pc, c in trace.counts[(s, cpu)].items():
            if pc not in idle and c > 0:
                total[pc] += c
    return total


def ap_work(trace, begin, cpu, settled=None):
    return sum(ap_counts(trace, begin, cpu, settled).values())


def top_functions(sym, counter, limit):
    per = collections.Counter()
    for pc, c in counter.items():
        if c > 0:
            per[sym.name(pc)] += c
    return dict(per.most_common(limit))


# The processor-count series: the costs scenario with the earlier phase's hand-off, per sleep mode.
SERIES_SLEEP_MODES = ["halt", "monitor", "spin"]
SERIES_FIGURES = [  # (key, what) of each point; ".ap" figures are {min, max} over the APs
    ("entry.bsp.driver", "entry, BSP in the driver"),
    ("startup_all.bsp.driver", "StartupAllAPs, BSP in the driver"),
    ("startup_all.ap.driver", "StartupAllAPs, each AP in the driver"),
    ("startup_this.bsp.driver", "StartupThisAP, BSP in the driver"),
    ("ap_start.driver", "each AP's start-up in the driver"),
]


def series_config(smp, sleep):
    return "tcg-max-smp%d-%s" % (smp, sleep)


def analyse_series(args, what, text, trace):
    """The per-processor figures of one series boot. Driver figures count the instructions at
    addresses in the loaded image only (as the BSP's .bsp.driver keys), `.total` every one."""
    sym, names = boot_symbols(args, what, text)
    aps = sorted({cpu for (_, cpu) in trace.counts if cpu != 0})

    def driver(counter):
        return sum(c for pc, c in counter.items() if c > 0 and sym.in_image(pc))

    def spread(values):
        return {"min": min(values), "max": max(values)} if values else {"min": 0, "max": 0}

    point = {"entry.bsp.driver": driver(trace.counts[(0, 0)]),
             "entry.bsp.total": sum(trace.counts[(0, 0)].values()),
             "ap_start.driver": spread([driver(ap_counts(trace, 0, cpu)) for cpu in aps]),
             "ap_start.total": spread([sum(ap_counts(trace, 0, cpu).values()) for cpu in aps])}
    for k, name in enumerate(names[1:3]):  # startup_all, startup_this
        begin = 2 + 3 * k
        bsp = trace.counts[(begin, 0)]
        point[name + ".bsp.driver"] = driver(bsp)
        point[name + ".bsp.total"] = sum(bsp.values())
        work = {cpu: ap_counts(trace, begin, cpu, settled=begin + 1) for cpu in aps}
        busy = [cpu for cpu in aps if work[cpu]]
        point[name + ".ap.driver"] = spread([driver(work[cpu]) for cpu in busy])
        point[name + ".ap.total"] = spread([sum(work[cpu].values()) for cpu in busy])
    return point


def run_series(args):
    """{sleep mode: {processor count: figures}}, boots of the same mode in parallel."""
    series = {}
    jobs = [(sleep, smp) for sleep in args.series_sleep for smp in args.series]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        # A boot of n processors takes about n times as long as one of one.
        booted = {job: pool.submit(boot, args, series_config(job[1], job[0]), True, "earlier-phase",
                                   args.timeout * max(1, job[1] // 8)) for job in jobs}
        for sleep, smp in jobs:
            rc, text, trace = booted[(sleep, smp)].result()
            if rc != 0:
                raise SystemExit("series %s -smp %d: the traced boot failed (%d); log in %s" % (sleep, smp, rc, args.logs))
            series.setdefault(sleep, {})[str(smp)] = analyse_series(args, "series %s -smp %d" % (sleep, smp), text, trace)
            booted[(sleep, smp)] = None  # the trace's counts are large at 255 processors
    return series


def print_series(series):
    print("processor-count series (earlier phase's hand-off, tcg-max; driver instructions; AP figures min-max):")
    for sleep, points in series.items():
        counts = sorted(points, key=int)
        print("  %s: %s" % (sleep, "  ".join("%6s" % ("-smp " + c) for c in counts)))
        for key, what in SERIES_FIGURES:
            cells = []
            for c in counts:
                v = points[c][key]
                cells.append("%d-%d" % (v["min"], v["max"]) if isinstance(v, dict) else "%d" % v)
            line = "    %-40s %s" % (what, "  ".join("%13s" % cell for cell in cells))
            if len(counts) >= 2 and not isinstance(points[counts[0]][key], dict):
                n0, n1 = int(counts[0]), int(counts[-1])
                v0, v1 = points[counts[0]][key], points[counts[-1]][key]
                slope = (v1 - v0) / (n1 - n0)
                line += "   = %.0f + %.1f per processor" % (v0 - slope * n0, slope)
            print(line)


def clock_figures(text):
    times = {name: int(ns) for name, ns in TIME_LINE.findall(text)}
    m = ENTRY_TIME.search(text)
    if m:
        times["entry"] = int(m.group(1)) * 1000
    return times


def write_svg(path, results):
    """The entry's phases as stacked bars (driver below, firmware above), a bar per boot with the
    expected count (without it the counting waits its whole window, which the table shows)."""
    groups = [(prefix, results.get(prefix + ".phases")) for prefix, _, _ in BOOTS
              if results.get(prefix + ".phases") and "nocount" not in prefix]
    names = [p for p, _ in PHASES]
    peak = max((d["driver"] + d["firmware"] for _, ph in groups for d in ph.values()), default=1) or 1
    bar, gap, group_gap, height, left, top = 14, 3, 40, 260, 70, 40
    width = left + len(names) * (len(groups) * (bar + gap) + group_gap) + 200
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">'
           % (width, height + top + 120),
           '<text x="%d" y="20" font-size="14">Driver entry on the BSP: instructions per phase (driver dark, '
           'firmware light)</text>' % left]
    colors = [("#1f4e8c", "#9cc0ea"), ("#8c3b1f", "#eab49c"), ("#2f7a2f", "#a8dca8"), ("#6a2f7a", "#d3a8dc")]
    for i in range(0, 5):
        value = peak * i / 4
        y = top + height - height * i / 4
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, width - 200, y, y))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (left - 4, y + 4, value))
    x = left + 10
    for name in names:
        x0 = x
        for g, (prefix, ph) in enumerate(groups):
            d, f = ph[name]["driver"], ph[name]["firmware"]
            hd, hf = height * d / peak, height * f / peak
            y = top + height
            dark, light = colors[g % len(colors)]
            out.append('<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="%s"><title>%s %s: driver %d</title></rect>'
                       % (x, y - hd, bar, hd, dark, prefix, name, d))
            out.append('<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="%s"><title>%s %s: firmware %d</title></rect>'
                       % (x, y - hd - hf, bar, hf, light, prefix, name, f))
            x += bar + gap
        out.append('<text transform="translate(%d,%d) rotate(40)">%s</text>' % ((x0 + x) / 2 - 10, top + height + 12, name))
        x += group_gap
    for g, (prefix, _) in enumerate(groups):
        y = top + 10 + g * 18
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (width - 190, y, colors[g % len(colors)][0]))
        out.append('<text x="%d" y="%d">%s</text>' % (width - 172, y + 10, prefix))
    series = results.get("series")
    height_total = height + top + 120
    if series:
        panel, extra = series_lines(series, left, height_total + 30, width - 200 - left)
        out.extend(panel)
        height_total += 30 + extra
    out[0] = out[0].replace('height="%d"' % (height + top + 120), 'height="%d"' % height_total)
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def series_lines(series, left, top, width):
    """Instructions against processors, one line per figure and sleep mode (the AP figures at
    their most), on a logarithmic axis: the entry and the calls differ by two orders."""
    import math
    height = 260
    colors = ["#1f4e8c", "#8c3b1f", "#2f7a2f", "#6a2f7a", "#b08a00"]
    dashes = {"halt": "", "monitor": "6,3", "spin": "2,3"}
    points = {}
    for sleep, by_count in series.items():
        for key, _ in SERIES_FIGURES:
            line = []
            for c in sorted(by_count, key=int):
                v = by_count[c][key]
                line.append((int(c), v["max"] if isinstance(v, dict) else v))
            points[(key, sleep)] = line
    values = [v for line in points.values() for _, v in line if v > 0] or [1]
    lo, hi = math.floor(math.log10(min(values))), math.ceil(math.log10(max(values)))
    hi = max(hi, lo + 1)
    most = max(n for line in points.values() for n, _ in line) or 1

    def xy(n, v):
        y = top + height - height * (math.log10(max(v, 1)) - lo) / (hi - lo)
        return left + width * n / most, y

    out = ['<text x="%d" y="%d" font-size="14">Instructions against processors (earlier phase\'s hand-off, '
           'driver share; AP figures at their most; halt solid, monitor dashed, spin dotted)</text>' % (left, top - 10)]
    for e in range(lo, hi + 1):
        _, y = xy(0, 10 ** e)
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, left + width, y, y))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (left - 4, y + 4, 10 ** e))
    for n in sorted({n for line in points.values() for n, _ in line}):
        x, _ = xy(n, 1)
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (x, top + height + 14, n))
    out.append('<text x="%d" y="%d">processors</text>' % (left + width / 2, top + height + 30))
    for (key, sleep), line in points.items():
        color = colors[[k for k, _ in SERIES_FIGURES].index(key) % len(colors)]
        path = " ".join("%.1f,%.1f" % xy(n, v) for n, v in line)
        out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2" stroke-dasharray="%s">'
                   '<title>%s, %s</title></polyline>' % (path, color, dashes.get(sleep, ""), key, sleep))
        for n, v in line:
            x, y = xy(n, v)
            out.append('<circle cx="%.1f" cy="%.1f" r="2.5" fill="%s"><title>%s, %s, %d processors: %d</title></circle>'
                       % (x, y, color, key, sleep, n, v))
    for i, (key, what) in enumerate(SERIES_FIGURES):
        y = top + 10 + i * 18
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (left + width + 10, y, colors[i % len(colors)]))
        out.append('<text x="%d" y="%d">%s</text>' % (left + width + 28, y + 10, what))
    return out, height + 40


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--functions", type=int, default=12, help="functions listed per stretch")
    ap.add_argument("--no-clock", action="store_true", help="skip the wall-clock boots")
    ap.add_argument("--logs", default=None)
    ap.add_argument("--series", type=int, nargs="*", default=[], metavar="N",
                    help="processor counts of the series with the hand-off (e.g. 4 16 64 255); none by default")
    ap.add_argument("--series-sleep", nargs="+", default=SERIES_SLEEP_MODES, choices=SERIES_SLEEP_MODES,
                    help="sleep modes of the series (default: all three)")
    args = ap.parse_args()
    if any(n < 2 or n > 255 for n in args.series):
        ap.error("--series takes processor counts from 2 to 255")
    args.logs = args.logs or os.path.join(args.build, "testbed-logs")
    os.makedirs(args.logs, exist_ok=True)

    results, clock = {}, {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        traced = {prefix: pool.submit(boot, args, config, True) for prefix, config, _ in BOOTS}
        for prefix, config, _ in BOOTS:
            rc, text, trace = traced[prefix].result()
            if rc != 0:
                raise SystemExit("%s (%s): the traced boot failed (%d); log in %s" % (prefix, config, rc, args.logs))
            results.update(analyse(args, prefix, text, trace))
    if not args.no_clock:
        for prefix, config, _ in BOOTS:  # one at a time: the host's clock
            rc, text, _ = boot(args, config, False)
            clock[prefix] = clock_figures(text) if rc == 0 else {}
    results["wall_clock_ns"] = clock

    def row(label, count, ns):
        shown = "%.1f us" % (ns / 1000) if ns is not None else "-"
        print("  %-44s %10d   %s" % (label, count, shown))

    print("instructions (QEMU instruction trace, deterministic)      wall clock (host, not deterministic)")
    for prefix, config, what in BOOTS:
        c = clock.get(prefix, {})
        print("%s: %s (%s)" % (prefix, what, config))
        row("BSP in the driver", results[prefix + ".bsp.driver"], None)
        row("BSP in the firmware's services", results[prefix + ".bsp.firmware"], None)
        row("BSP total", results[prefix + ".bsp.total"], c.get("entry"))
        row("each AP, start-up code to idle loop (most)", results[prefix + ".ap"], None)
        print("    phases (driver + firmware): " + " | ".join(
            "%s %d+%d" % (p, v["driver"], v["firmware"]) for p, v in results[prefix + ".phases"].items()))
    c = clock.get("entry", {})
    print("calls (tcg-max -smp 4, after %s):" % "warm-up calls")
    for name in CALL_STRETCHES:
        if name + ".bsp" in results:
            row(name + " BSP", results[name + ".bsp"], c.get(name))
            row(name + " per AP (most)", results[name + ".ap"], None)
    if args.functions:
        print("functions of the entry (BSP) and of StartupAllAPs (BSP, then the APs together):")
        for key in ("entry.functions", "startup_all.functions", "startup_all.ap.functions", "startup_this.functions"):
            print("  %s: %s" % (key, ", ".join("%s %d" % kv for kv in results.get(key, {}).items())))
    if args.series:
        results["series"] = run_series(args)
        print_series(results["series"])
    with open(os.path.join(args.build, "costs.json"), "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
        f.write("\n")
    write_svg(os.path.join(args.build, "costs.svg"), results)
    print("wrote %s and %s" % (os.path.join(args.build, "costs.json"), os.path.join(args.build, "costs.svg")))


if __name__ == "__main__":
    main()
