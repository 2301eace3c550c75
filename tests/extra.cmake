# Tests that are not GoogleTest suites.
if(X64CPU_BUILD_IMAGE AND NOT X64CPU_SANITIZE)
  add_test(NAME core.image_format
           COMMAND ${CMAKE_SOURCE_DIR}/tests/image/check_image.sh ${X64CPU_IMAGE} ${X64CPU_IMAGE_MAP})
  set_tests_properties(core.image_format PROPERTIES LABELS "image;core")
  # Machine code that only a processor runs: the trust-domain call and MONITOR's address.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME platform.image_machine_code
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/image/check_machine_code.py ${X64CPU_IMAGE}
                     ${X64CPU_IMAGE_MAP} ${CMAKE_BINARY_DIR}/image/driver_platform_processor_x64_cpp.obj)
    set_tests_properties(platform.image_machine_code PROPERTIES LABELS "image;platform")
    # The deepest call chain of MtrrSetRangeType, from the compiler's stack-usage report.
    add_test(NAME mtrr.stack_usage
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/mtrr/check_stack_usage.py ${CMAKE_BINARY_DIR}/image)
    set_tests_properties(mtrr.stack_usage PROPERTIES LABELS "image;mtrr")
    # The symbol file gdb loads describes the code that runs (same sections as x64cpu.efi).
    add_test(NAME core.image_debug_info
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/image/check_debug_info.py ${X64CPU_IMAGE}
                     ${X64CPU_IMAGE_DEBUG})
    set_tests_properties(core.image_debug_info PROPERTIES LABELS "image;core")
    # Two clean builds of one tree: the same image and firmware file, byte for byte.
    if(X64CPU_FFS)
      add_test(NAME core.image_reproducible
               COMMAND ${CMAKE_SOURCE_DIR}/tests/image/check_reproducible.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
      set_tests_properties(core.image_reproducible PROPERTIES LABELS "image;core" PROCESSORS 2 TIMEOUT 600)
    endif()
    # The firmware volume as UEFIExtract (uefitool-cli) reads it.
    if(X64CPU_FV)
      add_test(NAME core.image_fv
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/image/check_fv.py ${X64CPU_FV} ${X64CPU_IMAGE})
      set_tests_properties(core.image_fv PROPERTIES LABELS "image;core" SKIP_RETURN_CODE 77)
    endif()
    # The firmware file: every header field, both checksums, the sections and their alignment.
    if(X64CPU_FFS)
      add_test(NAME core.image_ffs
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/image/check_ffs.py ${X64CPU_FFS} ${X64CPU_IMAGE}
                       ${CMAKE_SOURCE_DIR}/driver/uefi/platform_settings.h)
      set_tests_properties(core.image_ffs PROPERTIES LABELS "image;core")
    endif()
  endif()
endif()

# Test names: printable, short, unique (a parameterized suite without a name generator fails it).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME sim.test_names
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_test_names.py ${CMAKE_CTEST_COMMAND}
                   ${CMAKE_BINARY_DIR})
  set_tests_properties(sim.test_names PROPERTIES LABELS sim)
  # The QEMU runner's TAP plan check and its kernel-console filter, on made-up output.
  add_test(NAME tools.runner_output
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_runner_output.py
                   ${CMAKE_SOURCE_DIR}/testbed/qemu_run.py)
  set_tests_properties(tools.runner_output PROPERTIES LABELS tools)
endif()

# make run / make debug: the machine variables, the refusals with the valid values, make help.
find_program(X64CPU_MAKE NAMES make)
if(X64CPU_MAKE)
  add_test(NAME tools.make_run_variables COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_make_variables.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(tools.make_run_variables PROPERTIES LABELS tools)
endif()

# The formatter's fuzz target (support.format_text_fuzz).
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fuzz.cmake)

# The trust-domain call's machine code, assembled for the host with a simulated host VMM in
# place of the TDCALL instruction (platform.TrustDomainCall.*).
if(TARGET tests_platform)
  set(tdcall_source ${CMAKE_SOURCE_DIR}/driver/platform/trust_domain_call.S)
  set_source_files_properties(${tdcall_source} PROPERTIES COMPILE_DEFINITIONS X64CPU_TDCALL_STAND_IN=1)
  target_sources(tests_platform PRIVATE ${tdcall_source} ${CMAKE_CURRENT_SOURCE_DIR}/platform/trust_domain_host.S)
endif()

# The microcode fuzz target (mp.microcode_fuzz).
include(${CMAKE_CURRENT_SOURCE_DIR}/mp/fuzz.cmake)
