#!/usr/bin/env python3
"""Makes the symbol file's functions findable by their source names in gdb: the compiler gives
the abstract description of an inlined function (and of each out-of-line copy of one) its
Microsoft-mangled linkage name, which gdb cannot demangle, so `break Name` found no inlined
function. Every DW_AT_linkage_name of .debug_abbrev becomes DW_AT_description, which gdb does
not read: the form (a string) and so every byte of .debug_info stay as they are, and gdb names
the functions from DW_AT_name and their scopes.

  debug_names.py x64cpu.debug     (rewritten in place)
"""
import struct
import sys

DW_AT_linkage_name = 0x6E
DW_AT_description = 0x5A
DW_FORM_implicit_const = 0x21


def uleb(data, at):
    value = shift = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    strings = struct.unpack_from("<I", data, pe + 12)[0] + 18 * struct.unpack_from("<I", data, pe + 16)[0]
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode()
        if raw.startswith("/"):  # a long name, in the COFF string table
            at = strings + int(raw[1:])
            raw = data[at:data.index(b"\0", at)].decode()
        size, offset = struct.unpack_from("<II", data, table + 40 * i + 16)
        yield raw, offset, size


def rename(data, start, size):
    """Rewrites the linkage-name attributes of the abbreviation tables in data[start:start+size]."""
    at, end, renamed = start, start + size, 0
    while at < end:
        code, at = uleb(data, at)
        if code == 0:  # the end of one unit's table
            continue
        _, at = uleb(data, at)  # tag
        at += 1                 # children
        while True:
            attr_at = at
            attr, at = uleb(data, at)
            form, at = uleb(data, at)
            if form == DW_FORM_implicit_const:
                _, at = uleb(data, at)  # (an SLEB128: skipped the same way)
            if attr == 0 and form == 0:
                break
            if attr == DW_AT_linkage_name:
                data[attr_at] = DW_AT_description
                renamed += 1
    return renamed


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    abbrev = [(o, s) for name, o, s in sections(data) if name == ".debug_abbrev"]
    if not abbrev:
        raise SystemExit("debug_names: %s has no .debug_abbrev" % path)
    rename(data, *abbrev[0])
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
