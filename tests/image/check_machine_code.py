#!/usr/bin/env python3
"""Checks machine code of the built driver that no host test can run.

TDCALL: the host VMM may return any value in every register the mask 0xFFEC exposes (RDX, RBX,
RBP, RSI, RDI, R8 to R15). For each TDCALL in the image, the routine around it must
  - zero the exposed registers that carry no argument (RDX, RBX, RBP, RSI, RDI, R8, R9) before
    the call, so no driver value reaches the host;
  - after the call, never address memory through a register the host may have chosen, and
    have restored RBX, RBP, RSI, RDI and R12 to R15 (the registers its caller keeps) by its RET.
MONITOR: RAX carries the whole 64-bit address, so the instruction that last writes RAX before
each MONITOR must be a 64-bit write, not one that drops the upper half.
Indirect-branch tracking: with IA32_S_CET.ENDBR_EN an indirect call or jump (the DXE core's
call of the entry point, a protocol member, a notification) and an IDT delivery must land on
ENDBR64. Every function an object of the image defines with external linkage, the entry point, every vector stub and the
shared entries they jump to start with it (assembly reached only by direct calls excepted).
Shadow stacks: the two primitives that change CR4.CET (LoadControlRegisters,
RunWithWriteProtectOff) give it back within their own frame: no RET between their first CR4
write and their last, and no call but RunWithWriteProtectOff's indirect call of its body.

Usage: check_machine_code.py <x64cpu.efi> <x64cpu.map> <processor_x64 object>
"""
import re
import shutil
import subprocess
import sys

OBJDUMP = shutil.which("llvm-objdump") or shutil.which("llvm-objdump-14")

REGISTERS = {}
for n in "abcd":
    for name in (f"r{n}x", f"e{n}x", f"{n}x", f"{n}l", f"{n}h"):
        REGISTERS[name] = f"r{n}x"
for base in ("si", "di", "bp", "sp"):
    for name in (f"r{base}", f"e{base}", base, f"{base}l"):
        REGISTERS[name] = f"r{base}"
for i in range(8, 16):
    for suffix in ("", "d", "w", "b"):
        REGISTERS[f"r{i}{suffix}"] = f"r{i}"

EXPOSED = {"rdx", "rbx", "rbp", "rsi", "rdi"} | {f"r{i}" for i in range(8, 16)}
UNUSED_ARGUMENT_REGISTERS = ["rdx", "rbx", "rbp", "rsi", "rdi", "r8", "r9"]
CALLER_KEPT = ["rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"]

LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)\s*(.*)$")


def disassemble(path, *extra):
    # With the raw bytes: TDCALL is found by its encoding, which older objdumps do not name.
    raw = subprocess.run([OBJDUMP, "-d", *extra, path], check=True, capture_output=True, text=True).stdout
    instructions = []
    label = None
    for line in raw.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            label = m.group(1)
            continue
        m = LINE.match(line)
        if not m:
            continue
        address, raw_bytes, mnemonic, operands = m.groups()
        operands = operands.split("#")[0].strip()
        if raw_bytes.strip() == "66 0f 01 cc":
            mnemonic, operands = "tdcall", ""
        instructions.append({"address": int(address, 16), "mnemonic": mnemonic, "operands": operands,
                             "label": label, "text": f"{mnemonic} {operands}".strip()})
    return instructions


def split_operands(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def registers_in(operand):
    return [REGISTERS[r] for r in re.findall(r"%([a-z0-9]+)", operand) if r in REGISTERS]


def register_of(operand):
    m = re.fullmatch(r"%([a-z0-9]+)", operand)
    return REGISTERS.get(m.group(1)) if m else None


def zeroes(insn):
    """The register an instruction sets to zero, if it is a zeroing idiom."""
    ops = split_operands(insn["operands"])
    if insn["mnemonic"].startswith("xor") and len(ops) == 2 and register_of(ops[0]) and \
            register_of(ops[0]) == register_of(ops[1]):
        return register_of(ops[0])
    if insn["mnemonic"].startswith("mov") and len(ops) == 2 and ops[0] == "$0":
        return register_of(ops[1])
    return None


def destination(insn):
    ops = split_operands(insn["operands"])
    if insn["mnemonic"].startswith(("pop",)):
        return register_of(ops[0]) if ops else None
    if len(ops) >= 2 and not insn["mnemonic"].startswith(("cmp", "test", "bt")):
        return register_of(ops[-1])
    return None


def check_tdcall(function, index, failures):
    where = f"TDCALL at 0x{function[index]['address']:x}"
    last_write = {}
    for insn in function[:index]:
        dest = destination(insn)
        if dest:
            last_write[dest] = "zero" if zeroes(insn) == dest else insn["text"]
    for reg in UNUSED_ARGUMENT_REGISTERS:
        if last_write.get(reg) != "zero":
            failures.append(f"{where}: {reg.upper()} is exposed to the host but not zeroed before the call "
                            f"(last write: {last_write.get(reg, 'none in the routine')})")
    tainted = set(EXPOSED)
    for insn in function[index + 1:]:
        ops = split_operands(insn["operands"])
        for op in ops:
            if "(" in op:
                bad = [r for r in registers_in(op) if r in tainted]
                if bad:
                    failures.append(f"{where}: '{insn['text']}' at 0x{insn['address']:x} addresses memory through "
                                    f"{', '.join(r.upper() for r in bad)}, which the host may have chosen")
        if insn["mnemonic"].startswith("ret"):
            for reg in CALLER_KEPT:
                if reg in tainted:
                    failures.append(f"{where}: {reg.upper()} still holds the host's value at RET "
                                    f"0x{insn['address']:x}")
            return
        dest = destination(insn)
        if dest is None:
            continue
        if insn["mnemonic"].startswith("pop") or zeroes(insn) == dest:
            tainted.discard(dest)
            continue
        sources = [r for op in ops[:-1] for r in registers_in(op)]
        source_tainted = any(r in tainted for r in sources)
        if insn["mnemonic"].startswith(("mov", "lea")) and not insn["mnemonic"].startswith("movs"):
            if source_tainted:
                tainted.add(dest)
            elif not insn["mnemonic"].startswith("cmov"):
                tainted.discard(dest)
        elif source_tainted:
            tainted.add(dest)
    failures.append(f"{where}: no RET after the call")


def check_monitor(function, index, failures, where):
    for insn in reversed(function[:index]):
        ops = split_operands(insn["operands"])
        if not ops or destination(insn) != "rax":
            continue
        written = re.fullmatch(r"%([a-z0-9]+)", ops[-1]).group(1)
        if written != "rax":
            failures.append(f"{where}: '{insn['text']}' at 0x{insn['address']:x} sets MONITOR's address through "
                            f"%{written}, dropping the upper half")
        return
    failures.append(f"{where}: RAX is not set before MONITOR inside the routine")


ENDBR64 = "f3 0f 1e fa"
# Assembly entered only by a direct call, or on an AP before anything can enforce tracking.
DIRECT_ONLY = {"ApTrampoline", "HoldBackLoop", "HoldBackLoopEnd", "ParkingLoop", "SwapRoles", "TrustDomainVmcall", "VectorStubs"}
VECTOR_STUB_SIZE, VECTOR_STUB_COUNT = 22, 256


def entry_point(image):
    import struct
    data = open(image, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    rva = struct.unpack_from("<I", data, optional + 16)[0]
    base = struct.unpack_from("<Q", data, optional + 24)[0]
    return base + rva


def external_functions(objects):
    """Names of the functions the image's objects define with external linkage (the map lists
    static ones too, which only direct calls reach unless their address is taken)."""
    nm = shutil.which("llvm-nm") or shutil.which("llvm-nm-14")
    out = subprocess.run([nm, "--defined-only", *objects], check=True, capture_output=True, text=True).stdout
    return {fields[2] for fields in (line.split() for line in out.splitlines()) if len(fields) == 3 and fields[1] == "T"}


def check_branch_targets(image, symbols, code, failures, external):
    first_bytes = {insn["address"]: insn for insn in code}
    starts = lambda a: a in first_bytes and first_bytes[a]["mnemonic"] == "endbr64"
    names = dict((name, address) for address, name in symbols)
    targets = [("the entry point", entry_point(image))]
    for address, name in symbols:
        if name in external and name not in DIRECT_ONLY:
            targets.append((name, address))
    table = names.get("VectorStubTable")
    if table is None:
        failures.append("no VectorStubTable in the map")
    else:
        targets += [(f"vector stub {v}", table + v * VECTOR_STUB_SIZE) for v in range(VECTOR_STUB_COUNT)]
    for name in ("SharedVectorEntry", "ChainReturnEntry", "ChainReturnTemplate"):
        if name not in names:
            failures.append(f"no {name} in the map")
    missing = [name for name, address in targets if not starts(address)]
    for name in missing[:20]:
        failures.append(f"{name} does not start with ENDBR64")
    print(f"checked ENDBR64 at {len(targets)} branch targets")


def check_cet_frames(objects, failures):
    for name, calls_body in (("LoadControlRegisters", False), ("RunWithWriteProtectOff", True)):
        function = [insn for insn in objects if name in (insn["label"] or "")]
        if not function:
            failures.append(f"no {name} in the processor primitives")
            continue
        writes = [i for i, insn in enumerate(function) if insn["mnemonic"].startswith("mov") and
                  insn["operands"].endswith("%cr4")]
        if len(writes) < 2:
            failures.append(f"{name} writes CR4 {len(writes)} times")
            continue
        between = function[writes[0]:writes[-1]]
        rets = [insn for insn in between if insn["mnemonic"].startswith("ret")]
        calls = [insn for insn in between if insn["mnemonic"].startswith("call")]
        # The body's call (on each path the compiler laid out) runs with CET clear: balanced.
        if rets or bool(calls) != calls_body or any("*" not in c["operands"] for c in calls):
            failures.append(f"{name}: between its CR4 writes {len(rets)} returns and calls {[c['text'] for c in calls]}")
        print(f"checked the CET frame of {name}")


def main():
    image, map_file, processor_object = sys.argv[1:4]
    failures = []

    symbols = []
    for line in open(map_file):
        fields = line.split()
        if len(fields) >= 3 and re.fullmatch(r"[0-9a-f]{4}:[0-9a-f]{8}", fields[0]) and \
                re.fullmatch(r"[0-9a-f]{16}", fields[2]):
            symbols.append((int(fields[2], 16), fields[1]))
    symbols.sort()

    def function_of(address):
        return max((s for s in symbols if s[0] <= address), default=None)

    def function_around(code, i):
        start = function_of(code[i]["address"])
        if start is None:
            return None, None
        end = min((s[0] for s in symbols if s[0] > start[0]), default=1 << 64)
        function = [insn for insn in code if start[0] <= insn["address"] < end]
        return start[1], function

    code = disassemble(image)
    tdcalls = [i for i, insn in enumerate(code) if insn["mnemonic"] == "tdcall"]
    if not tdcalls:
        failures.append("no TDCALL in the image (the trust-domain MSR path needs one)")
    for i in tdcalls:
        name, function = function_around(code, i)
        if function is None:
            failures.append(f"TDCALL at 0x{code[i]['address']:x} lies in no symbol of the map")
            continue
        check_tdcall(function, function.index(code[i]), failures)
        print(f"checked TDCALL at 0x{code[i]['address']:x} in {name}")
    for i, insn in enumerate(code):
        if insn["mnemonic"] == "monitor":
            name, function = function_around(code, i)
            if function is not None:
                check_monitor(function, function.index(insn), failures, f"MONITOR in {name}")
                print(f"checked MONITOR at 0x{insn['address']:x} in {name}")

    # The image keeps only what is referenced; the primitive itself is checked in its object.
    objects = disassemble(processor_object)
    monitors = [i for i, insn in enumerate(objects) if insn["mnemonic"] == "monitor"]
    if not monitors:
        failures.append("no MONITOR in the processor primitives")
    for i in monitors:
        function = [insn for insn in objects if insn["label"] == objects[i]["label"]]
        check_monitor(function, function.index(objects[i]), failures, f"MONITOR in {objects[i]['label']}")
        print(f"checked MONITOR in {objects[i]['label']}")

    import glob, os
    image_objects = glob.glob(os.path.join(os.path.dirname(processor_object), "*.obj"))
    check_branch_targets(image, symbols, code, failures, external_functions(image_objects))
    check_cet_frames(objects, failures)

    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok   every TDCALL keeps the caller's registers from the host; MONITOR gets the whole address")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
