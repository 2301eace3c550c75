#!/usr/bin/env python3
"""The firmware volume x64cpu.fv as an independent parser reads it: UEFIExtract (Debian's
uefitool-cli, the command-line UEFITool) must find the FFSv2 volume with a valid header
checksum and erase polarity 1, the driver's file by its GUID at an 8-byte boundary with valid
header and data checksums and its state stored for that polarity, and the PE32 (x64cpu.efi byte
for byte), DXE dependency and user-interface sections; it must print no warning but the one any
volume without the reset vector's file gets. A copy with its header checksum broken and one with
its data checksum broken must draw UEFIExtract's warnings. Skips (77) without UEFIExtract.

  check_fv.py x64cpu.fv x64cpu.efi
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
VOLUME_GUID = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"  # EFI_FIRMWARE_FILE_SYSTEM2_GUID
FILE_GUID = "0282E7DF-D517-436E-86A7-189926ED1D60"
# A volume of DXE drivers is not a whole flash image: it has no volume top file (the reset
# vector's), and UEFIExtract says so of any such volume.
NO_TOP_FILE = "parse: not a single Volume Top File is found, the image may be corrupted"

failed = 0
checks = 0


def check(ok, name, why):
    global failed, checks
    checks += 1
    if ok:
        print("ok %s" % name)
    else:
        failed += 1
        print("not ok %s: %s" % (name, why))


def extract(tool, path, mode):
    run = subprocess.run([tool, path, mode], capture_output=True, text=True, timeout=120)
    return [l for l in (run.stdout + run.stderr).splitlines() if l.strip()]


def main():
    fv, efi = sys.argv[1], sys.argv[2]
    tool = shutil.which("UEFIExtract")
    if tool is None:
        print("SKIPPED: UEFIExtract is not installed (apt-get install --no-install-recommends uefitool-cli)")
        return SKIP
    with open(fv, "rb") as f:
        volume = f.read()
    with open(efi, "rb") as f:
        image = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "x64cpu.fv")
        with open(path, "wb") as f:
            f.write(volume)
        messages = extract(tool, path, "report")
        print("\n".join("# UEFIExtract: " + m for m in messages))
        check(all(m == NO_TOP_FILE for m in messages), "no-warnings",
              "UEFIExtract warned: %s" % "; ".join(m for m in messages if m != NO_TOP_FILE))
        with open(path + ".report.txt") as f:
            report = f.read()
        print(report)
        rows = [[c.strip() for c in l.split("|")] for l in report.splitlines()[1:] if "|" in l]
        vol = [r for r in rows if r[0] == "Volume"]
        check(len(vol) == 1 and vol[0][1] == "FFSv2" and VOLUME_GUID in vol[0][5], "one-ffs2-volume",
              "the volumes found: %s" % vol)
        files = [r for r in rows if r[0] == "File"]
        check(len(files) == 1 and files[0][1] == "DXE driver" and FILE_GUID in files[0][5] and files[0][-1] == "x64cpu",
              "the-driver-file", "the files found: %s" % files)
        sections = [r[1] for r in rows if r[0] == "Section"]
        check(sections == ["PE32 image", "DXE dependency", "UI"], "sections", "sections %s" % sections)
        check(len(volume) == int(vol[0][3], 16) if vol else False, "volume-size", "the report's size differs")

        extract(tool, path, "all")
        dump = path + ".dump"

        def info(*parts):
            with open(os.path.join(dump, *parts, "info.txt")) as f:
                return f.read()

        vdir = next(d for d in os.listdir(dump) if VOLUME_GUID in d)
        vinfo = info(vdir)
        check(re.search(r"^Checksum: [0-9A-F]+h, valid$", vinfo, re.M), "volume-header-checksum", vinfo)
        check(re.search(r"^Erase polarity: 1$", vinfo, re.M), "erase-polarity", vinfo)
        fdir = next(d for d in os.listdir(os.path.join(dump, vdir)) if d.endswith(" x64cpu"))
        finfo = info(vdir, fdir)
        check(re.search(r"^Header checksum: [0-9A-F]+h, valid$", finfo, re.M)
              and re.search(r"^Data checksum: [0-9A-F]+h, valid$", finfo, re.M), "file-checksums", finfo)
        base = re.search(r"^Base: ([0-9A-F]+)h$", finfo, re.M)
        check(base and int(base.group(1), 16) % 8 == 0, "file-8-byte-aligned", finfo)
        check(re.search(r"^State: F8h$", finfo, re.M), "file-state-for-polarity-1", finfo)
        pe = next(d for d in os.listdir(os.path.join(dump, vdir, fdir)) if "PE32" in d)
        with open(os.path.join(dump, vdir, fdir, pe, "body.bin"), "rb") as f:
            check(f.read() == image, "pe32-is-the-image", "the PE32 section's body is not x64cpu.efi")

        # The parser does see a broken checksum: the header's, then the file data's.
        for name, offset, want in (("broken-volume-checksum", 50, "volume header checksum is invalid"),
                                   ("broken-data-checksum", 72 + 17, "invalid data checksum")):
            broken = bytearray(volume)
            broken[offset] ^= 1
            bad = os.path.join(tmp, name + ".fv")
            with open(bad, "wb") as f:
                f.write(broken)
            warned = extract(tool, bad, "report")
            check(any(want in m for m in warned), name, "UEFIExtract printed %s" % warned)
    print("1..%d" % checks)
    print("%d passed, %d failed" % (checks - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
