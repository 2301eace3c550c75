#!/usr/bin/env python3
"""Packs the testbed's init program into an initramfs: a newc ("070701") cpio archive with
/dev/console (character device 5:1, the console the kernel opens for init), /proc, /sys and
/init, uncompressed. The archive is byte-for-byte reproducible (fixed inode numbers, times 0).

    make_initramfs.py INIT OUTPUT
"""
import stat
import sys


def entry(name, mode, data=b"", ino=0, rdev=(0, 0), nlink=1):
    """One newc member: the 110-byte header, the name with its NUL, padding to 4, the data,
    padding to 4."""
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = header + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    init = open(sys.argv[1], "rb").read()
    archive = b"".join([
        entry(".", stat.S_IFDIR | 0o755, ino=1, nlink=2),
        entry("dev", stat.S_IFDIR | 0o755, ino=2, nlink=2),
        entry("dev/console", stat.S_IFCHR | 0o600, ino=3, rdev=(5, 1)),
        entry("proc", stat.S_IFDIR | 0o755, ino=4, nlink=2),
        entry("sys", stat.S_IFDIR | 0o755, ino=5, nlink=2),
        entry("init", stat.S_IFREG | 0o755, init, ino=6),
        entry("TRAILER!!!", 0),
    ])
    archive += b"\0" * (-len(archive) % 512)
    with open(sys.argv[2], "wb") as f:
        f.write(archive)


if __name__ == "__main__":
    main()
