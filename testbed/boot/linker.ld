/* The testbed is one ELF64 loaded by QEMU's PVH loader at 1 MiB, identity mapped. */
ENTRY(PvhEntry32)

SECTIONS
{
  . = 0x100000;
  TestbedImageStart = .;

  .note.pvh : { KEEP(*(.note.pvh)) }

  .text : ALIGN(16) {
    *(.text.boot32)
    *(.text .text.*)
  }

  .rodata : ALIGN(4096) {
    *(.rodata .rodata.*)
  }

  /* Scenario records: the runner finds a scenario by name in this array. */
  testbed_scenarios : ALIGN(8) {
    __start_testbed_scenarios = .;
    KEEP(*(testbed_scenarios))
    __stop_testbed_scenarios = .;
  }

  .data : ALIGN(4096) {
    *(.data .data.*)
  }

  /* The embedded driver image, page aligned so that it could be used in place. */
  .driver_image : ALIGN(4096) {
    KEEP(*(.driver_image))
    KEEP(*(.driver_ffs))
  }

  .bss (NOLOAD) : ALIGN(4096) {
    TestbedBssStart = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    TestbedBssEnd = .;
  }

  TestbedImageEnd = .;

  /DISCARD/ : {
    *(.comment)
    *(.eh_frame)
    *(.note.GNU-stack)
    *(.init_array*)
    *(.ctors*)
  }
}
