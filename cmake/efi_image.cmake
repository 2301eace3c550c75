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

# The symbol file's objects: the same compilation through assembly, with DWARF call-frame
# information added (tools/asm_cfi.py), so that gdb's backtrace and finish get past a frame.
# The image's objects stay as they are.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(EFI_OBJECTS)
set(EFI_DEBUG_OBJECTS)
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
    list(APPEND EFI_DEBUG_OBJECTS ${obj})
  else()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${EFI_CLANG} ${EFI_CXXFLAGS} ${extra} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "EFI CXX ${rel}" VERBATIM)
    set(debug_obj ${CMAKE_BINARY_DIR}/image/debug/${objname}.obj)
    set(debug_extra ${extra})
    list(REMOVE_ITEM debug_extra -fstack-usage)
    add_custom_command(OUTPUT ${debug_obj}
      COMMAND ${EFI_CLANG} ${EFI_CXXFLAGS} ${debug_extra} -MD -MF ${debug_obj}.d -MT ${debug_obj} -S ${src}
              -o ${debug_obj}.s
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/asm_cfi.py ${debug_obj}.s ${debug_obj}.cfi.s
      COMMAND ${EFI_CLANG} --target=x86_64-unknown-windows -c ${debug_obj}.cfi.s -o ${debug_obj}
      DEPENDS ${src} ${CMAKE_SOURCE_DIR}/tools/asm_cfi.py DEPFILE ${debug_obj}.d
      COMMENT "EFI CXX ${rel} (symbol file)" VERBATIM)
    list(APPEND EFI_DEBUG_OBJECTS ${debug_obj})
  endif()
  list(APPEND EFI_OBJECTS ${obj})
endforeach()

# /timestamp:0: the COFF time stamp is fixed instead of the time of the link, so two builds of
# one commit give the same bytes (core.image_reproducible). (/Brepro would do it with a hash, but
# adds a debug directory to .rdata that the symbol file's link would not match.) The firmware
# reads no time stamp.
set(EFI_LINKFLAGS /nologo /subsystem:efi_boot_service_driver /entry:CpuDriverEntry /nodefaultlib /dll /opt:ref
    /timestamp:0)
set(X64CPU_IMAGE ${CMAKE_BINARY_DIR}/x64cpu.efi)
set(X64CPU_IMAGE_MAP ${CMAKE_BINARY_DIR}/x64cpu.map)
add_custom_command(OUTPUT ${X64CPU_IMAGE} ${X64CPU_IMAGE_MAP}
  COMMAND ${EFI_LLD_LINK} ${EFI_LINKFLAGS} /map:${X64CPU_IMAGE_MAP} /out:${X64CPU_IMAGE} ${EFI_OBJECTS}
  DEPENDS ${EFI_OBJECTS}
  COMMENT "EFI LINK x64cpu.efi" VERBATIM)
# The symbol file: the same objects and options, the DWARF sections kept. gdb reads it with
# add-symbol-file at the address the testbed loaded the image (tools/gdb/x64cpu.gdb).
set(X64CPU_IMAGE_DEBUG ${CMAKE_BINARY_DIR}/x64cpu.debug)
add_custom_command(OUTPUT ${X64CPU_IMAGE_DEBUG}
  COMMAND ${EFI_LLD_LINK} ${EFI_LINKFLAGS} /debug:dwarf /out:${X64CPU_IMAGE_DEBUG} ${EFI_DEBUG_OBJECTS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/debug_names.py ${X64CPU_IMAGE_DEBUG}
  DEPENDS ${EFI_DEBUG_OBJECTS} ${CMAKE_SOURCE_DIR}/tools/debug_names.py
  COMMENT "EFI LINK x64cpu.debug (DWARF)" VERBATIM)
add_custom_target(x64cpu_image ALL DEPENDS ${X64CPU_IMAGE} ${X64CPU_IMAGE_DEBUG})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/image ${CMAKE_BINARY_DIR}/image/debug)

# The driver as a PI firmware file for a platform's firmware volume (tools/ffs_pack.py).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(X64CPU_FFS ${CMAKE_BINARY_DIR}/x64cpu.ffs)
  add_custom_command(OUTPUT ${X64CPU_FFS}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ffs_pack.py ${X64CPU_IMAGE} ${X64CPU_FFS}
    DEPENDS ${X64CPU_IMAGE} ${CMAKE_SOURCE_DIR}/tools/ffs_pack.py
    COMMENT "FFS x64cpu.ffs" VERBATIM)
  # The image's commands belong to x64cpu_image alone: built after it, this target finds the
  # image up to date instead of running its compile and link commands a second time.
  add_custom_target(x64cpu_ffs ALL DEPENDS ${X64CPU_FFS})
  add_dependencies(x64cpu_ffs x64cpu_image)
  # The file in a firmware volume of its own (tools/fv_pack.py): build/x64cpu.fv.
  set(X64CPU_FV ${CMAKE_BINARY_DIR}/x64cpu.fv)
  add_custom_command(OUTPUT ${X64CPU_FV}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/fv_pack.py ${X64CPU_FFS} ${X64CPU_FV}
    DEPENDS ${X64CPU_FFS} ${CMAKE_SOURCE_DIR}/tools/fv_pack.py
    COMMENT "FV x64cpu.fv" VERBATIM)
  add_custom_target(x64cpu_fv ALL DEPENDS ${X64CPU_FV})
  add_dependencies(x64cpu_fv x64cpu_ffs)
endif()
