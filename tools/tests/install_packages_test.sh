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
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
