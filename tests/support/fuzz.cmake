# libFuzzer target for the formatter, run for a bounded number of inputs by CTest. Built from
# the formatter's own sources so that they carry the fuzzer's coverage instrumentation.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
check_cxx_source_compiles("extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }"
                          X64CPU_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)

if(X64CPU_HAVE_LIBFUZZER)
  set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)
  add_executable(format_text_fuzz ${fuzz_dir}/format_text_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/driver/support/format_text.cpp ${CMAKE_SOURCE_DIR}/driver/support/status_text.cpp)
  target_include_directories(format_text_fuzz PRIVATE ${DRIVER_INCLUDE_DIR})
  target_compile_definitions(format_text_fuzz PRIVATE X64CPU_HOST=1)
  target_compile_options(format_text_fuzz PRIVATE -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(format_text_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  add_test(NAME support.format_text_fuzz
           COMMAND format_text_fuzz -runs=20000 -seed=1 -max_len=512 -len_control=0 -dict=${fuzz_dir}/format_text.dict)
  set_tests_properties(support.format_text_fuzz PROPERTIES LABELS "host;support;fuzz" TIMEOUT 300)
endif()
