# Tests that are not GoogleTest suites.
if(X64CPU_BUILD_IMAGE AND NOT X64CPU_SANITIZE)
  add_test(NAME core.image_format
           COMMAND ${CMAKE_SOURCE_DIR}/tests/image/check_image.sh ${X64CPU_IMAGE} ${X64CPU_IMAGE_MAP})
  set_tests_properties(core.image_format PROPERTIES LABELS "image;core")
  # The deepest call chain of MtrrSetRangeType, from the compiler's stack-usage report.
  find_program(X64CPU_PYTHON3 python3)
  if(X64CPU_PYTHON3)
    add_test(NAME mtrr.stack_usage
             COMMAND ${X64CPU_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/mtrr/check_stack_usage.py ${CMAKE_BINARY_DIR}/image)
    set_tests_properties(mtrr.stack_usage PROPERTIES LABELS "image;mtrr")
  endif()
endif()

# The formatter's fuzz target (support.format_text_fuzz).
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fuzz.cmake)
