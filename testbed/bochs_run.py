#!/usr/bin/env python3
"""Boots the testbed under Bochs for one scenario and one configuration, and judges the run.

Bochs is a second, independent implementation of the architecture beside QEMU's TCG. It has no
PVH loader and no fw_cfg, so the machine is put together like this:
  - the runner writes a disk image: boot/bochs_boot_sector.S, a settings block (an
    hvm_start_info with the command line and the PVH modules, the machine record with the
    processor count and RAM size, the list of files to load), the testbed's loaded image (its
    ELF PT_LOAD segments, for 1 MiB) and, with --linux, the kernel and initramfs as PVH modules
    named as the fw_cfg files are on QEMU. (Bochs's optramimage would be simpler, but Bochs 2.7
    put only the first 128 KiB of the testbed at 1 MiB; the rest read as zeros.)
  - the BIOS (fastboot) boots the sector, which loads the files, copies the BIOS's E820 map into
    the start info and enters the testbed's PVH entry as QEMU's loader does;
  - the UART goes to a file; the run ends when the testbed writes "Shutdown" to port 0x8900
    (after the isa-debug-exit write QEMU would have ended on), which Bochs reports as a panic.

A run passes when the serial output passes the QEMU runner's judgement (no "not ok" line,
"N passed, 0 failed" with N matching the "ok" lines) and Bochs ended through the shutdown port.
A triple fault is a panic of its own (reset_on_triple_fault=0), so a crashed boot never boots
again.

Configuration names: bochs-intel (Ice Lake client: MONITOR/MWAIT, x2APIC), bochs-amd (Ryzen),
each optionally followed by -smpN (and a topology such as -2s2c2t: sockets, cores per socket,
threads per core), then by a sleep mode (-halt, -monitor, -spin: the answer to platform setting
token 0x4EA) and by -expect (the expected-processor-count setting answers the machine record's
processor count), as for qemu_run.py.
"""
import argparse
import os
import pty
import re
import select
import signal
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_run import (DRIVER_PARTS, EXIT_PASSED, SKIP, SLEEP_MODES, KernelConsoleFilter, end_emulator,  # noqa: E402
                      judge, linux_problem, scenario_skipped, start_emulator)

# Bochs's clock follows the instruction count: its TSC ticks once per instruction, whatever
# the model's CPUID says. The Intel models from Skylake on report a nominal TSC rate in CPUID
# leaves 0x15/0x16 (Ice Lake: 1497.6 MHz) that the TSC then does not run at, and every AMD model
# from family 10h on offers hardware P-states (CPUID 0x80000007 EDX bit 7) without the P-state
# MSRs. So bochs-intel is Haswell (MONITOR/MWAIT, x2APIC, no leaf 0x15: the driver measures the
# TSC against the PIT) and bochs-amd the K8 Turion 64 (no hardware P-states). The others stay
# selectable by hand.
CPU_MODELS = {
    "bochs-intel": "corei7_haswell_4770",
    "bochs-amd": "turion64_tyler",
    "bochs-icelake": "corei7_icelake_u",
    "bochs-tigerlake": "tigerlake",
    "bochs-ryzen": "ryzen",
}

BIOS = "/usr/share/bochs/BIOS-bochs-latest"
VGA_BIOS_CANDIDATES = ["/usr/share/seabios/vgabios-stdvga.bin", "/usr/share/vgabios/vgabios.bin",
                       "/usr/share/bochs/VGABIOS-lgpl-latest"]
INSTALL_HINT = "apt-get install -y --no-install-recommends bochs bochs-term bochsbios"

# Settings block (boot/bochs_boot_sector.S reads the first two fields and fills the memory map).
SETTINGS_ADDRESS = 0x10000
SETTINGS_ENTRY_AT = 0x38
MACHINE_RECORD_AT = 0x40
FILES_AT = 0x60
MAX_FILES = 8
CMDLINE_AT = 0x100
MEMMAP_AT = 0x800
MODLIST_AT = 0xE00
MODNAMES_AT = 0xF00
SETTINGS_SIZE = 0x1000
PVH_MAGIC = 0x336EC578
MACHINE_MAGIC = 0x454E494843414D42  # "BMACHINE": the machine record of a Bochs boot
TESTBED_ADDRESS = 0x100000
MODULE_BASE = 0x10000000             # the Linux files, above anything the BIOS touches at boot

# MSRs the Bochs models lack but the processors they model have. Everything else unknown raises
# #GP (ignore_bad_msrs=0), as on hardware, so a driver that touches a missing MSR is seen.
# Format (Bochs's configurable MSRs): index, type (0: read-write), reset value, reserved bits
# and ignored bits, each 64-bit value as two 32-bit halves.
MSR_DEFINITIONS = {
    # IA32_PLATFORM_ID (Intel family 6 and later): platform id 0; the microcode loader reads it.
    # IA32_MISC_ENABLE: fast strings, BTS and PEBS unavailable, MONITOR/MWAIT enabled (bit 18);
    # Linux reads it early on every Intel processor.
    name: "17 0 00000000 00000000 00000000 00000000 00000000 00000000\n"
          "1a0 0 00000000 00041801 00000000 00000000 00000000 00000000\n"
    for name in ("bochs-intel", "bochs-icelake", "bochs-tigerlake")
}
# The Ryzen model's missing P-state MSRs read 0 instead of raising #GP.
IGNORE_BAD_MSRS = {"bochs-ryzen"}

# The testbed writes the shutdown port; the Linux init powers off through ACPI.
SHUTDOWN_RE = re.compile(r"Shutdown port: shutdown requested|ACPI control: soft power off")


def parse_config(name):
    """(configuration, processor count, sleep-mode setting or None, -expect, (S, C, T) or None)."""
    m = re.fullmatch(r"(.+?)(?:-smp(\d+))?(?:-(\d+)s(\d+)c(\d+)t)?(?:-(halt|monitor|spin))?(-expect)?", name)
    if not m or m.group(1) not in CPU_MODELS:
        raise SystemExit("unknown configuration %r (known: %s)" % (name, ", ".join(CPU_MODELS)))
    smp = int(m.group(2) or 1)
    topology = tuple(int(m.group(i)) for i in (3, 4, 5)) if m.group(3) else None
    if topology and topology[0] * topology[1] * topology[2] != smp:
        raise SystemExit("configuration %r: %d processors are not %d x %d x %d" % ((name, smp) + topology))
    sleep = SLEEP_MODES[m.group(6)] if m.group(6) else None
    return m.group(1), smp, sleep, m.group(7) is not None, topology


def load_elf(path):
    """(flat image of the PT_LOAD segments from TESTBED_ADDRESS, PVH entry address)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit("%s is not an ELF64 file" % path)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    image = bytearray()
    entry = None
    for i in range(phnum):
        p_type, _, p_offset, _, p_paddr, p_filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1 and p_filesz:
            if p_paddr < TESTBED_ADDRESS:
                raise SystemExit("%s: a segment below 1 MiB" % path)
            at = p_paddr - TESTBED_ADDRESS
            if len(image) < at + p_filesz:
                image.extend(bytes(at + p_filesz - len(image)))
            image[at:at + p_filesz] = data[p_offset:p_offset + p_filesz]
        elif p_type == 4:  # PT_NOTE: the PVH entry note (type 18, name "Xen")
            off, end = p_offset, p_offset + p_filesz
            while off + 12 <= end:
                namesz, descsz, ntype = struct.unpack_from("<III", data, off)
                name = data[off + 12:off + 12 + namesz]
                desc = off + 12 + ((namesz + 3) & ~3)
                if ntype == 18 and name.rstrip(b"\0") == b"Xen":
                    entry, = struct.unpack_from("<I", data, desc)
                off = desc + ((descsz + 3) & ~3)
    if entry is None:
        raise SystemExit("%s has no PVH entry note" % path)
    return bytes(image), entry


def settings_block(command_line, entry, cpus, memory_bytes, modules, files):
    """The block the boot sector reads to SETTINGS_ADDRESS; modules: [(name, address, size)];
    files: [(address, first LBA, sectors)] for the boot sector to load."""
    block = bytearray(SETTINGS_SIZE)
    if len(files) > MAX_FILES or len(modules) > 4:
        raise SystemExit("too many files for the settings block")
    struct.pack_into("<I", block, FILES_AT, len(files))
    for i, f in enumerate(files):
        struct.pack_into("<III", block, FILES_AT + 4 + 12 * i, *f)
    cmd = command_line.encode() + b"\0"
    if len(cmd) > MEMMAP_AT - CMDLINE_AT:
        raise SystemExit("command line too long")
    block[CMDLINE_AT:CMDLINE_AT + len(cmd)] = cmd
    names_at = MODNAMES_AT
    for i, (name, address, size) in enumerate(modules):
        raw = name.encode() + b"\0"
        block[names_at:names_at + len(raw)] = raw
        struct.pack_into("<QQQQ", block, MODLIST_AT + 32 * i, address, size, SETTINGS_ADDRESS + names_at, 0)
        names_at += len(raw)
    struct.pack_into("<IIIIQQQQII", block, 0, PVH_MAGIC, 1, 0, len(modules),
                     SETTINGS_ADDRESS + MODLIST_AT if modules else 0, SETTINGS_ADDRESS + CMDLINE_AT, 0,
                     SETTINGS_ADDRESS + MEMMAP_AT, 0, 0)
    struct.pack_into("<I", block, SETTINGS_ENTRY_AT, entry)
    struct.pack_into("<QIIQ", block, MACHINE_RECORD_AT, MACHINE_MAGIC, cpus, 0, memory_bytes)
    return bytes(block)


def command_line(args):
    words = ["scenario=%s" % args.scenario]
    if args.require:
        words.append("require=" + ",".join(args.require))
    if args.sleep is not None:
        words.append("sleep=%d" % args.sleep)
    if args.expect_cpus:
        words.append("expect-cpus")
    if args.topology:
        words.append("topology=%d,%d,%d" % args.topology)
    if args.append:
        words.append(args.append)
    return " ".join(words)


def bochsrc(args, model, smp, work):
    vga = next((p for p in VGA_BIOS_CANDIDATES if os.path.isfile(p)), None)
    if args.topology:
        count = "%d:%d:%d" % args.topology
    else:
        count = str(smp)
    lines = [
        "memory: guest=%d, host=%d" % (args.memory, args.memory),
        "cpu: model=%s, count=%s, ips=%d, quantum=%d, reset_on_triple_fault=0, ignore_bad_msrs=%d, msrs=\"%s\""
        % (model, count, args.ips, args.quantum, int(args.base in IGNORE_BAD_MSRS), os.path.join(work, "msrs.def"))
        + (", mwait_is_nop=1" if args.mwait_is_nop else ""),
        "romimage: file=%s, options=fastboot" % BIOS,
        "vgaromimage: file=%s" % vga,
        "ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14",
        "ata0-master: type=disk, path=%s, mode=flat, cylinders=%d, heads=16, spt=63"
        % (os.path.join(work, "boot.img"), args.cylinders),
        "boot: disk",
        "com1: enabled=1, mode=file, dev=%s" % os.path.join(work, "serial.log"),
        "display_library: term",
        "clock: sync=none, time0=946681200",
        "log: %s" % os.path.join(work, "bochs.log"),
        "panic: action=fatal",
        "error: action=report",
        "info: action=report",
        "debug: action=ignore",
    ]
    return "\n".join(lines) + "\n"


def boot(args, model, smp):
    if not shutil.which(args.bochs) or not os.path.isfile(BIOS):
        print("Bochs is not installed (%s)" % INSTALL_HINT)
        return 1
    contents = []  # (address, bytes)
    modules = []
    if args.linux:
        problem = linux_problem(args.linux)
        if problem:
            print("SKIPPED: no Linux kernel to boot: %s" % problem)
            return SKIP
        address = MODULE_BASE
        for name, file in (("opt/x64cpu/kernel", "vmlinuz"), ("opt/x64cpu/initrd", "initramfs.cpio")):
            with open(os.path.join(args.linux, file), "rb") as f:
                data = f.read()
            modules.append((name, address, len(data)))
            contents.append((address, data))
            address = (address + len(data) + 0xFFFFF) & ~0xFFFFF

    image, entry = load_elf(args.testbed)
    contents.insert(0, (TESTBED_ADDRESS, image))
    with open(args.boot_sector, "rb") as f:
        sector = f.read()
    if len(sector) != 512 or sector[510:] != b"\x55\xaa":
        raise SystemExit("%s is not a boot sector" % args.boot_sector)
    lba = 1 + SETTINGS_SIZE // 512
    files = []
    for address, data in contents:
        sectors = (len(data) + 511) // 512
        files.append((address, lba, sectors))
        lba += sectors
    block = settings_block(command_line(args), entry, smp, args.memory << 20, modules, files)
    cylinder = 16 * 63 * 512
    args.cylinders = (lba * 512 + cylinder - 1) // cylinder
    work = tempfile.mkdtemp(prefix="x64cpu-bochs-")
    try:
        with open(os.path.join(work, "boot.img"), "wb") as f:
            f.write(sector)
            f.write(block)
            for _, data in contents:
                f.write(data)
                f.write(bytes(-len(data) % 512))
            f.truncate(args.cylinders * cylinder)
        open(os.path.join(work, "serial.log"), "wb").close()
        with open(os.path.join(work, "bochsrc"), "w") as f:
            f.write(bochsrc(args, model, smp, work))
        with open(os.path.join(work, "msrs.def"), "w") as f:
            f.write(MSR_DEFINITIONS.get(args.base, ""))
        with open(os.path.join(work, "debugger.rc"), "w") as f:
            f.write("c\n")  # Debian's Bochs has the internal debugger: run without stopping
        return run_bochs(args, model, smp, work)
    finally:
        if args.keep:
            print("Bochs files kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def run_bochs(args, model, smp, work):
    cmd = [args.bochs, "-q", "-f", os.path.join(work, "bochsrc"), "-rc", os.path.join(work, "debugger.rc")]
    print("$ " + " ".join(cmd) + "   # %s, %d processors, command line \"%s\"" % (model, smp, command_line(args)),
          flush=True)
    # The term display library needs a terminal: a pseudo-terminal whose output is drained.
    master, slave = pty.openpty()
    env = dict(os.environ, TERM="vt100")
    # Its own process group and the parent-death signal: no Bochs outlives this runner.
    proc = start_emulator(cmd, stdin=slave, stdout=slave, stderr=slave, cwd=work, env=env)
    os.close(slave)
    serial_path = os.path.join(work, "serial.log")
    log = open(args.log, "w") if args.log else None
    lines = []
    pending = b""
    offset = 0
    timed_out = False
    start = time.monotonic()
    kernel = KernelConsoleFilter() if args.stream_quiet_kernel else None

    def take(final=False):
        nonlocal pending, offset
        with open(serial_path, "rb") as f:
            f.seek(offset)
            chunk = f.read()
        offset += len(chunk)
        pending += chunk
        while b"\n" in pending or (final and pending):
            if b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
            else:
                raw, pending = pending, b""
            line = raw.decode("utf-8", "replace").rstrip("\r")
            lines.append(line)
            if args.stream and not (kernel and kernel.withholds(line)):
                print(line, flush=True)
            if log:
                log.write(line + "\n")

    try:
        while proc.poll() is None:
            if time.monotonic() - start > args.timeout:
                timed_out = True
                break
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    os.read(master, 65536)
                except OSError:
                    pass
            take()
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        end_emulator(proc)
        os.close(master)
    take(final=True)
    if log:
        log.close()
    elapsed = time.monotonic() - start
    try:
        with open(os.path.join(work, "bochs.log"), errors="replace") as f:
            bochs_log = f.read()
    except OSError:
        bochs_log = ""

    shut_down = SHUTDOWN_RE.search(bochs_log) is not None
    problems = judge(lines, EXIT_PASSED, timed_out, args.timeout)
    if not timed_out and not shut_down:
        panics = [l for l in bochs_log.splitlines() if re.search(r"\bp\[|PANIC|>>PANIC<<", l)]
        problems.append("Bochs did not end through the shutdown port%s" % (
            ": " + panics[0].strip() if panics else " (exit status %d)" % proc.returncode))
    if not args.stream:
        print("\n".join(lines))
    notable = [l for l in bochs_log.splitlines() if re.search(r"\]\s*(e|p)\[|PANIC|ERROR", l)]
    if notable:
        print("--- Bochs log (errors and panics) ---")
        print("\n".join(notable[-20:]))
    print("# bochs: %.1f s host time" % elapsed)
    verdict = "PASSED" if not problems else "FAILED"
    if args.expect_failure:
        missing = [r for r in args.expect_failure if not any(re.search(r, l) for l in lines + problems)]
        if problems and not missing:
            print("--- FAILED AS EXPECTED: %s on %s (%d processors) ---" % (args.scenario, model, smp))
            return 0
        print("--- NOT THE EXPECTED FAILURE: %s on %s (%d processors) ---" % (args.scenario, model, smp))
        for r in missing:
            print("  nothing matches %r" % r)
        for p in problems:
            print("  " + p)
        return 1
    skipped = None if problems else scenario_skipped(lines)
    if skipped:
        print("--- %s on Bochs %s (%d processors): the scenario's own checks skipped ---" % (args.scenario, model, smp))
        print("SKIPPED: the scenario's own checks skipped: %s" % skipped)
        return SKIP
    if problems and kernel and kernel.withheld:
        print("--- the kernel's console (withheld while the run went on) ---\n" + "\n".join(kernel.withheld))
    print("--- %s: %s on Bochs %s (%d processors) ---" % (verdict, args.scenario, model, smp))
    for p in problems:
        print("  " + p)
    return 0 if not problems else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bochs", default="bochs")
    ap.add_argument("--testbed", required=True, help="testbed.elf")
    ap.add_argument("--boot-sector", help="bochs_boot_sector.bin (default: beside testbed.elf)")
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--config", default="bochs-intel")
    ap.add_argument("--smp", type=int, help="overrides the -smpN of the configuration")
    ap.add_argument("--memory", type=int, default=512, help="MiB")
    ap.add_argument("--ips", type=int, default=20000000,
                    help="instructions per emulated second (Bochs's clock follows the instruction count)")
    ap.add_argument("--quantum", type=int, default=16, help="instructions each processor runs in turn")
    ap.add_argument("--timeout", type=int, default=180)
    ap.add_argument("--sleep", type=int, help="AP sleep-mode setting answered for token 0x4EA")
    ap.add_argument("--expect-cpus", action="store_true",
                    help="answer the expected-processor-count setting with the machine's processor count")
    ap.add_argument("--require", action="append", default=[], choices=DRIVER_PARTS,
                    help="a driver part whose checks fail instead of skipping (repeatable)")
    ap.add_argument("--append", help="more testbed command-line words")
    ap.add_argument("--mwait-is-nop", action="store_true",
                    help="Bochs's mwait_is_nop: MWAIT returns at once instead of sleeping (README: MONITOR/MWAIT)")
    ap.add_argument("--stream", action="store_true", help="print the serial output as it arrives")
    ap.add_argument("--stream-quiet-kernel", action="store_true",
                    help="--stream, but the kernel's console of a Linux boot only when the run fails")
    ap.add_argument("--log", help="also write the serial output to this file")
    ap.add_argument("--keep", action="store_true", help="keep the Bochs configuration, log and images")
    ap.add_argument("--linux", metavar="DIR", help="place DIR/vmlinuz and DIR/initramfs.cpio in RAM as PVH modules")
    ap.add_argument("--expect-failure", metavar="REGEX", action="append",
                    help="succeed only when the run fails and a serial line or a problem matches REGEX")
    args = ap.parse_args()
    args.stream = args.stream or args.stream_quiet_kernel

    args.base, smp, sleep, expect, args.topology = parse_config(args.config)
    model = CPU_MODELS[args.base]
    if args.smp:
        smp = args.smp
    if args.sleep is None:
        args.sleep = sleep
    args.expect_cpus = args.expect_cpus or expect
    args.require = list(dict.fromkeys(args.require))
    if args.boot_sector is None:
        args.boot_sector = os.path.join(os.path.dirname(os.path.abspath(args.testbed)), "bochs_boot_sector.bin")
    for path in (args.testbed, args.boot_sector):
        if not os.path.exists(path):
            print("%s does not exist" % path)
            return 1
    return boot(args, model, smp)


if __name__ == "__main__":
    sys.exit(main())
