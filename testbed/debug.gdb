# gdb script for a `make debug` boot: stops at the driver's entry with its source lines.
#
#   gdb -q build/testbed.elf -ex 'target remote 127.0.0.1:1234' -x testbed/debug.gdb
#
# The testbed loads x64cpu.efi at an address of its own choosing (away from the link base), so
# the driver's symbols can only be placed once the image is in memory: the script runs the
# testbed to StartDriverImage (after the load and the relocations, before the entry), reads the
# load address from the testbed's record of the image (tb::Driver), loads the symbol file
# x64cpu.debug (next to testbed.elf; `set $x64cpu_debug = "PATH"` before -x names another) with
# that offset, and stops at CpuDriverEntry.
set pagination off
set confirm off
set print pretty on

# Hardware breakpoint: the firmware's loader copies testbed.elf into memory only after the reset.
hbreak tb::StartDriverImage
continue
delete

python
import os
import gdb
debug = gdb.convenience_variable("x64cpu_debug")
if debug is None:
    debug = os.path.join(os.path.dirname(gdb.current_progspace().filename), "x64cpu.debug")
else:
    debug = debug.string()
base = int(gdb.parse_and_eval("tb::Driver.Base"))
link = int(gdb.parse_and_eval("tb::Driver.LinkBase"))
print("x64cpu: image at 0x%x (link base 0x%x), symbols from %s" % (base, link, debug))
gdb.execute("add-symbol-file %s -o 0x%x" % (debug, (base - link) & 0xFFFFFFFFFFFFFFFF))
end

break CpuDriverEntry
continue
