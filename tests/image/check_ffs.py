#!/usr/bin/env python3
"""Reads x64cpu.ffs as a DXE core's firmware-volume code would, from the PI layouts (volume 3:
EFI_FFS_FILE_HEADER, EFI_COMMON_SECTION_HEADER; volume 2: the DXE dependency expression), and
checks every field: name, type, attributes, size, state, both checksums, section alignment and
sizes, the PE32 section against x64cpu.efi, the dependency expression against the driver's own
protocol GUID, the user-interface name. Then it breaks copies of the file one field at a time
and requires the reader to refuse each, so a check that cannot fail shows.

  check_ffs.py x64cpu.ffs x64cpu.efi driver/uefi/platform_settings.h
"""
import re
import struct
import sys
import uuid

# The driver's file GUID, as the README gives it to platform integrators.
DRIVER_FILE_GUID = uuid.UUID("0282e7df-d517-436e-86a7-189926ed1d60")


def header_guid(path, name):
    """The GUID a C header #defines as {0x..., 0x..., 0x..., {8 bytes}}, in EFI_GUID byte order."""
    text = open(path).read()
    m = re.search(r"#define\s+%s\s*\\?\s*\{([^}]*)\{([^}]*)\}" % name, text)
    head = [int(v, 16) for v in m.group(1).replace(",", " ").split()]
    tail = bytes(int(v, 16) for v in m.group(2).replace(",", " ").split())
    return struct.pack("<IHH", *head) + tail


def problems(ffs, image, settings_guid):
    """Every way FFS differs from the driver file it must be; empty when it is right."""
    out = []

    def need(ok, why):
        if not ok:
            out.append(why)
        return ok

    if not need(len(ffs) >= 24, "shorter than EFI_FFS_FILE_HEADER"):
        return out
    name, check_header, check_file, kind, attributes, size3, state = struct.unpack_from("<16sBBBB3sB", ffs)
    size = int.from_bytes(size3, "little")
    need(uuid.UUID(bytes_le=name) == DRIVER_FILE_GUID, "Name is %s" % uuid.UUID(bytes_le=name))
    need(kind == 0x07, "Type 0x%02x, not EFI_FV_FILETYPE_DRIVER" % kind)
    need(attributes == 0x40, "Attributes 0x%02x: FFS_ATTRIB_CHECKSUM alone expected (no large file, "
         "not fixed, data alignment 0)" % attributes)
    need(size == len(ffs), "Size %d, the file has %d bytes" % (size, len(ffs)))
    need(state == 0x07, "State 0x%02x: header construction, header valid and data valid expected" % state)
    # The header checksum is taken with State and the file checksum at zero.
    header = bytearray(ffs[:24])
    header[17] = 0
    header[23] = 0
    need(sum(header) & 0xFF == 0, "IntegrityCheck.Checksum.Header does not make the header sum to 0")
    need((sum(ffs[24:size]) + check_file) & 0xFF == 0,
         "IntegrityCheck.Checksum.File does not make the data sum to 0")

    sections = []
    offset = 24
    while offset < min(size, len(ffs)):
        if not need(offset % 4 == 0, "section at file offset %d is not 4-byte aligned" % offset):
            break
        if not need(offset + 4 <= size, "section header at %d runs past the file" % offset):
            break
        length = int.from_bytes(ffs[offset:offset + 3], "little")
        if not need(4 <= length <= size - offset and length != 0xFFFFFF,
                    "section at %d has size %d (%d bytes left)" % (offset, length, size - offset)):
            break
        sections.append((ffs[offset + 3], ffs[offset + 4:offset + length], offset))
        end = offset + length
        offset = (end + 3) & ~3
        if offset > end and offset <= size:
            need(ffs[end:offset] == b"\0" * (offset - end), "padding after the section at %d is not zero" % end)
    need(offset >= size, "sections do not end at the file's end")
    need([s[0] for s in sections] == [0x10, 0x13, 0x15],
         "section types %s, expected PE32 (0x10), DXE_DEPEX (0x13), USER_INTERFACE (0x15)" %
         [hex(s[0]) for s in sections])
    by_type = {s[0]: s[1] for s in sections}
    need(by_type.get(0x10) == image, "the PE32 section is not x64cpu.efi byte for byte")
    need(by_type.get(0x13) == b"\x02" + settings_guid + b"\x08",
         "the dependency expression is not PUSH <platform configuration database protocol> END")
    need(by_type.get(0x15) == "x64cpu\0".encode("utf-16-le"), "the user-interface name is not \"x64cpu\"")
    need(sections and sections[-1][2] + 4 + len(sections[-1][1]) == size,
         "the last section does not end at the file's end (the file must not be padded)")
    return out


def broken(ffs, offset, value, keep_checksums):
    """FFS with one byte changed; with keep_checksums both checksums are made right again, so
    that only the check of the changed field itself can see it."""
    b = bytearray(ffs)
    b[offset] = value(b[offset])
    if keep_checksums:
        b[16] = b[17] = 0
        state, b[23] = b[23], 0
        b[17] = (-sum(b[24:])) & 0xFF
        b[16] = (-(sum(b[:24]) - b[17])) & 0xFF
        b[23] = state
    return bytes(b)


def main():
    ffs = open(sys.argv[1], "rb").read()
    image = open(sys.argv[2], "rb").read()
    settings_guid = header_guid(sys.argv[3], "PLATFORM_SETTINGS_PROTOCOL_GUID")
    failed = 0
    count = 0

    def check(ok, name, why):
        nonlocal failed, count
        count += 1
        if not ok:
            failed += 1
        print("ok %s" % name if ok else "not ok %s: %s" % (name, why))

    found = problems(ffs, image, settings_guid)
    check(not found, "ffs-file", "; ".join(found))
    # Each field broken alone must be seen (checksums recomputed where the fault is elsewhere).
    flip = lambda v: v ^ 0x01
    cases = [
        ("name", 0, flip), ("header-checksum", 16, flip), ("file-checksum", 17, flip), ("type", 18, lambda v: 0x05),
        ("attributes", 19, lambda v: v | 0x38), ("size", 20, flip), ("state", 23, lambda v: 0xF8),
        ("pe32-byte", 24 + 4 + 0x100, flip), ("depex-opcode", None, None), ("section-size", 24, lambda v: v + 1),
    ]
    depex_at = 24 + ((4 + len(image) + 3) & ~3)
    for name, offset, change in cases:
        if name == "depex-opcode":
            offset, change = depex_at + 4, lambda v: 0x06  # TRUE instead of PUSH
        bad = broken(ffs, offset, change, keep_checksums=name not in ("header-checksum", "file-checksum"))
        check(problems(bad, image, settings_guid), "ffs-refuses-broken-%s" % name,
              "a file with its %s changed (offset %d) passes" % (name, offset))
    print("1..%d" % count)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
