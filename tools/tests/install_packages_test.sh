#!/usr/bin/env bash
# The installer's decisions, given the installed packages and who runs it: nothing to do when
# everything is there; the missing ones only, never a recommended package, as root or through
# sudo; the exact command to run for a user who cannot install.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
installer="$here/../install_packages.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$installer" --list > "$tmp/all"
grep -vxE 'qemu-system-x86|gdb' "$tmp/all" > "$tmp/some"
: > "$tmp/none"
passed=0
failed=0
# name | installed list | role | expected exit status | expected output (exact)
check() {
  local name="$1" list="$2" role="$3" want_rc="$4" want="$5" out rc
  out=$("$installer" --plan --installed "$tmp/$list" --as "$role" 2>/dev/null)
  rc=$?
  if [[ $rc -eq $want_rc && "$out" == "$want" ]]; then
    echo "ok $name"; passed=$((passed + 1))
  else
    echo "not ok $name: exit $rc (want $want_rc), printed '$out', want '$want'"; failed=$((failed + 1))
  fi
}
check "everything-installed-root" all root 0 "nothing to install"
check "everything-installed-user" all user 0 "nothing to install"
check "two-missing-root" some root 0 "install (root): apt-get install --no-install-recommends qemu-system-x86 gdb"
check "two-missing-sudo" some sudo 0 "install (sudo): apt-get install --no-install-recommends qemu-system-x86 gdb"
check "two-missing-user" some user 1 "tell: apt-get install --no-install-recommends qemu-system-x86 gdb"
check "fresh-machine-root" none root 0 "install (root): apt-get install --no-install-recommends $(tr '\n' ' ' < "$tmp/all" | sed 's/ $//')"
# A package whose name is a prefix of another's (clang of clang-14) is not taken for it.
grep -vxF clang "$tmp/all" > "$tmp/prefix"
check "prefix-is-not-the-package" prefix root 0 "install (root): apt-get install --no-install-recommends clang"
# The dpkg lock held by another process (an fcntl lock, as apt and dpkg take it): the installer
# waits and says whose it is, returns once it is free, and gives up after its bound.
lock_for() { # <seconds>: holds the lock of $tmp/lock that long, in the background
  perl -e 'use Fcntl; open(my $fh, "+<", $ARGV[0]) or die; my $lk = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0); fcntl($fh, F_SETLKW, $lk) or die;
           open(my $r, ">", "$ARGV[0].held"); close $r; sleep $ARGV[1];' "$tmp/lock" "$1" &
  holder=$!
  while [[ ! -e "$tmp/lock.held" ]]; do sleep 0.05; done
  rm -f "$tmp/lock.held"
}
lock_check() { # <name> <want rc> <want message regex> <timeout>
  local out rc start=$SECONDS
  out=$(X64CPU_DPKG_LOCK_TIMEOUT=$4 "$installer" --lock "$tmp/lock" --wait-for-lock 2>&1)
  rc=$?
  if [[ $rc -eq $2 ]] && grep -Eq -- "$3" <<<"$out"; then
    echo "ok $1"; passed=$((passed + 1))
  else
    echo "not ok $1: exit $rc (want $2), printed '$out'"; failed=$((failed + 1))
  fi
}
: > "$tmp/lock"
lock_check "free-lock-no-wait" 0 '^$' 5
lock_for 2
lock_check "held-lock-waited-for" 0 "held by process $holder \\(perl.*waiting for it \\(at most 20 s\\)" 20
wait $holder
lock_for 30
lock_check "held-lock-bounded" 1 "gave up after 1 s: .*still held by process $holder" 1
kill $holder; wait $holder 2>/dev/null
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
