#!/usr/bin/env python3
"""Every CTest name is short, printable and unique, so that any test can be run again by name
(`ctest -R '^name$'`) and names match between builds: a parameterized suite without a name
generator would put the printed bytes of its parameter (addresses among them) into the name.

  check_test_names.py CTEST BUILD_DIR
"""
import re
import subprocess
import sys

listing = subprocess.run([sys.argv[1], "--test-dir", sys.argv[2], "-N"], capture_output=True, text=True,
                         errors="replace").stdout
names = [m.group(1) for m in re.finditer(r"^\s*Test\s+#\d+: (.*)$", listing, re.M)]
# "/<index>" at the end: a case of a parameterized suite named only by its place in the list.
bad = [n for n in names if not re.fullmatch(r"[A-Za-z0-9_./-]{1,160}", n) or re.search(r"/\d+$", n)]
seen, doubled = set(), set()
for n in names:
    (doubled if n in seen else seen).add(n)
for n in bad:
    print("not ok name: %r" % n)
for n in sorted(doubled):
    print("not ok unique: %r" % n)
print("%d names, %d not short and printable or named by index only, %d doubled" % (len(names), len(bad), len(doubled)))
sys.exit(1 if bad or doubled or not names else 0)
