#!/usr/bin/env bash
# Builds the driver image, the host tests (plain and AddressSanitizer + UndefinedBehaviorSanitizer)
# and the QEMU testbed, then runs every test. Exits non-zero if any test failed.
set -u
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
common=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo)
status=0
rm -f build/junit.xml build-sanitize/junit.xml

cmake -S . -B build "${common[@]}" >/dev/null || exit 1
cmake --build build -j"$jobs" || exit 1
cmake -S . -B build-sanitize "${common[@]}" -DX64CPU_SANITIZE=ON -DX64CPU_BUILD_IMAGE=OFF \
      -DX64CPU_BUILD_TESTBED=OFF -DX64CPU_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build build-sanitize -j"$jobs" || exit 1

echo "=== tests: host, image and QEMU testbed ==="
ctest --test-dir build -j"$jobs" --output-on-failure --output-junit "$PWD/build/junit.xml" || status=1
echo "=== tests: host under AddressSanitizer + UndefinedBehaviorSanitizer ==="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize -j"$jobs" --output-on-failure --output-junit "$PWD/build-sanitize/junit.xml" || status=1
echo "=== summary ==="
python3 tools/test_summary.py --env "sanitizers=ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1" \
  "plain=build/junit.xml" "sanitizers=build-sanitize/junit.xml" || status=1
exit $status
