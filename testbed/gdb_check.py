#!/usr/bin/env python3
"""The debugging session of the README, scripted: boots the testbed the way `make debug` does
(testbed/run.sh --gdb), runs the gdb command line it prints in batch mode, and checks that gdb
stops at the driver's entry with its source line, stops in a function by name, steps, and
prints one of the driver's records. Skips (77) without gdb.

  gdb_check.py BUILD_DIR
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


def main():
    build = os.path.abspath(sys.argv[1])
    if shutil.which("gdb") is None:
        print("SKIPPED: gdb is not installed")
        return SKIP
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
        session = ["-batch", *command[1:],
                   "-ex", "info symbol $pc",
                   "-ex", "break LoadBootGdt",
                   "-ex", "continue",
                   "-ex", "next",
                   "-ex", "print Core",
                   "-ex", "print/x Firmware",
                   "-ex", "kill"]
        gdb = subprocess.run([command[0], *session], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=240)
        out = gdb.stdout + gdb.stderr
        print("$ " + " ".join(shlex.quote(c) for c in command))
        print(out)
        failed = 0

        def check(ok, name, why):
            nonlocal failed
            if ok:
                print("ok %s" % name)
            else:
                failed += 1
                print("not ok %s: %s" % (name, why))

        check(re.search(r"x64cpu: image at 0x[0-9a-f]+ \(link base 0x180000000\)", out), "symbols-at-load-address",
              "the script did not read the load address from the testbed")
        check(re.search(r"Breakpoint \d+, CpuDriverEntry \(ImageHandle=0x[0-9a-f]+.*SystemTable=0x[0-9a-f]+",
                        out), "stops-at-entry", "no stop at CpuDriverEntry with its arguments")
        check(re.search(r"driver/core/driver_entry\.cpp:\d+", out), "entry-source-line",
              "the entry's stop names no source line of driver_entry.cpp")
        check(re.search(r"CpuDriverEntry.* in section \.text", out), "pc-in-entry",
              "$pc at the stop is not in CpuDriverEntry")
        check(re.search(r"Breakpoint \d+, .*LoadBootGdt.* at .*driver/core/boot_gdt\.cpp:\d+", out),
              "break-by-name", "no stop in LoadBootGdt at a source line of boot_gdt.cpp")
        check(re.search(r"\$1 = \{.*CpuArchHandle", out, re.S), "print-record",
              "print Core showed no record with CpuArchHandle")
        check(re.search(r"\$2 = \{.*BootServices = 0x", out, re.S), "print-firmware",
              "print Firmware showed no BootServices pointer")
        print("1..7")
        print("%d passed, %d failed" % (7 - failed, failed))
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
