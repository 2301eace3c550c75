#!/usr/bin/env python3
"""Places x64cpu.ffs in a firmware volume of its own, x64cpu.fv, that a platform can put into its
flash layout as it stands or merge into a volume of its own (README, "Integration into a
firmware volume").

  fv_pack.py x64cpu.ffs x64cpu.fv [--block-size N]

The volume (the PI layouts of volume 3, firmware storage):

  EFI_FIRMWARE_VOLUME_HEADER (56 bytes, then the block map)
    ZeroVector       16 zero bytes
    FileSystemGuid   EFI_FIRMWARE_FILE_SYSTEM2_GUID: the files are FFS files of the 24-bit size
    FvLength         the whole volume, header included: a whole number of blocks
    Signature        "_FVH"
    Attributes       read and write enabled and their capabilities, memory mapped, sticky
                     write, ERASE_POLARITY (erased flash reads 1: free space is 0xFF and file
                     states are stored complemented) and EFI_FVB2_ALIGNMENT_8 (every file
                     starts on an 8-byte boundary; the driver's file asks no data alignment)
    HeaderLength     72: the header and its block map
    Checksum         makes the 16-bit words of the header sum to 0
    ExtHeaderOffset  0 (no extended header)
    Revision         2 (EFI_FVH_REVISION)
    BlockMap         {NumBlocks, 4096}, then the terminating {0, 0}
  the driver's FFS file at offset 72 (8-byte aligned), its State byte 0xF8 (header
  construction, header valid and data valid, complemented for erase polarity 1), then free
  space of 0xFF to the end of the last block.
"""
import argparse
import struct
import uuid

EFI_FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3")
EFI_FVH_SIGNATURE = b"_FVH"
EFI_FVH_REVISION = 2

EFI_FVB2_READ_DISABLED_CAP = 0x00000001
EFI_FVB2_READ_ENABLED_CAP = 0x00000002
EFI_FVB2_READ_STATUS = 0x00000004
EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008
EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010
EFI_FVB2_WRITE_STATUS = 0x00000020
EFI_FVB2_STICKY_WRITE = 0x00000200
EFI_FVB2_MEMORY_MAPPED = 0x00000400
EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_ALIGNMENT_8 = 0x00030000
ATTRIBUTES = (EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS
              | EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS
              | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_8)
FILE_ALIGNMENT = 8
FFS_STATE_OFFSET = 23
ERASED = 0xFF


def checksum16(data):
    return (-sum(struct.unpack("<%dH" % (len(data) // 2), data))) & 0xFFFF


def volume(ffs, block_size):
    header_length = 56 + 16
    if len(ffs) < 24:
        raise SystemExit("fv_pack: not an FFS file")
    size = int.from_bytes(ffs[20:23], "little")
    if size != len(ffs):
        raise SystemExit("fv_pack: the FFS file's size field says %d, the file has %d bytes" % (size, len(ffs)))
    used = header_length + len(ffs)
    blocks = (used + block_size - 1) // block_size
    length = blocks * block_size
    header = bytearray(bytes(16) + EFI_FIRMWARE_FILE_SYSTEM2_GUID.bytes_le
                       + struct.pack("<Q4sIHHHBB", length, EFI_FVH_SIGNATURE, ATTRIBUTES, header_length, 0, 0, 0,
                                     EFI_FVH_REVISION)
                       + struct.pack("<IIII", blocks, block_size, 0, 0))
    assert len(header) == header_length and header_length % FILE_ALIGNMENT == 0
    struct.pack_into("<H", header, 50, checksum16(bytes(header)))
    file = bytearray(ffs)
    # The state bits a volume of erase polarity 1 stores: the complement of the set bits.
    file[FFS_STATE_OFFSET] = ~file[FFS_STATE_OFFSET] & 0xFF
    return bytes(header) + bytes(file) + bytes([ERASED]) * (length - used)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ffs")
    ap.add_argument("fv")
    ap.add_argument("--block-size", type=int, default=4096)
    args = ap.parse_args()
    with open(args.ffs, "rb") as f:
        ffs = f.read()
    with open(args.fv, "wb") as f:
        f.write(volume(ffs, args.block_size))


if __name__ == "__main__":
    main()
