# libFuzzer target over the microcode checks and the region scan (mp.microcode_fuzz), built from
# the pure patch code alone so that it carries the fuzzer's coverage instrumentation, and run
# for a bounded number of inputs from the seed patches under AddressSanitizer and UBSan.
if(X64CPU_HAVE_LIBFUZZER)
  set(mp_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)
  add_executable(microcode_fuzz ${mp_fuzz_dir}/microcode_fuzz.cpp ${CMAKE_SOURCE_DIR}/driver/mp/microcode_patch.cpp)
  target_include_directories(microcode_fuzz PRIVATE ${DRIVER_INCLUDE_DIR})
  target_compile_definitions(microcode_fuzz PRIVATE X64CPU_HOST=1)
  target_compile_options(microcode_fuzz PRIVATE -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(microcode_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  file(GLOB mp_fuzz_seeds ${mp_fuzz_dir}/seeds/*)
  string(REPLACE ";" "," mp_fuzz_seed_list "${mp_fuzz_seeds}")
  add_test(NAME mp.microcode_fuzz
           COMMAND microcode_fuzz -runs=20000 -seed=1 -max_len=8192 -timeout=10 -dict=${mp_fuzz_dir}/microcode.dict
                   -seed_inputs=${mp_fuzz_seed_list})
  set_tests_properties(mp.microcode_fuzz PROPERTIES LABELS "host;mp;fuzz" TIMEOUT 300)
endif()
