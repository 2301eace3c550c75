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
# Another apt or dpkg at work (a second `make test`, a cloud image's first-boot upgrades) holds
# the dpkg lock: the installer waits for it, at most X64CPU_DPKG_LOCK_TIMEOUT seconds (600), and
# says whose it is; after that it stops with that message instead of apt's failure.
#
# For the tests of its decisions: --installed FILE (the installed packages, one a line, instead
# of asking dpkg) and --as root|sudo|user (instead of looking at who runs it); for the lock:
# --lock FILE (instead of dpkg's and apt's lock files) and --wait-for-lock (only wait, then exit).
set -u

# What the build, the host tests, the benchmarks and the testbed need; libc6-dev for the
# statically linked init of the Linux scenarios, Bochs as the second processor model, gdb for the
# scripted debugging session, perl for the TAP reading check, uefitool-cli (UEFIExtract, a
# firmware-image parser) for the check of the firmware volume.
PACKAGES=(clang clang-14 lld lld-14 llvm llvm-14 libclang-rt-14-dev cmake make python3
          libgtest-dev libgmock-dev googletest libbenchmark-dev qemu-system-x86 libc6-dev gdb perl
          bochs bochs-term bochsbios uefitool-cli)
# The Linux scenarios download (never install) this kernel package: the package lists must know it.
KERNEL_PACKAGE=linux-image-cloud-amd64

plan_only=0
installed_file=
as=
wait_only=0
lock_files=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)
test_lock=
lock_timeout=${X64CPU_DPKG_LOCK_TIMEOUT:-600}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --list) printf '%s\n' "${PACKAGES[@]}"; exit 0 ;;
    --plan) plan_only=1; shift ;;
    --installed) installed_file="$2"; shift 2 ;;
    --as) as="$2"; shift 2 ;;
    --lock) test_lock="$2"; shift 2 ;;
    --wait-for-lock) wait_only=1; shift ;;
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

[[ -n "$test_lock" ]] && lock_files=("$test_lock")

# The process holding FILE's lock (apt and dpkg take fcntl locks), "PID (command)"; nothing
# when it is free or absent. Perl is part of every Debian system (perl-base).
lock_holder() {
  [[ -e "$1" ]] || return 0
  perl -e '
    use Fcntl;
    open(my $fh, "<", $ARGV[0]) or exit 0;
    my $lk = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);
    fcntl($fh, F_GETLK, $lk) or exit 0;
    my ($type, $whence, $start, $len, $pid) = unpack("s s x4 q q l x4", $lk);
    exit 0 if $type == F_UNLCK;
    my $cmd = "";
    if (open(my $c, "<", "/proc/$pid/cmdline")) { local $/; $cmd = <$c>; $cmd =~ s/[\0\s]+/ /g; $cmd =~ s/ +$//; $cmd = substr($cmd, 0, 80); }
    print "$pid ($cmd)\n";' "$1"
}

# Waits until no process holds the dpkg and apt locks, at most lock_timeout seconds.
wait_for_dpkg_lock() {
  local waited=0 said=0 file holder
  while :; do
    holder=
    for file in "${lock_files[@]}"; do
      holder=$(lock_holder "$file")
      [[ -n "$holder" ]] && break
    done
    [[ -z "$holder" ]] && return 0
    if [[ $waited -ge $lock_timeout ]]; then
      echo "install_packages.sh: gave up after ${lock_timeout} s: $file is still held by process $holder." >&2
      echo "  Another apt or dpkg is at work; run this again once it has finished (X64CPU_DPKG_LOCK_TIMEOUT sets the wait)." >&2
      return 1
    fi
    if [[ $said -eq 0 ]]; then
      echo "install_packages.sh: $file is held by process $holder; waiting for it (at most ${lock_timeout} s)" >&2
      said=1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

if [[ $wait_only -eq 1 ]]; then
  wait_for_dpkg_lock
  exit $?
fi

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
wait_for_dpkg_lock || exit 1
# apt's own bound covers a lock taken between the wait and the install.
apt_lock=(-o "DPkg::Lock::Timeout=$lock_timeout")
"${prefix[@]}" apt-get "${apt_lock[@]}" update -qq >"$log" 2>&1 || true
if ! "${prefix[@]}" apt-get "${apt_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "install_packages.sh: the installation failed; run it yourself: $install_line" >&2
  exit 1
fi
echo "Installed." >&2
if ! apt-cache show "$KERNEL_PACKAGE" >/dev/null 2>&1; then
  "${prefix[@]}" apt-get "${apt_lock[@]}" update -qq || true
fi
