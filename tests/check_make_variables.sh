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
# EMU=bochs: the boot sector is built with the testbed, every knob reaches bochs_run.py or make
# stops with what is valid there.
check bochs-builds-its-boot-sector '--target x64cpu_testbed +x64cpu_bochs_boot_sector' run EMU=bochs
check bochs-machine 'bochs_run.py .*--scenario mp --config bochs-amd-smp8-halt' run EMU=bochs SCENARIO=mp CPU=bochs-amd SMP=8 SLEEP=halt
check bochs-default-spin '--config bochs-intel-smp4-spin' run EMU=bochs
check bochs-image-ffs "--append 'image=ffs'" run EMU=bochs IMAGE=ffs
check bochs-linux "x64cpu_linux_kernel x64cpu_linux_initramfs x64cpu_bochs_boot_sector|--append 'handover=linux' --linux build/linux .*--stream-quiet-kernel" run EMU=bochs LINUX=1
check bochs-linux-verbose "--linux build/linux .*--timeout 900 +--stream *$" run EMU=bochs LINUX=1 VERBOSE=1
check bochs-refuses-qemu-cpu 'CPU=tcg-amd is not valid with EMU=bochs; valid: bochs-intel bochs-amd' run EMU=bochs CPU=tcg-amd
check qemu-refuses-bochs-cpu 'CPU=bochs-intel is not valid; valid: auto' run CPU=bochs-intel
check bochs-refuses-monitor-beyond-two 'SLEEP=monitor is not valid with EMU=bochs and SMP=4' run EMU=bochs SLEEP=monitor
check bochs-monitor-on-two '--config bochs-intel-smp2-monitor' run EMU=bochs SLEEP=monitor SMP=2
check bochs-refuses-debug 'make debug runs QEMU.s gdb stub: EMU=bochs is not valid there' debug EMU=bochs
check bochs-refuses-gdb-port 'GDB_PORT=4321 is not valid with EMU=bochs' run EMU=bochs GDB_PORT=4321
check fv-target 'cmake --build build -j[0-9]+ --target x64cpu_fv' fv
echo "1..27"
exit $fail
