#!/usr/bin/env bash
# Inspects the built driver image: a relocatable PE32+ EFI boot-service driver for x86-64 with
# no imports, no stack-probe helper and the expected entry point.
# Usage: check_image.sh <x64cpu.efi> <x64cpu.map>
set -u
image=$1
map=$2
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
fail=0
check() { # <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fail=1; fi
}
headers=$("$readobj" --file-headers "$image")
field() { printf '%s\n' "$headers" | awk -v k="$1" '$1==k":" {print $2; exit}'; }

check "machine is x86-64 (0x8664)" grep -q 'Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)' <<<"$headers"
check "optional header magic is PE32+ (0x20B)" grep -q 'Magic: 0x20B' <<<"$headers"
check "subsystem is EFI boot service driver (11)" grep -q 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)' <<<"$headers"
relocs=$("$readobj" --coff-basereloc "$image")
check "base relocations present, with DIR64 entries" grep -q 'Type: DIR64' <<<"$relocs"
imports=$("$readobj" --coff-imports "$image")
check "no import directory" bash -c '! grep -q "Import {" <<<"$1"' _ "$imports"
check "ImportTableRVA is 0" bash -c 'grep -A1 "ImportTableRVA" <<<"$1" | head -1 | grep -q "ImportTableRVA: 0x0"' _ "$headers"
check "no reference to __chkstk" bash -c '! grep -aq __chkstk "$1" && ! grep -q __chkstk "$2"' _ "$image" "$map"
# A DXE core that maps images W^X refuses or breaks a section that is both writable and
# executable; the hook records that hold code are allocated at start-up instead.
sections=$("$readobj" --sections "$image")
wx=$(printf '%s\n' "$sections" | awk '
  /^ *Name:/ { name = $2; w = 0; x = 0 }
  /IMAGE_SCN_MEM_WRITE/ { w = 1 }
  /IMAGE_SCN_MEM_EXECUTE/ { x = 1 }
  /^ *}/ { if (name != "" && w && x) print name; name = "" }')
check "no section both writable and executable${wx:+ (found: $wx)}" test -z "$wx"
entry=$(field AddressOfEntryPoint)
base=$(field ImageBase)
# The map lists CpuDriverEntry with its virtual address (image base + RVA).
sym=$(awk '$2 == "CpuDriverEntry" {print $3; exit}' "$map")
check "entry point is CpuDriverEntry" bash -c '[ -n "$1" ] && [ -n "$3" ] && [ $(( 0x$1 )) -eq $(( $2 + $3 )) ]' _ "$sym" "$base" "$entry"
exit $fail
