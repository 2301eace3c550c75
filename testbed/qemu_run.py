#!/usr/bin/env python3
"""Boots the testbed under QEMU for one scenario and one configuration, and judges the run.

A run passes when the serial output has no "not ok" line, ends with "N passed, 0 failed"
(N matching the "ok" lines) after one TAP plan line "1..K" (K the ok and not ok lines, so the
log is a TAP stream), and QEMU leaves through isa-debug-exit with the testbed's pass
status. A time-out, a missing closing line or any other exit status is a failure. A KVM
configuration on a machine where /dev/kvm does not open is skipped (exit status 77).

With --linux DIR the testbed also gets DIR/vmlinuz and DIR/initramfs.cpio through fw_cfg (the
linux-* scenarios boot them after their checks); when DIR holds no kernel the run is skipped
with the reason DIR/unavailable gives. With --expect-failure REGEX (repeatable) the run must
fail, and for each REGEX a line of its serial output or of the runner's verdict must match:
it proves that a check can fail.

Configuration names: tcg-max, tcg-intel, tcg-amd, tcg-la57 (five-level paging), kvm, each
optionally followed by -smpN (and a topology such as -2s3c1t: sockets, cores per socket,
threads per core), then by a sleep mode (-halt, -monitor, -spin: the answer to platform
setting token 0x4EA) and by -expect (the expected-processor-count setting answers fw_cfg's
processor count);
"auto" is kvm when it works, else tcg-max. An explicit kvm run that stops on an instruction
this host's KVM cannot emulate is skipped; an auto run then boots again under tcg-max.
"""
import argparse
import atexit
import ctypes
import errno
import fcntl
import os
import re
import signal
import subprocess
import sys
import time

SKIP = 77
EXIT_PASSED = (0x10 << 1) | 1  # isa-debug-exit status of the testbed's pass code
EXIT_FAILED = (0x11 << 1) | 1
EXIT_FAULT = (0x12 << 1) | 1

CPU_CONFIGS = {
    "tcg-max": ["-accel", "tcg", "-cpu", "max"],
    "tcg-intel": ["-accel", "tcg", "-cpu",
                  "Skylake-Client,-pcid,-x2apic,-tsc-deadline,-hle,-invpcid,-rtm,-rdseed,"
                  "-3dnowprefetch,-xsavec"],
    "tcg-amd": ["-accel", "tcg", "-cpu", "EPYC"],
    "kvm": ["-accel", "kvm", "-cpu", "host"],
    "tcg-la57": ["-accel", "tcg", "-cpu", "max,la57=on"],
}

# Command-line words a configuration adds: tcg-la57 makes the testbed enter long mode with
# five-level paging (boot/entry.S) before it starts the driver.
CONFIG_APPEND = {
    "tcg-la57": "la57",
}

# The driver parts the testbed's require= word knows (scenario.h, DRIVER_PART).
DRIVER_PARTS = ["core", "vector-stubs", "gcd-refresh", "mp", "mtrr", "parking"]

KVM_GET_API_VERSION = 0xAE00

PR_SET_PDEATHSIG = 1
PR_SET_THP_DISABLE = 41

# Every emulator this runner starts, by process-group ID: each runs in a group of its own, and
# whatever ends the runner (CTest's time-out and its SIGTERM, Ctrl-C, an exception) kills them.
# A SIGKILL of the runner cannot be caught: there the kernel's parent-death signal, set in the
# child before it executes the emulator, ends it.
_EMULATOR_GROUPS = set()


def _kill_emulators():
    for pgid in list(_EMULATOR_GROUPS):
        try:
            os.killpg(pgid, signal.SIGKILL)
        except OSError:
            pass
        _EMULATOR_GROUPS.discard(pgid)


def _die_on_signal(signum, frame):
    _kill_emulators()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_kill_emulators)
for _signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
    signal.signal(_signum, _die_on_signal)


def _emulator_child_setup():
    """Runs in the forked child before exec: SIGKILL when the runner dies, whatever kills it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    # No transparent huge pages for the emulator: it asks for them on guest memory and its code
    # buffer, and where the host's memory is fragmented the first touch of each 2 MiB then
    # waits for the kernel to compact memory, 8-10 ms that the guest sees as a stalled
    # processor (in a third to half of the boots on this machine). Small pages cost the
    # emulator nothing measurable here.
    libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)
    # The runner may have died between the fork and the prctl: then the child's parent is
    # already someone else and the signal would never come.
    if os.getppid() != _RUNNER_PID:
        os._exit(1)


_RUNNER_PID = os.getpid()


def start_emulator(cmd, **kwargs):
    """Popen of an emulator in a process group of its own that cannot outlive this runner."""
    proc = subprocess.Popen(cmd, start_new_session=True, preexec_fn=_emulator_child_setup, **kwargs)
    _EMULATOR_GROUPS.add(proc.pid)
    return proc


def end_emulator(proc):
    """Waits for the emulator and kills what is left of its process group."""
    status = proc.wait()
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    _EMULATOR_GROUPS.discard(proc.pid)
    return status


def kvm_problem():
    """None when KVM can be used, else the reason it cannot."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return "/dev/kvm does not open: %s" % os.strerror(e.errno)
    try:
        version = fcntl.ioctl(fd, KVM_GET_API_VERSION)
        if version != 12:
            return "KVM API version %d (12 expected)" % version
    except OSError as e:
        return "KVM_GET_API_VERSION failed: %s" % os.strerror(e.errno)
    finally:
        os.close(fd)
    return None


# Instructions that the KVM of some hosts cannot emulate after an exit, by their first opcode
# byte. A run that stops on one of them says something about the host, not about the driver.
KVM_UNEMULATED = {
    "9b": "FWAIT",
}


def known_kvm_limit(stderr):
    """The reason to skip when KVM stopped on an instruction this host cannot emulate."""
    if "emulation failure" not in stderr:
        return None
    m = re.search(r"^RIP=([0-9a-f]+)", stderr, re.M)
    code = re.search(r"^Code=.*<([0-9a-f]{2})>", stderr, re.M)
    if not code or code.group(1) not in KVM_UNEMULATED:
        return None
    return ("this host's KVM cannot emulate %s (KVM internal error, emulation failure at RIP 0x%s)"
            % (KVM_UNEMULATED[code.group(1)], m.group(1) if m else "?"))


# Sleep-mode suffixes of a configuration name and the setting they answer for token 0x4EA.
SLEEP_MODES = {"halt": 1, "monitor": 2, "spin": 3}


def parse_config(name):
    """(base configuration, processor count, whether it was chosen by "auto", sleep-mode setting
    or None, whether the expected-processor-count setting is given, (sockets, cores, threads) or
    None)."""
    m = re.fullmatch(r"(.+?)(?:-smp(\d+))?(?:-(\d+)s(\d+)c(\d+)t)?(?:-(halt|monitor|spin))?(-expect)?", name)
    base, smp = m.group(1), int(m.group(2) or 1)
    topology = tuple(int(m.group(i)) for i in (3, 4, 5)) if m.group(3) else None
    if topology and topology[0] * topology[1] * topology[2] != smp:
        raise SystemExit("configuration %r: %d processors are not %d x %d x %d" % ((name, smp) + topology))
    sleep = SLEEP_MODES[m.group(6)] if m.group(6) else None
    expect = m.group(7) is not None
    auto = base == "auto"
    if auto:
        base = "kvm" if kvm_problem() is None else "tcg-max"
    if base not in CPU_CONFIGS:
        raise SystemExit("unknown configuration %r (known: auto, %s)" % (name, ", ".join(CPU_CONFIGS)))
    return base, smp, auto, sleep, expect, topology


def qemu_command(args, base, smp):
    append = "scenario=%s" % args.scenario
    if args.require:
        append += " require=" + ",".join(args.require)
    if args.sleep is not None:
        append += " sleep=%d" % args.sleep
    if base in CONFIG_APPEND:
        append += " " + CONFIG_APPEND[base]
    if args.expect_cpus:
        append += " expect-cpus"
    if args.icount and base != "kvm":
        append += " icount"  # the testbed marks the times that are clock jumps
    smp_option = str(smp)
    if args.topology:
        smp_option += ",sockets=%d,cores=%d,threads=%d" % args.topology
        append += " topology=%d,%d,%d" % args.topology
    if args.append:
        append += " " + args.append
    cmd = [args.qemu, "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none",
           "-nic", "none", "-machine", "pc", "-m", args.memory, "-smp", smp_option]
    accel = list(CPU_CONFIGS[base])
    if args.tcg_single_thread and accel[:2] == ["-accel", "tcg"]:
        accel[1] = "tcg,thread=single"
    cmd += accel
    if args.icount and base != "kvm":
        # Guest time (TSC, PIT, APIC timer) counts executed instructions, 2^shift nanoseconds
        # each, and the single TCG thread switches vCPUs on that clock: what the guest sees no
        # longer depends on how the host schedules the emulator.
        cmd += ["-icount", "shift=%d,sleep=off" % args.icount_shift]
    cmd += ["-kernel", args.testbed, "-append", append,
            "-serial", "stdio",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if args.linux:
        cmd += ["-fw_cfg", "name=opt/x64cpu/kernel,file=%s" % os.path.join(args.linux, "vmlinuz"),
                "-fw_cfg", "name=opt/x64cpu/initrd,file=%s" % os.path.join(args.linux, "initramfs.cpio")]
    if args.trace_translations:
        cmd += ["-trace", "translate_block", "-D", args.trace_translations]
    if args.exec_trace:
        # One block per instruction, each logged when it runs, with the vCPU that ran it.
        cmd += ["-singlestep", "-d", "exec,nochain", "-D", args.exec_trace]
    if args.gdb:
        cmd += gdb_stub_options(args.gdb_port)
    return cmd


def gdb_stub_options(port):
    """QEMU's gdb stub on this machine's loopback only, the machine stopped before its first
    instruction."""
    return ["-gdb", "tcp:127.0.0.1:%d" % port, "-S"]


def gdb_port_problem(port):
    """None when 127.0.0.1:PORT is free for QEMU's gdb stub, else why not (checked before QEMU
    starts, so that nothing says it waits for gdb on a port it will never listen on)."""
    import socket
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            return os.strerror(e.errno) if e.errno else str(e)
    return None


def gdb_command_line(args):
    """The gdb command that attaches to a --gdb boot and stops at the driver's entry."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "debug.gdb")
    return "gdb -q %s -ex 'target remote 127.0.0.1:%d' -x %s" % (args.testbed, args.gdb_port, script)


def judge(lines, status, timed_out, timeout):
    """Returns a list of problems; empty means the run passed."""
    problems = []
    oks = [l for l in lines if l.startswith("ok ")]
    not_oks = [l for l in lines if l.startswith("not ok ")]
    closing = [l for l in lines if re.fullmatch(r"\d+ passed, \d+ failed", l)]
    for l in not_oks:
        problems.append(l)
    if timed_out:
        problems.append("timed out after %d s" % timeout)
    if not closing:
        problems.append("no closing 'N passed, M failed' line")
    else:
        passed, failed = map(int, re.findall(r"\d+", closing[-1]))
        if failed != 0:
            problems.append("closing line reports %d failed" % failed)
        if passed != len(oks):
            problems.append("closing line reports %d passed but %d ok lines were printed" % (passed, len(oks)))
        if passed == 0:
            problems.append("no check ran")
        problems += tap_plan_problems(lines)
    if not timed_out and status != EXIT_PASSED:
        meaning = {EXIT_FAILED: "a check failed", EXIT_FAULT: "fault or fatal error in the testbed",
                   0: "no isa-debug-exit (triple fault or reset?)"}.get(status, "unexpected")
        problems.append("QEMU exit status %d (%s; %d expected)" % (status, meaning, EXIT_PASSED))
    return problems


def scenario_skipped(lines):
    """The reason the testbed gave for skipping the scenario's own checks ("# testbed: scenario
    skipped: WHY"), or None: a boot that proved nothing of what it is named for is no pass."""
    for line in lines:
        m = re.match(r"# testbed: scenario skipped: (.*)$", line)
        if m:
            return m.group(1)
    return None


def tap_plan_problems(lines):
    """The serial log is a TAP stream: one plan line "1..N" before the closing line, N the
    number of ok and not ok lines."""
    plans = [i for i, l in enumerate(lines) if re.fullmatch(r"1\.\.\d+", l)]
    if len(plans) != 1:
        return ["%d TAP plan lines ('1..N'), one expected" % len(plans)]
    checks = sum(1 for l in lines if l.startswith("ok ") or l.startswith("not ok "))
    planned = int(lines[plans[0]][3:])
    if planned != checks:
        return ["TAP plan 1..%d but %d ok and not ok lines" % (planned, checks)]
    return []


class KernelConsoleFilter:
    """For a streamed Linux boot: keeps the kernel's console off the screen. Lines after the
    testbed enters the kernel are withheld unless they are the init's verdict (TAP lines, its
    notes and the closing line); the caller shows the withheld ones when the run fails."""
    HANDOVER = "# linux: entering the 64-bit entry"
    VERDICT = re.compile(r"(ok |not ok |# |1\.\.\d+$|\d+ passed, \d+ failed$)")

    def __init__(self):
        self.in_kernel = False
        self.withheld = []

    def withholds(self, line):
        if not self.in_kernel:
            self.in_kernel = line.startswith(self.HANDOVER)
            return False
        if self.VERDICT.match(line):
            return False
        self.withheld.append(line)
        return True


def linux_problem(directory):
    """None when DIR holds the kernel and the initramfs, else why they are missing."""
    for name, note in (("vmlinuz", "unavailable"), ("initramfs.cpio", "initramfs-unavailable")):
        if os.path.isfile(os.path.join(directory, name)):
            continue
        try:
            with open(os.path.join(directory, note)) as f:
                return f.read().strip()
        except OSError:
            return "%s was not built (build the x64cpu_linux_kernel and x64cpu_linux_initramfs targets)" % (
                os.path.join(directory, name))
    return None


def read_kvm_verdict(path):
    """The reason KVM cannot run the driver, as the build's one-time probe found it; None when it
    can or when no probe ran (then each boot finds out for itself)."""
    try:
        with open(path) as f:
            verdict = f.read().strip()
    except OSError:
        return None
    return verdict[len("unusable: "):] if verdict.startswith("unusable: ") else None


def probe_kvm(args):
    """Boots the entry scenario once under KVM and writes the verdict: "usable", or "unusable: "
    and the reason (no /dev/kvm, or this host's KVM stops on an instruction it cannot emulate).
    Any other outcome counts as usable, so that the KVM scenarios report it themselves."""
    verdict = "usable"
    problem = kvm_problem()
    if problem:
        verdict = "unusable: KVM is not usable here: %s" % problem
    else:
        probe = argparse.Namespace(**vars(args))
        probe.scenario, probe.require, probe.sleep, probe.expect_cpus = "entry", [], None, False
        probe.topology, probe.linux, probe.log, probe.append, probe.stream = None, None, None, None, False
        probe.expect_failure, probe.gdb, probe.icount, probe.stream_quiet_kernel = None, False, False, False
        status, limit = boot(probe, "kvm", 1, quiet_kvm_limit=True)
        if limit:
            verdict = "unusable: " + limit
        elif status == SKIP:
            verdict = "unusable: QEMU could not use KVM"
    with open(args.probe_kvm, "w") as f:
        f.write(verdict + "\n")
    print("KVM probe: %s" % verdict)
    return 0


def boot(args, base, smp, quiet_kvm_limit=False):
    """Runs one boot; returns (exit status, the host's KVM limit when that ended the run).
    quiet_kvm_limit: the caller boots again when KVM stops on its limit, so no skip is printed."""
    if base == "kvm":
        problem = kvm_problem()
        if problem:
            print("SKIPPED: KVM is not usable here: %s" % problem)
            return SKIP, None
        known = read_kvm_verdict(args.kvm_verdict) if args.kvm_verdict else None
        if known:
            # An auto run says once why it boots under TCG instead; only an explicit kvm skips.
            if not quiet_kvm_limit:
                print("SKIPPED: %s (the build's KVM probe)" % known)
            return SKIP, known

    if args.linux:
        problem = linux_problem(args.linux)
        if problem:
            print("SKIPPED: no Linux kernel to boot: %s" % problem)
            return SKIP, None

    if args.gdb:
        problem = gdb_port_problem(args.gdb_port)
        if problem:
            print("the gdb stub cannot listen on 127.0.0.1:%d: %s; end what holds it or choose another port "
                  "(make debug GDB_PORT=N)" % (args.gdb_port, problem))
            return 2, None
    cmd = qemu_command(args, base, smp)
    print("$ " + " ".join("'%s'" % c if (" " in c or "," in c) else c for c in cmd), flush=True)
    try:
        proc = start_emulator(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        print("%s not found: install it with apt-get install --no-install-recommends qemu-system-x86 "
              "(tools/install_packages.sh does)" % args.qemu)
        return 1, None
    if args.gdb:
        print("# QEMU (pid %d) waits for gdb on 127.0.0.1:%d; in another terminal:\n%s"
              % (proc.pid, args.gdb_port, gdb_command_line(args)), flush=True)
    deadline = None if args.gdb else time.monotonic() + args.timeout
    os.set_blocking(proc.stdout.fileno(), False)
    os.set_blocking(proc.stderr.fileno(), False)
    buffer = b""
    lines = []
    stderr_bytes = b""
    log = open(args.log, "w") if args.log else None
    timed_out = False
    stopped_why = None

    kernel = KernelConsoleFilter() if args.stream_quiet_kernel else None

    def emit(raw):
        line = raw.decode("utf-8", "replace").rstrip("\r")
        lines.append(line)
        if args.stream and not (kernel and kernel.withholds(line)):
            print(line, flush=True)
        if log:
            log.write(line + "\n")

    def take(chunk, final=False):
        nonlocal buffer
        buffer += chunk
        while b"\n" in buffer:
            raw, buffer = buffer.split(b"\n", 1)
            emit(raw)
        if final and buffer:
            emit(buffer)
            buffer = b""

    def read_nonblocking(stream):
        try:
            return stream.read() or b""
        except BlockingIOError:
            return b""

    while True:
        if deadline is not None and time.monotonic() > deadline:
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            break
        chunk = read_nonblocking(proc.stdout)
        err = read_nonblocking(proc.stderr)
        stderr_bytes += err
        if chunk:
            take(chunk)
        # KVM stops the guest on an emulation failure instead of exiting: end it at once.
        if b"KVM internal error" in stderr_bytes and stopped_why is None:
            stopped_why = "KVM internal error (see QEMU stderr)"
            time.sleep(0.2)
            stderr_bytes += read_nonblocking(proc.stderr)
            os.killpg(proc.pid, signal.SIGKILL)
        if not chunk and not err:
            if proc.poll() is not None:
                take(read_nonblocking(proc.stdout), final=True)
                stderr_bytes += read_nonblocking(proc.stderr)
                break
            time.sleep(0.02)
    status = end_emulator(proc)
    take(b"", final=True)
    stderr = stderr_bytes.decode("utf-8", "replace")
    if log:
        log.close()

    if base == "kvm" and re.search(r"(failed to initialize kvm|Could not access KVM|KVM not supported)", stderr, re.I):
        print("SKIPPED: QEMU could not use KVM: %s" % stderr.strip().splitlines()[-1])
        return SKIP, None

    known = known_kvm_limit(stderr) if base == "kvm" and stopped_why else None
    if known:
        if not quiet_kvm_limit:
            if not args.stream:
                print("\n".join(lines))
            print("SKIPPED: %s" % known)
        return SKIP, known
    problems = judge(lines, status, timed_out, args.timeout)
    if stopped_why:
        problems.insert(0, stopped_why)
    if not args.stream:
        print("\n".join(lines))
    if stderr.strip():
        print("--- QEMU stderr ---\n" + stderr.rstrip())
    if args.expect_failure:
        missing = [r for r in args.expect_failure if not any(re.search(r, l) for l in lines + problems)]
        if problems and not missing:
            print("--- FAILED AS EXPECTED: %s on %s (-smp %d) ---" % (args.scenario, base, smp))
            for p in problems:
                print("  " + p)
            return 0, None
        print("--- NOT THE EXPECTED FAILURE: %s on %s (-smp %d) ---" % (args.scenario, base, smp))
        if not problems:
            print("  the run passed")
        for r in missing:
            print("  nothing matches %r" % r)
        for p in problems:
            print("  " + p)
        return 1, None
    if problems:
        if kernel and kernel.withheld:
            print("--- the kernel's console (withheld while the run went on) ---\n" + "\n".join(kernel.withheld))
        print("--- FAILED: %s on %s (-smp %d) ---" % (args.scenario, base, smp))
        for p in problems:
            print("  " + p)
        return 1, None
    skipped = scenario_skipped(lines)
    if skipped:
        print("--- %s on %s (-smp %d): the scenario's own checks skipped ---" % (args.scenario, base, smp))
        print("SKIPPED: the scenario's own checks skipped: %s" % skipped)
        return SKIP, None
    print("--- PASSED: %s on %s (-smp %d) ---" % (args.scenario, base, smp))
    return 0, None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--testbed", required=True, help="testbed.elf")
    ap.add_argument("--scenario")
    ap.add_argument("--config", default="tcg-max")
    ap.add_argument("--smp", type=int, help="overrides the -smpN of the configuration")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--timeout", type=int, default=90)
    ap.add_argument("--sleep", type=int, help="AP sleep-mode setting answered for token 0x4EA")
    ap.add_argument("--expect-cpus", action="store_true",
                    help="answer the expected-processor-count setting with fw_cfg's processor count")
    ap.add_argument("--require", action="append", default=[], choices=DRIVER_PARTS,
                    help="a driver part whose checks fail instead of skipping (repeatable)")
    ap.add_argument("--require-core", dest="require", action="append_const", const="core",
                    help="the same as --require core")
    ap.add_argument("--icount", action="store_true",
                    help="TCG: guest time from the instruction count (deterministic, several times slower)")
    ap.add_argument("--icount-shift", type=int, default=3,
                    help="with --icount: each instruction takes 2^N ns of guest time (default 3)")
    ap.add_argument("--kvm-verdict", metavar="FILE",
                    help="a KVM configuration skips at once when FILE (written by --probe-kvm) says KVM "
                         "cannot run the driver here")
    ap.add_argument("--probe-kvm", metavar="FILE",
                    help="boot once under KVM, write to FILE whether KVM can run the driver, and exit 0")
    ap.add_argument("--append", help="more testbed command-line words")
    ap.add_argument("--stream", action="store_true", help="print the serial output as it arrives")
    ap.add_argument("--stream-quiet-kernel", action="store_true",
                    help="--stream, but the kernel's console of a Linux boot only when the run fails")
    ap.add_argument("--gdb", action="store_true",
                    help="QEMU waits for gdb on 127.0.0.1 (--gdb-port), stopped before the first instruction")
    ap.add_argument("--gdb-port", type=int, default=1234, help="the gdb stub's port (default 1234)")
    ap.add_argument("--log", help="also write the serial output to this file")
    ap.add_argument("--exec-trace", metavar="FILE",
                    help="log every executed instruction (vCPU and address) to FILE (tools/costs.py)")
    ap.add_argument("--trace-translations", metavar="FILE",
                    help="QEMU's translate_block events into FILE: one line per block of guest code translated")
    ap.add_argument("--linux", metavar="DIR", help="pass DIR/vmlinuz and DIR/initramfs.cpio through fw_cfg")
    ap.add_argument("--tcg-single-thread", action="store_true",
                    help="TCG runs every vCPU on one host thread (-accel tcg,thread=single)")
    ap.add_argument("--expect-failure", metavar="REGEX", action="append",
                    help="succeed only when the run fails and a serial line or a problem matches REGEX "
                         "(repeatable: every REGEX must match)")
    args = ap.parse_args()
    args.stream = args.stream or args.stream_quiet_kernel
    if args.probe_kvm:
        if not os.path.exists(args.testbed):
            print("testbed image %s does not exist" % args.testbed)
            return 1
        return probe_kvm(args)
    if not args.scenario:
        ap.error("--scenario is required")

    base, smp, auto, sleep, expect, args.topology = parse_config(args.config)
    if args.smp:
        smp = args.smp
    if args.sleep is None:
        args.sleep = sleep
    args.expect_cpus = args.expect_cpus or expect
    if not os.path.exists(args.testbed):
        print("testbed image %s does not exist" % args.testbed)
        return 1
    args.require = list(dict.fromkeys(args.require))
    if auto and base != "kvm":
        print("# KVM: %s; booting under TCG -cpu max instead" % kvm_problem(), flush=True)
    status, kvm_limit = boot(args, base, smp, quiet_kvm_limit=auto)
    if auto and kvm_limit:
        print("# KVM: %s; booting under TCG -cpu max instead" % kvm_limit, flush=True)
        status, _ = boot(args, "tcg-max", smp)
    return status


if __name__ == "__main__":
    sys.exit(main())
