#!/usr/bin/env bash
# Boots the driver under QEMU in the testbed and prints the report (processors, MTRRs, GCD map,
# entry status). KVM with -cpu host when /dev/kvm works, TCG -cpu max otherwise; -smp 4. When
# KVM is chosen but this host's KVM cannot run the driver (it stops on an instruction it cannot
# emulate), the same boot runs again under TCG -cpu max.
#
#   testbed/run.sh [--build DIR] [--gdb] [--config NAME] [--scenario NAME] [--smp N] [--linux]
#
#   --build DIR      build directory holding testbed.elf (default: $X64CPU_BUILD_DIR or ./build)
#   --gdb            start QEMU with -s -S: it waits for gdb on localhost:1234
#                    (gdb DIR/testbed.elf -ex 'target remote :1234')
#   --config NAME    tcg-max, tcg-intel, tcg-amd, kvm or auto (default auto); an explicit kvm
#                    on a host whose KVM cannot run the driver reports SKIPPED (exit 77)
#   --scenario NAME  another scenario instead of the report
#   --smp N          processors (default 4)
#   --linux          after the scenario, end boot services and boot Debian's kernel (DIR/linux,
#                    fetched by the build) to the summary of the initramfs's init
# Exits 0 when the scenario passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${X64CPU_BUILD_DIR:-$PWD/build}"
config=auto
scenario=report
smp=4
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --gdb) extra+=(--gdb); shift ;;
    --config) config="$2"; shift 2 ;;
    --scenario) scenario="$2"; shift 2 ;;
    --smp) smp="$2"; shift 2 ;;
    --linux) extra+=(--linux "$build/linux" --append handover=linux); shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
elf="$build/testbed.elf"
if [[ ! -f "$elf" ]]; then
  echo "run.sh: $elf not found; build first (cmake --build $build)" >&2
  exit 2
fi
exec python3 "$here/qemu_run.py" --testbed "$elf" --scenario "$scenario" --config "$config" --smp "$smp" \
  --require core --timeout 120 --stream "${extra[@]}"
