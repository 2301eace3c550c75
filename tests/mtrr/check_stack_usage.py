#!/usr/bin/env python3
"""MtrrSetRangeType keeps every array on its stack and allocates nothing: its frame, with the
frames of everything it can call stacked as deep as the calls nest, stays under 24 KiB.

Reads the compiler's stack-usage reports (-fstack-usage) of the image objects of driver/mtrr.
Every function of the files involved is counted, whether inlined or not, the planner's two
mutually nesting routines twice (a three-type block plans a two-type block inside it); that
bounds the deepest chain from above. Every frame must be static (no variable-length arrays).
Usage: check_stack_usage.py <image object directory>
"""
import pathlib
import sys

LIMIT = 24 * 1024
FILES = ["mtrr_set_range", "mtrr_planner", "range_map", "mtrr_registers", "mtrr_update", "mtrr_support"]
NESTED = ("PlanBackgroundBlock", "PlanRunOverBackground")


def main():
    directory = pathlib.Path(sys.argv[1])
    total = 0
    failed = False
    found_setter = False
    for name in FILES:
        report = directory / f"driver_mtrr_{name}_cpp.su"
        if not report.exists():
            print(f"FAIL no stack-usage report {report}")
            return 1
        for line in report.read_text().splitlines():
            if not line.strip():
                continue
            location, size, kind = line.rsplit("\t", 2)
            function = location.split(":", 2)[-1]
            frame = int(size)
            count = 2 if any(n in function for n in NESTED) else 1
            total += frame * count
            found_setter |= "MtrrSetRangeType" in function
            print(f"{frame:7d} x{count} {kind:8s} {function}")
            if kind != "static":
                print(f"FAIL {function}: frame not static ({kind})")
                failed = True
    if not found_setter:
        print("FAIL MtrrSetRangeType not in the reports")
        return 1
    print(f"{total} bytes at most below MtrrSetRangeType's caller (limit {LIMIT})")
    if total >= LIMIT:
        print("FAIL the stack of MtrrSetRangeType may reach 24 KiB")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
