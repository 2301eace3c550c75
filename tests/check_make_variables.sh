#!/usr/bin/env bash
# make run / make debug: the variables reach testbed/run.sh as asked, and an unknown variable or
# value stops make with the valid ones listed (make -n: nothing is built or booted).
# Usage: check_make_variables.sh <source dir>
set -u
src=$1
fail=0
check() { # <name> <expected regex> <make arguments...>
  local name=$1 want=$2; shift 2
  local out
  out=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -n -C "$src" --no-print-directory "$@" 2>&1)
  if grep -Eq -- "$want" <<<"$out"; then echo "ok $name"; else echo "not ok $name: make $*: $out"; fail=1; fi
}
check machine 'testbed/run.sh --build build --config tcg-amd --smp 8 --sleep halt' run SMP=8 CPU=tcg-amd SLEEP=halt
check default-four-processors 'testbed/run.sh --build build +--smp 4 *$' run
check scenario-and-image '--scenario mp --image ffs' run SCENARIO=mp IMAGE=ffs
check linux-builds-the-kernel 'x64cpu_linux_kernel x64cpu_linux_initramfs' run LINUX=1
check linux-scenario-builds-the-kernel 'x64cpu_linux_kernel x64cpu_linux_initramfs' run SCENARIO=linux-mtrr
check run-builds-only-the-testbed 'cmake --build build -j[0-9]+ --target x64cpu_testbed *$' run
check debug-port '--gdb --gdb-port 4321' debug GDB_PORT=4321
check unknown-variable 'unknown variable FOO; make run and make debug take: SMP CPU' run FOO=1
check smp-not-a-number 'SMP=x is not valid; valid: a number from 1 to 255' run SMP=x
check smp-zero 'SMP=0 is not valid' run SMP=0
check unknown-cpu 'CPU=foo is not valid; valid: auto tcg-max tcg-intel tcg-amd tcg-la57 kvm' run CPU=foo
check unknown-sleep 'SLEEP=nap is not valid; valid: halt monitor spin' debug SLEEP=nap
check unknown-scenario 'SCENARIO=nope is not valid; valid: .*report' run SCENARIO=nope
check help-lists-scenarios 'mp-switch' help
echo "1..14"
exit $fail
