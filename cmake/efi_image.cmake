# Cross-builds x64cpu.efi: each source is compiled for x86_64-unknown-windows and the objects
# are linked by lld-link into a PE32+ EFI boot-service driver with no imports.
find_program(EFI_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

# -gdwarf-4: line tables and types for gdb. The debug information lands only in the symbol file
# x64cpu.debug (the same link with /debug:dwarf); x64cpu.efi's code is the same bytes with or
# without it (core.image_debug_info compares the code sections).
set(EFI_CXXFLAGS
  --target=x86_64-unknown-windows -std=c++20 -O2 -gdwarf-4 -mllvm -dwarf-linkage-names=Abstract
  -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone -fshort-wchar
  -fno-stack-protector -mno-stack-arg-probe -mgeneral-regs-only -fcf-protection=branch
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Wall -Wextra -Wno-unused-parameter -Werror=global-constructors
  -DX64CPU_IMAGE=1 -I${DRIVER_INCLUDE_DIR})
set(EFI_ASFLAGS --target=x86_64-unknown-windows -gdwarf-4 -I${DRIVER_INCLUDE_DIR} -DX64CPU_IMAGE=1)

set(EFI_OBJECTS)
foreach(src IN LISTS DRIVER_COMMON_SOURCES DRIVER_IMAGE_ONLY_SOURCES)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  string(REGEX REPLACE "[/.]" "_" objname ${rel})
  set(obj ${CMAKE_BINARY_DIR}/image/${objname}.obj)
  set(extra)
  # The copy and fill routines must stay loops: they are what memcpy and memset resolve to.
  if(rel STREQUAL "driver/platform/memory.cpp")
    set(extra -fno-builtin)
  endif()
  # The cache-type code keeps its planner's working storage on the stack; the compiler's
  # stack-usage report of each object (next to it, .su) is checked by mtrr.stack_usage.
  if(rel MATCHES "^driver/mtrr/")
    list(APPEND extra -fstack-usage)
  endif()
  if(src MATCHES "\\.S$")
    add_custom_command(OUTPUT ${obj}
      COMMAND ${EFI_CLANG} -x assembler-with-cpp ${EFI_ASFLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "EFI AS ${rel}" VERBATIM)
  else()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${EFI_CLANG} ${EFI_CXXFLAGS} ${extra} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "EFI CXX ${rel}" VERBATIM)
  endif()
  list(APPEND EFI_OBJECTS ${obj})
endforeach()

set(X64CPU_IMAGE ${CMAKE_BINARY_DIR}/x64cpu.efi)
set(X64CPU_IMAGE_MAP ${CMAKE_BINARY_DIR}/x64cpu.map)
add_custom_command(OUTPUT ${X64CPU_IMAGE} ${X64CPU_IMAGE_MAP}
  COMMAND ${EFI_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:CpuDriverEntry
          /nodefaultlib /dll /opt:ref /map:${X64CPU_IMAGE_MAP} /out:${X64CPU_IMAGE} ${EFI_OBJECTS}
  DEPENDS ${EFI_OBJECTS}
  COMMENT "EFI LINK x64cpu.efi" VERBATIM)
# The symbol file: the same objects and options, the DWARF sections kept. gdb reads it with
# add-symbol-file at the address the testbed loaded the image (tools/gdb/x64cpu.gdb).
set(X64CPU_IMAGE_DEBUG ${CMAKE_BINARY_DIR}/x64cpu.debug)
add_custom_command(OUTPUT ${X64CPU_IMAGE_DEBUG}
  COMMAND ${EFI_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:CpuDriverEntry
          /nodefaultlib /dll /opt:ref /debug:dwarf /out:${X64CPU_IMAGE_DEBUG} ${EFI_OBJECTS}
  DEPENDS ${EFI_OBJECTS}
  COMMENT "EFI LINK x64cpu.debug (DWARF)" VERBATIM)
add_custom_target(x64cpu_image ALL DEPENDS ${X64CPU_IMAGE} ${X64CPU_IMAGE_DEBUG})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/image)

# The driver as a PI firmware file for a platform's firmware volume (tools/ffs_pack.py).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(X64CPU_FFS ${CMAKE_BINARY_DIR}/x64cpu.ffs)
  add_custom_command(OUTPUT ${X64CPU_FFS}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs_pack.py ${X64CPU_IMAGE} ${X64CPU_FFS}
    DEPENDS ${X64CPU_IMAGE} ${CMAKE_SOURCE_DIR}/tools/ffs_pack.py
    COMMENT "FFS x64cpu.ffs" VERBATIM)
  add_custom_target(x64cpu_ffs ALL DEPENDS ${X64CPU_FFS})
endif()
