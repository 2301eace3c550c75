#!/usr/bin/env bash
# Boots the driver under QEMU in the testbed and prints the report (processors, MTRRs, GCD map,
# entry status), or runs another scenario. `make run` and `make debug` call this.
#
#   testbed/run.sh [--build DIR] [--config NAME] [--smp N] [--sleep halt|monitor|spin]
#                  [--scenario NAME] [--image efi|ffs] [--linux] [--verbose] [--gdb] [--gdb-port N]
#
#   --build DIR      build directory holding testbed.elf (default: $X64CPU_BUILD_DIR or ./build)
#   --config NAME    auto, tcg-max, tcg-intel, tcg-amd, tcg-la57 or kvm, or a full configuration
#                    name such as tcg-amd-smp8-halt (default auto: kvm where it works, else
#                    tcg-max; tcg-max with --gdb); an explicit kvm on a host whose KVM cannot
#                    run the driver reports SKIPPED (exit 77)
#   --smp N          processors (default: the configuration's, 1 when it names none)
#   --sleep MODE     the AP sleep mode the platform setting answers (default monitor)
#   --scenario NAME  another scenario instead of the report
#   --image ffs      load the driver from the PE32 section of x64cpu.ffs (default efi: x64cpu.efi)
#   --linux          after the scenario, end boot services and boot Debian's kernel (DIR/linux,
#                    fetched by the build) to the verdict of the initramfs's init; the kernel's
#                    console is shown only when the run fails, or with --verbose
#   --gdb            QEMU waits for gdb on 127.0.0.1 (port 1234, or --gdb-port) before its first
#                    instruction, and the gdb command to run is printed (testbed/debug.gdb)
# Exits 0 when the scenario passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${X64CPU_BUILD_DIR:-$PWD/build}"
config=auto
scenario=report
smp=
sleep=
gdb=
extra=()
words=()
linux=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --gdb) gdb=1; extra+=(--gdb); shift ;;
    --gdb-port) extra+=(--gdb-port "$2"); shift 2 ;;
    --config) config="$2"; shift 2 ;;
    --scenario) scenario="$2"; shift 2 ;;
    --smp) smp="$2"; shift 2 ;;
    --sleep)
      case "$2" in
        halt) sleep=1 ;; monitor) sleep=2 ;; spin) sleep=3 ;;
        *) echo "run.sh: unknown sleep mode '$2' (valid: halt, monitor, spin)" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --image)
      case "$2" in
        efi) ;; ffs) words+=(image=ffs) ;;
        *) echo "run.sh: unknown image '$2' (valid: efi, ffs)" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --linux) linux=1; shift ;;
    --verbose) extra+=(--stream); shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
# The linux-* scenarios end by booting Linux: they need the kernel and the initramfs.
[[ "$scenario" == linux-* ]] && linux=1
build="$(cd "$build" 2>/dev/null && pwd || echo "$build")"
elf="$build/testbed.elf"
if [[ ! -f "$elf" ]]; then
  echo "run.sh: $elf not found; build first (cmake --build $build --target x64cpu_testbed)" >&2
  exit 2
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "run.sh: qemu-system-x86_64 not found; install it with" >&2
  echo "  apt-get install --no-install-recommends qemu-system-x86" >&2
  echo "(without recommended packages: they would bring a UEFI firmware image the testbed does not use)" >&2
  exit 2
fi
# gdb breakpoints need TCG: under KVM a software breakpoint is an INT3 written into the guest.
if [[ -n "$gdb" && "$config" == auto* ]]; then
  config="tcg-max${config#auto}"
fi
# Whether this host's KVM can run the driver is found once per build directory (a boot of a few
# seconds, the same probe the test suite runs); later runs read the verdict and go to TCG at once.
verdict="$build/kvm-verdict"
if [[ "$config" == auto* || "$config" == kvm* ]] && [[ ! -f "$verdict" ]]; then
  python3 "$here/qemu_run.py" --testbed "$elf" --probe-kvm "$verdict" --timeout 60 >/dev/null 2>&1 || true
fi
args=(--testbed "$elf" --scenario "$scenario" --config "$config" --require core --timeout 120 --kvm-verdict "$verdict")
[[ -n "$smp" ]] && args+=(--smp "$smp")
[[ -n "$sleep" ]] && args+=(--sleep "$sleep")
if [[ -n "$linux" ]]; then
  # The kernel's console goes on screen only when the run fails (or with --verbose); the
  # whole serial log is kept in the build directory.
  words+=(handover=linux)
  args+=(--linux "$build/linux" --tcg-single-thread --log "$build/testbed-logs/run-linux.log")
  mkdir -p "$build/testbed-logs"
  [[ " ${extra[*]-} " == *" --stream "* ]] || args+=(--stream-quiet-kernel)
else
  [[ " ${extra[*]-} " == *" --stream "* ]] || extra+=(--stream)
fi
[[ ${#words[@]} -gt 0 ]] && args+=(--append "${words[*]}")
exec python3 "$here/qemu_run.py" "${args[@]}" ${extra[@]+"${extra[@]}"}
