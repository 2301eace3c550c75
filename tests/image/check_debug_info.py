#!/usr/bin/env python3
"""The symbol file x64cpu.debug describes the image that runs: its code, data and relocations
are x64cpu.efi's byte for byte at the same addresses, it carries DWARF line and type
information (CpuDriverEntry with its source line), and x64cpu.efi carries none.

  check_debug_info.py x64cpu.efi x64cpu.debug
"""
import re
import shutil
import struct
import subprocess
import sys


def sections(path):
    """{name: (virtual address, virtual size, bytes)}; long names ("/4") resolved."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    symtab, nsyms = struct.unpack_from("<II", data, pe + 12)
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    strings = symtab + 18 * nsyms
    out = {}
    for i in range(count):
        raw, vsize, va, rsize, roff = struct.unpack_from("<8sIIII", data, pe + 24 + optional + 40 * i)
        name = raw.rstrip(b"\0").decode()
        if name.startswith("/") and symtab:
            start = strings + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode()
        out[name] = (va, vsize, data[roff:roff + min(vsize, rsize)])
    return out


def main():
    image, debug = sys.argv[1], sys.argv[2]
    a, b = sections(image), sections(debug)
    failed = checks = 0

    def check(ok, name, why=""):
        nonlocal failed, checks
        checks += 1
        print(("ok %s" % name) if ok else ("not ok %s: %s" % (name, why)))
        failed += not ok

    for name in (".text", ".data", ".reloc"):
        check(name in a and name in b and a[name] == b[name], "same-%s" % name.strip("."),
              "%s differs between the image and the symbol file" % name)
    # The symbol file's read-only data adds its debug directory after the image's.
    check(".rdata" in b and b[".rdata"][0] == a[".rdata"][0] and b[".rdata"][2].startswith(a[".rdata"][2]),
          "same-rdata", ".rdata of the image is not the start of the symbol file's")
    check(not any(n.startswith(".debug") or n.startswith("/") for n in a), "image-has-no-debug-sections",
          "x64cpu.efi carries %s" % [n for n in a if n.startswith(".debug") or n.startswith("/")])
    for name in (".debug_info", ".debug_line", ".debug_abbrev", ".debug_str", ".debug_frame"):
        check(name in b, "symbol-file-has-%s" % name.strip(".").replace("_", "-"), "%s missing" % name)
    dwarfdump = shutil.which("llvm-dwarfdump") or shutil.which("llvm-dwarfdump-14")
    if dwarfdump:
        out = subprocess.run([dwarfdump, "--name=CpuDriverEntry", debug], capture_output=True, text=True).stdout
        check("DW_AT_decl_file" in out and "driver_entry.cpp" in out, "entry-has-source-line",
              "CpuDriverEntry has no DW_AT_decl_file in driver_entry.cpp")
        # Names gdb can break on: the concrete functions carry no MSVC-mangled linkage name.
        out = subprocess.run([dwarfdump, "--name=LoadBootGdt", debug], capture_output=True, text=True).stdout
        check("DW_TAG_subprogram" in out and "DW_AT_linkage_name" not in out, "plain-function-names",
              "LoadBootGdt missing or described by its mangled name")
        # Nor the inlined ones (their abstract descriptions): gdb cannot demangle those names.
        out = subprocess.run([dwarfdump, "--debug-info", debug], capture_output=True, text=True).stdout
        check("DW_AT_linkage_name" not in out and "DW_TAG_inlined_subroutine" in out, "no-mangled-names",
              "%d DW_AT_linkage_name attributes" % out.count("DW_AT_linkage_name"))
        # Call-frame information for the driver's functions, LoadBootGdt's among them.
        frames = subprocess.run([dwarfdump, "--debug-frame", debug], capture_output=True, text=True).stdout
        symbols = subprocess.run([dwarfdump, "--name=LoadBootGdt", "--show-children=0", debug], capture_output=True,
                                 text=True).stdout
        low = re.search(r"DW_AT_low_pc\s+\(0x([0-9a-f]+)\)", symbols)
        ranges = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"FDE cie=\w+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)", frames)]
        check(low and any(a <= int(low.group(1), 16) < b for a, b in ranges), "frame-information",
              "no call-frame entry covers LoadBootGdt (%d entries)" % len(ranges))
    print("1..%d" % checks)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
