// The driver image x64cpu.efi, embedded byte for byte. DRIVER_IMAGE_PATH comes from the build.
  .section .driver_image, "a"
  .p2align 12
  .globl DriverImageStart
DriverImageStart:
  .incbin DRIVER_IMAGE_PATH
  .globl DriverImageEnd
DriverImageEnd:
