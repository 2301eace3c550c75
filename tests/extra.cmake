# Tests that are not GoogleTest suites.
if(X64CPU_BUILD_IMAGE AND NOT X64CPU_SANITIZE)
  add_test(NAME core.image_format
           COMMAND ${CMAKE_SOURCE_DIR}/tests/image/check_image.sh ${X64CPU_IMAGE} ${X64CPU_IMAGE_MAP})
  set_tests_properties(core.image_format PROPERTIES LABELS "image;core")
endif()

# The formatter's fuzz target (support.format_text_fuzz).
include(${CMAKE_CURRENT_SOURCE_DIR}/support/fuzz.cmake)

# The microcode fuzz target (mp.microcode_fuzz).
include(${CMAKE_CURRENT_SOURCE_DIR}/mp/fuzz.cmake)
