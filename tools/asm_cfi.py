#!/usr/bin/env python3
"""Adds DWARF call-frame directives to the compiler's assembly output of a driver source, for the
symbol file gdb reads: the image carries no unwind tables (asking the compiler for them changes
its code: a NOP before epilogues after calls), so gdb's backtrace and finish would stop at the
first frame. Directives emit no code: the object's code and data stay those of the image's
object (core.image_debug_info compares them).

  asm_cfi.py IN.s OUT.s

Each function (the compiler's "-- Begin function" to "-- End function") starts with the CFA at RSP+8 and
the return address at CFA-8. The stack pointer is followed through pushq, pushfq, popq, popfq
and subq/addq of an immediate to %rsp; each pushq of a register records where it is saved.
After a ret or a jump out of the function (a tail call) the CFA is that of the function body
again, for the block that follows. Any other write of %rsp stops the conversion with an error
(the frame would not be known).
"""
import re
import sys

INSTRUCTION = re.compile(r"^\s+([a-z][a-z0-9]*)\b\s*(.*)$")


def convert(text):
    out = ["\t.cfi_sections .debug_frame"]
    in_function = False
    offset = body = 8
    pending_start = None  # the label of a function whose .def was seen
    lines = text.splitlines()

    def close():
        nonlocal in_function
        if in_function:
            out.append("\t.cfi_endproc")
            in_function = False

    for line in lines:
        t = line.strip()
        if "# -- Begin function" in t:
            pending_start = True
        elif "# -- End function" in t:
            close()
        elif pending_start and re.match(r'^("[^"]+"|[A-Za-z_.$?@][^:\s]*):', t):
            out.append(line)
            out.append("\t.cfi_startproc")
            in_function = True
            offset = body = 8
            pending_start = None
            continue
        out.append(line)
        if not in_function:
            continue
        m = INSTRUCTION.match(line)
        if not m or line.lstrip().startswith("."):
            continue
        op, operands = m.group(1), m.group(2).split("#")[0].strip()
        change = None
        if op in ("pushq", "pushfq"):
            change = 8
        elif op in ("popq", "popfq"):
            change = -8
        elif op in ("subq", "addq") and re.fullmatch(r"\$(-?\d+),\s*%rsp", operands):
            n = int(re.fullmatch(r"\$(-?\d+),\s*%rsp", operands).group(1))
            change = n if op == "subq" else -n
        elif re.search(r",\s*%rsp$", operands) or (op in ("leaq", "movq", "andq", "xchgq") and operands.endswith("%rsp")):
            raise SystemExit("asm_cfi: %r writes %%rsp in a way this tool does not follow" % t)
        if change is not None:
            offset += change
            out.append("\t.cfi_def_cfa_offset %d" % offset)
            if op == "pushq" and re.fullmatch(r"%r[a-z0-9]+", operands):
                out.append("\t.cfi_offset %s, %d" % (operands, -offset))
            if change > 0 or op == "popfq":
                body = offset
            continue
        if op.startswith("ret") or (op == "jmp" and not operands.startswith(".L")):
            if offset != body:
                offset = body
                out.append("\t.cfi_def_cfa_offset %d" % offset)
            continue
        body = offset
    close()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        text = f.read()
    with open(sys.argv[2], "w") as f:
        f.write(convert(text))


if __name__ == "__main__":
    main()
