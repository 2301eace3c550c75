#!/usr/bin/env python3
"""A boot's serial log read by a TAP consumer that is not ours (Perl's TAP::Parser): boots one
scenario through the runner with its log kept, then requires the consumer to find a plan, as
many tests as planned, all passing, and no parse error. Skips (77) without TAP::Parser.

  tap_check.py QEMU TESTBED_ELF LOG [runner arguments...]
"""
import os
import subprocess
import sys

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
READER = r'''
use TAP::Parser;
local $/;
open my $fh, "<", $ARGV[0] or die "$ARGV[0]: $!";
my $p = TAP::Parser->new({ tap => <$fh> });
while (my $r = $p->next) {}
printf "planned %s ran %d passed %d failed %d errors %d\n", $p->tests_planned // -1, $p->tests_run,
       scalar($p->passed), scalar($p->failed), scalar($p->parse_errors);
print "parse error: $_\n" for $p->parse_errors;
'''


def main():
    qemu, elf, log, rest = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    if subprocess.run(["perl", "-MTAP::Parser", "-e", "1"], capture_output=True).returncode != 0:
        print("SKIPPED: Perl's TAP::Parser is not installed")
        return SKIP
    run = subprocess.run([sys.executable, os.path.join(HERE, "qemu_run.py"), "--qemu", qemu, "--testbed", elf,
                          "--log", log, *rest], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    print(run.stdout, end="")
    if run.returncode != 0:
        print("not ok boot: the runner failed the boot (status %d)" % run.returncode)
        return run.returncode
    out = subprocess.run(["perl", "-e", READER, log], capture_output=True, text=True)
    print("# TAP::Parser: " + (out.stdout + out.stderr).strip())
    fields = out.stdout.split()
    try:
        planned, ran, passed, failed, errors = (int(fields[i]) for i in (1, 3, 5, 7, 9))
    except (IndexError, ValueError):
        print("not ok tap-stream: TAP::Parser gave no counts")
        return 1
    if planned < 1 or planned != ran or passed != ran or failed or errors:
        print("not ok tap-stream: planned %d, ran %d, passed %d, failed %d, %d parse errors"
              % (planned, ran, passed, failed, errors))
        return 1
    print("ok tap-stream: %d tests planned and passed" % planned)
    return 0


if __name__ == "__main__":
    sys.exit(main())
