#!/usr/bin/env python3
"""The debugging session of the README, replayed: boots the testbed the way `make debug` does
(testbed/run.sh --gdb), runs the gdb command line it prints in batch mode with the README's
session commands (its "(gdb) " lines, in order), and checks that gdb stops where the README
shows it stopping (each "Breakpoint N, FUNCTION ... at FILE:LINE" and each backtrace frame the
README shows), that the backtrace gets past the driver into the testbed, that finish returns to
the caller, that an inlined function takes a breakpoint by its name and that the records print.
First, with the port already taken, the runner must refuse before it says that QEMU waits for
gdb. Skips (77) without gdb.

  gdb_check.py BUILD_DIR README.md
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_session(path):
    """(the gdb commands, the lines gdb is shown printing) of the README's session: the first
    code block after the line that says "A session from there"."""
    with open(path) as f:
        text = f.read()
    at = text.index("A session from there")
    block = text[text.index("```", at) + 3:]
    block = block[:block.index("```")]
    commands, shown = [], []
    for line in block.splitlines():
        if line.startswith("(gdb) "):
            commands.append(line[6:].split("  #")[0].strip())
        elif line.strip():
            shown.append(line)
    return commands, shown


def port_in_use_refused(build):
    """The runner asked for a port another program listens on: it must stop with the reason
    before it prints that QEMU waits for gdb."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = subprocess.run([os.path.join(HERE, "run.sh"), "--build", build, "--gdb", "--gdb-port", str(port)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    out = run.stdout + run.stderr
    return run.returncode != 0 and "already in use" in out and "waits for gdb" not in out, out


def main():
    build = os.path.abspath(sys.argv[1])
    commands, shown = readme_session(sys.argv[2])
    if shutil.which("gdb") is None:
        print("SKIPPED: gdb is not installed")
        return SKIP
    refused, why = port_in_use_refused(build)
    if not refused:
        print(why)
        print("not ok gdb-port-in-use: the runner did not refuse a port in use before saying QEMU waits")
        return 1
    print("ok gdb-port-in-use")
    port = free_port()
    runner = subprocess.Popen([os.path.join(HERE, "run.sh"), "--build", build, "--gdb", "--gdb-port", str(port),
                               "--smp", "2"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, start_new_session=True)
    qemu_pid = None
    command = None
    runner_lines = []
    try:
        # The runner prints QEMU's pid and then the gdb command line to use.
        for line in runner.stdout:
            runner_lines.append(line.rstrip("\n"))
            m = re.match(r"# QEMU \(pid (\d+)\) waits for gdb on 127\.0\.0\.1:(\d+)", line)
            if m:
                qemu_pid = int(m.group(1))
                if int(m.group(2)) != port:
                    print("not ok gdb-port: the stub listens on %s, %d asked" % (m.group(2), port))
                    return 1
                continue
            if qemu_pid is not None and line.startswith("gdb "):
                command = shlex.split(line)
                break
        if command is None:
            print("\n".join(runner_lines))
            print("not ok gdb-command: make debug's runner printed no gdb command")
            return 1
        # The same command in batch mode, then the session of the README.
        session = ["-batch", *command[1:]]
        for c in commands:
            session += ["-ex", c]
        session += ["-ex", "kill"]
        gdb = subprocess.run([command[0], *session], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=240)
        out = gdb.stdout + gdb.stderr
        print("$ " + " ".join(shlex.quote(c) for c in command))
        print(out)
        failed = 0
        checks = [0]

        def check(ok, name, why):
            nonlocal failed
            checks[0] += 1
            if ok:
                print("ok %s" % name)
            else:
                failed += 1
                print("not ok %s: %s" % (name, why))

        check(re.search(r"x64cpu: image at 0x[0-9a-f]+ \(link base 0x180000000\)", out), "symbols-at-load-address",
              "the script did not read the load address from the testbed")
        check(re.search(r"Breakpoint \d+, CpuDriverEntry \(ImageHandle=0x[0-9a-f]+.*SystemTable=0x[0-9a-f]+", out),
              "stops-at-entry", "no stop at CpuDriverEntry with its arguments")
        # Where the README shows gdb stopping, gdb stops: the function and its source line.
        for line in shown:
            m = re.match(r"Breakpoint \d+, (\w+) \(.*\)\s+at (\S+):(\d+)", line)
            if m:
                check(re.search(r"Breakpoint \d+, %s \(.*\) at \S*%s:%s$" % (m.group(1), re.escape(m.group(2)),
                                                                                m.group(3)), out, re.M),
                      "readme-stop-%s" % m.group(1), "no stop in %s at %s:%s" % m.groups())
            # The driver's frames, that is (the testbed's lines are its own business).
            m = re.match(r"#(\d+)\s+(?:0x[0-9a-f]+ in )?([\w:]+) \(.*\)\s+at (driver/\S+):(\d+)", line)
            if m:
                check(re.search(r"^#%s\s+(?:0x[0-9a-f]+ in )?%s \(.*\) at \S*%s:%s$"
                                % (m.group(1), m.group(2), re.escape(m.group(3)), m.group(4)), out, re.M),
                      "readme-frame-%s-%s" % (m.group(1), m.group(2)), "no frame #%s %s at %s:%s" % m.groups())
        check(re.search(r"^#\d+\s+0x[0-9a-f]+ in tb::StartDriverImage \(", out, re.M), "backtrace-into-the-testbed",
              "bt did not get past the driver's frames to the testbed's loader")
        check("finish" not in commands or re.search(r"^Run till exit|^StartCpuServices \(", out, re.M),
              "finish-returns-to-the-caller", "finish did not return to StartCpuServices")
        check(re.search(r"Breakpoint \d+ at 0x[0-9a-f]+: UartOut\. \(\d+ locations\)", out), "break-inlined-by-name",
              "break UartOut (inlined everywhere) found no locations")
        check(re.search(r"\$\d+ = \{.*CpuArchHandle", out, re.S), "print-record",
              "print Core showed no record with CpuArchHandle")
        check(re.search(r"\$\d+ = 1$", out, re.M), "print-member", "print CpuArchProtocol.NumberOfTimers did not give 1")
        print("1..%d" % (checks[0] + 1))
        print("%d passed, %d failed" % (checks[0] + 1 - failed, failed))
        return 1 if failed else 0
    except subprocess.TimeoutExpired as e:
        print((e.stdout or "") + (e.stderr or "") if isinstance(e.stdout, str) else "")
        print("not ok gdb-session: gdb did not finish in 240 s")
        return 1
    finally:
        # gdb's kill ends QEMU and so the runner; QEMU is ended by its pid only while the runner
        # still waits for it (until then the pid cannot have been reused).
        try:
            runner.wait(timeout=10)
        except subprocess.TimeoutExpired:
            if qemu_pid is not None:
                try:
                    os.kill(qemu_pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                runner.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(runner.pid, signal.SIGKILL)
                runner.wait()


if __name__ == "__main__":
    sys.exit(main())
