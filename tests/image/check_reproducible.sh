#!/usr/bin/env bash
# Two clean builds of one tree give the same image and firmware file, byte for byte: builds
# x64cpu.efi, x64cpu.ffs and x64cpu.fv again in a fresh build directory of their own and compares them
# with BUILD's. (The symbol file names its build directory, so it is left out.)
#   check_reproducible.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake -S "$src" -B "$tmp" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DX64CPU_BUILD_TESTBED=OFF -DX64CPU_BUILD_BENCH=OFF >"$tmp.log" 2>&1 ||
   ! cmake --build "$tmp" -j2 --target x64cpu_image x64cpu_fv >>"$tmp.log" 2>&1; then
  cat "$tmp.log"; rm -f "$tmp.log"
  echo "not ok second-build: the second build failed"
  exit 1
fi
rm -f "$tmp.log"
failed=0
for f in x64cpu.efi x64cpu.ffs x64cpu.fv; do
  if cmp "$build/$f" "$tmp/$f"; then
    echo "ok same-$f"
  else
    echo "not ok same-$f: two builds of one tree differ"
    failed=1
  fi
done
echo "1..3"
exit $failed
