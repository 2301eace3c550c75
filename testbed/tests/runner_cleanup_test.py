#!/usr/bin/env python3
"""The runner never leaves an emulator behind: whatever ends the runner (SIGKILL, which it cannot
catch; SIGTERM, as CTest's time-out sends; Ctrl-C; its own time limit), the emulator process it
started is gone within a few seconds. The emulator here is a stand-in that records its PID and
sleeps, so the test needs no QEMU and no testbed image."""
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "qemu_run.py")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie whose parent has not reaped it yet is dead for this purpose.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def run_case(name, end_runner, runner_timeout=600):
    with tempfile.TemporaryDirectory() as d:
        pidfile = os.path.join(d, "emulator.pid")
        fake = os.path.join(d, "fake-emulator")
        with open(fake, "w") as f:
            # Records its PID and that of a child of its own, then waits for ever.
            f.write("#!/bin/sh\nsleep 1000 &\necho $$ $! > %s\nwait\n" % pidfile)
        os.chmod(fake, 0o755)
        image = os.path.join(d, "testbed.elf")
        open(image, "w").close()
        runner = subprocess.Popen([sys.executable, RUNNER, "--qemu", fake, "--testbed", image,
                                   "--scenario", "entry", "--config", "tcg-max",
                                   "--timeout", str(runner_timeout)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(pidfile) and os.path.getsize(pidfile) > 0, 20):
            runner.kill()
            return "%s: the stand-in emulator never started" % name
        emulator, child = map(int, open(pidfile).read().split())
        end_runner(runner)
        runner.wait(timeout=30)
        problems = []
        if not wait_for(lambda: not alive(emulator), 5):
            problems.append("emulator %d still runs" % emulator)
            os.kill(emulator, signal.SIGKILL)
        # The emulator's own children die with its process group, except where the runner had no
        # chance to act (SIGKILL): there only the emulator itself gets the parent-death signal.
        if end_runner is not kill_runner and not wait_for(lambda: not alive(child), 5):
            problems.append("the emulator's child %d still runs" % child)
        if alive(child):
            os.kill(child, signal.SIGKILL)
        return "; ".join("%s: %s" % (name, p) for p in problems) or None


def kill_runner(runner):
    runner.send_signal(signal.SIGKILL)


def term_runner(runner):
    runner.send_signal(signal.SIGTERM)


def interrupt_runner(runner):
    runner.send_signal(signal.SIGINT)


def let_time_out(runner):
    pass


def main():
    cases = [("SIGKILL", kill_runner, 600), ("SIGTERM", term_runner, 600),
             ("SIGINT", interrupt_runner, 600), ("time limit", let_time_out, 2)]
    failures = [p for p in (run_case(*c) for c in cases) if p]
    for name, _, _ in cases:
        print("%s %s" % ("not ok" if any(f.startswith(name + ":") for f in failures) else "ok", name))
    for f in failures:
        print("  " + f)
    print("%d passed, %d failed" % (len(cases) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
