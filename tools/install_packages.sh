#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, those that are missing only, and
# always without recommended packages (qemu-system-x86's would bring a UEFI firmware image,
# which nothing here may use). As root it installs; with sudo that needs no password, through
# sudo; otherwise it stops and prints the exact command to run. A machine that has everything
# costs one dpkg-query.
#
#   tools/install_packages.sh              install what is missing (or say how)
#   tools/install_packages.sh --list       print the packages the project needs
#   tools/install_packages.sh --plan       print what would be done, do nothing
#
# For the tests of its decisions: --installed FILE (the installed packages, one a line, instead
# of asking dpkg) and --as root|sudo|user (instead of looking at who runs it).
set -u

# What the build, the host tests, the benchmarks and the testbed need; libc6-dev for the
# statically linked init of the Linux scenarios, Bochs as the second processor model, gdb for the scripted debugging session, perl for the TAP reading check.
PACKAGES=(clang clang-14 lld lld-14 llvm llvm-14 libclang-rt-14-dev cmake make python3
          libgtest-dev libgmock-dev googletest libbenchmark-dev qemu-system-x86 libc6-dev gdb perl
          bochs bochs-term bochsbios)
# The Linux scenarios download (never install) this kernel package: the package lists must know it.
KERNEL_PACKAGE=linux-image-cloud-amd64

plan_only=0
installed_file=
as=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --list) printf '%s\n' "${PACKAGES[@]}"; exit 0 ;;
    --plan) plan_only=1; shift ;;
    --installed) installed_file="$2"; shift 2 ;;
    --as) as="$2"; shift 2 ;;
    *) echo "install_packages.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The packages of PACKAGES that are not installed, one a line.
missing_packages() {
  local installed
  if [[ -n "$installed_file" ]]; then
    installed=$(cat "$installed_file")
  else
    installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null |
                awk '$2 == "installed" { print $1 }')
  fi
  local p
  for p in "${PACKAGES[@]}"; do
    grep -qxF "$p" <<<"$installed" || echo "$p"
  done
}

# root, sudo (sudo without a password prompt) or user.
who_installs() {
  if [[ -n "$as" ]]; then echo "$as"; return; fi
  if [[ $(id -u) -eq 0 ]]; then echo root; return; fi
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then echo sudo; return; fi
  echo user
}

mapfile -t missing < <(missing_packages)
install_line="apt-get install --no-install-recommends ${missing[*]}"
if [[ ${#missing[@]} -eq 0 ]]; then
  [[ $plan_only -eq 1 ]] && echo "nothing to install"
  exit 0
fi
role=$(who_installs)
case "$role" in
  root) prefix=() ;;
  sudo) prefix=(sudo -n) ;;
  *)
    echo "These packages are missing; install them as root, then run this again:" >&2
    echo "  $install_line" >&2
    [[ $plan_only -eq 1 ]] && echo "tell: $install_line"
    exit 1 ;;
esac
if [[ $plan_only -eq 1 ]]; then
  echo "install (${role}): $install_line"
  exit 0
fi
echo "Installing ${#missing[@]} missing packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${prefix[@]}" apt-get update -qq >"$log" 2>&1 || true
if ! "${prefix[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "install_packages.sh: the installation failed; run it yourself: $install_line" >&2
  exit 1
fi
echo "Installed." >&2
if ! apt-cache show "$KERNEL_PACKAGE" >/dev/null 2>&1; then
  "${prefix[@]}" apt-get update -qq || true
fi
