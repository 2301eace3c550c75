#!/usr/bin/env python3
"""Packs x64cpu.efi into x64cpu.ffs, a PI firmware file for a firmware volume.

  ffs_pack.py x64cpu.efi x64cpu.ffs

The file (the PI layouts of volume 3, firmware storage):

  EFI_FFS_FILE_HEADER (24 bytes)
    Name            the driver's file GUID (FILE_GUID below), the name a platform's volume
                    description and its load-order lists use
    IntegrityCheck  Header: makes the 24 header bytes sum to 0, counted with State and File 0;
                    File: makes the file's data (all bytes after the header) plus itself sum
                    to 0, since Attributes has FFS_ATTRIB_CHECKSUM
    Type            EFI_FV_FILETYPE_DRIVER (0x07): dispatched by the DXE core
    Attributes      FFS_ATTRIB_CHECKSUM (0x40); data alignment 0 (the DXE core copies the
                    image out of the volume before loading it, so it never runs in place)
    Size            24-bit size of the whole file, header included
    State           EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
                    (0x07) for a volume whose erase polarity is 0; a volume of erase polarity 1
                    stores the complement (0xF8): the volume builder owns this byte
  sections, each an EFI_COMMON_SECTION_HEADER (Size[3] with the header, Type) and each starting
  4-byte aligned from the start of the file:
    EFI_SECTION_PE32 (0x10)            x64cpu.efi byte for byte
    EFI_SECTION_DXE_DEPEX (0x13)       PUSH <platform configuration database protocol> END
    EFI_SECTION_USER_INTERFACE (0x15)  "x64cpu", UTF-16LE, NUL-terminated

The dependency: the driver reads the platform's settings (AP sleep mode, expected processor
count) from the platform configuration database protocol once, during its entry; dispatched
before that protocol exists it would silently take the defaults. Everything else it uses is
either the DXE core's own (boot services, DXE services, HOB list) or looked up when used
(status code, SMM base). It must not depend on the timer architectural protocol, which it uses
when present: the timer driver itself needs this driver's EFI_CPU_ARCH_PROTOCOL.
"""
import struct
import sys
import uuid

FILE_GUID = uuid.UUID("0282e7df-d517-436e-86a7-189926ed1d60")
PLATFORM_SETTINGS_PROTOCOL_GUID = uuid.UUID("11b34006-d85b-4d0a-a290-d5a571310ef7")
USER_INTERFACE_NAME = "x64cpu"

EFI_FV_FILETYPE_DRIVER = 0x07
FFS_ATTRIB_CHECKSUM = 0x40
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_SECTION_PE32 = 0x10
EFI_SECTION_DXE_DEPEX = 0x13
EFI_SECTION_USER_INTERFACE = 0x15
DEPEX_PUSH = 0x02
DEPEX_END = 0x08
FILE_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
SIZE_LIMIT = 0xFFFFFF  # beyond it the extended headers (EFI_FFS_FILE_HEADER2) would be needed


def guid_bytes(guid):
    """EFI_GUID in memory: Data1, Data2, Data3 little-endian, Data4 as is."""
    return guid.bytes_le


def size24(n):
    if n > SIZE_LIMIT:
        raise SystemExit("ffs_pack: %d bytes do not fit a 24-bit size" % n)
    return struct.pack("<I", n)[:3]


def section(kind, payload):
    return size24(SECTION_HEADER_SIZE + len(payload)) + bytes([kind]) + payload


def checksum8(data):
    return (-sum(data)) & 0xFF


def dependency_expression():
    return bytes([DEPEX_PUSH]) + guid_bytes(PLATFORM_SETTINGS_PROTOCOL_GUID) + bytes([DEPEX_END])


def pack(image):
    if image[:2] != b"MZ":
        raise SystemExit("ffs_pack: not a PE image")
    sections = [section(EFI_SECTION_PE32, image),
                section(EFI_SECTION_DXE_DEPEX, dependency_expression()),
                section(EFI_SECTION_USER_INTERFACE, (USER_INTERFACE_NAME + "\0").encode("utf-16-le"))]
    data = b""
    for s in sections:
        data += b"\0" * (-(FILE_HEADER_SIZE + len(data)) % 4) + s
    size = FILE_HEADER_SIZE + len(data)
    header = bytearray(guid_bytes(FILE_GUID) + b"\0\0" + bytes([EFI_FV_FILETYPE_DRIVER, FFS_ATTRIB_CHECKSUM])
                       + size24(size) + b"\0")
    header[16] = checksum8(header)
    header[17] = checksum8(data)
    header[23] = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
    return bytes(header) + data


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        image = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(pack(image))


if __name__ == "__main__":
    main()
