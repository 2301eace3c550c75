// The driver image x64cpu.efi, embedded byte for byte. DRIVER_IMAGE_PATH comes from the build.
  .section .driver_image, "a"
  .p2align 12
  .globl DriverImageStart
DriverImageStart:
  .incbin DRIVER_IMAGE_PATH
  .globl DriverImageEnd
DriverImageEnd:

// The same image packed as a PI firmware file (x64cpu.ffs), for boots with `image=ffs`; empty
// when the build made none.
  .section .driver_ffs, "a"
  .p2align 3
  .globl DriverFfsStart
DriverFfsStart:
#ifdef DRIVER_FFS_PATH
  .incbin DRIVER_FFS_PATH
#endif
  .globl DriverFfsEnd
DriverFfsEnd:
