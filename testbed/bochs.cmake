# The testbed on Bochs: a second, independent implementation of the processor beside QEMU's TCG
# (bochs_run.py puts the machine together; the README's "Bochs" section says what differs).
# Every test here is bochs.<scenario>.<config>, label "bochs". The set is what passes reliably
# and fits CI's time on two cores; bochs_run.py runs any other scenario by hand.
option(X64CPU_TESTBED_BOCHS "Add the Bochs boots of the testbed to the tests (needs Bochs installed)" ON)

# The boot sector the BIOS starts from the disk image; it loads the testbed and enters its PVH entry.
set(TESTBED_BOCHS_BOOT_SECTOR ${CMAKE_BINARY_DIR}/bochs_boot_sector.bin)
add_custom_command(OUTPUT ${TESTBED_BOCHS_BOOT_SECTOR}
  COMMAND ${TESTBED_CLANG} -x assembler-with-cpp ${TESTBED_ASFLAGS} -c ${TESTBED_DIR}/boot/bochs_boot_sector.S
          -o ${TESTBED_OBJ_DIR}/bochs_boot_sector.o
  COMMAND ${TESTBED_LLD} -Ttext=0x7c00 --oformat binary -o ${TESTBED_BOCHS_BOOT_SECTOR} ${TESTBED_OBJ_DIR}/bochs_boot_sector.o
  DEPENDS ${TESTBED_DIR}/boot/bochs_boot_sector.S
  COMMENT "TESTBED AS boot/bochs_boot_sector.S" VERBATIM)
add_custom_target(x64cpu_bochs_boot_sector ALL DEPENDS ${TESTBED_BOCHS_BOOT_SECTOR})

if(X64CPU_TESTBED_BOCHS AND Python3_Interpreter_FOUND)
  execute_process(COMMAND dpkg -s bochs bochs-term bochsbios RESULT_VARIABLE bochs_missing OUTPUT_QUIET ERROR_QUIET)
  find_program(TESTBED_BOCHS NAMES bochs)
  if(bochs_missing OR NOT TESTBED_BOCHS)
    message(FATAL_ERROR "testbed: Bochs is not installed, so the bochs.* tests cannot run. Install it with\n"
                        "  apt-get install -y --no-install-recommends bochs bochs-term bochsbios\n"
                        "or configure with -DX64CPU_TESTBED_BOCHS=OFF to leave the Bochs tests out.")
  endif()
  set(bochs_runner_extra --require core --require mp --require vector-stubs --require gcd-refresh --require mtrr
      --require parking)
  set(TESTBED_BOCHS_TIMEOUT 150 CACHE STRING "Seconds one Bochs boot of the testbed may take")
  # A Linux boot on Bochs takes one to two minutes of host time on an idle core (four Haswell
  # processors three and a half), and three times that on a host loaded with busy processes.
  set(TESTBED_BOCHS_LINUX_TIMEOUT 900 CACHE STRING "Seconds one Bochs boot of the testbed and Linux may take")
  set(TESTBED_BOCHS_LOG_DIR ${CMAKE_BINARY_DIR}/testbed-logs)
  file(MAKE_DIRECTORY ${TESTBED_BOCHS_LOG_DIR})
  # Configurations per matrix (bochs_run.py: bochs-intel is Haswell, bochs-amd the K8 Turion 64).
  set(TESTBED_BOCHS_MATRIX_cpu-models bochs-intel bochs-amd)
  set(TESTBED_BOCHS_MATRIX_sleep-modes)
  foreach(cpu bochs-intel bochs-amd)
    foreach(n 1 2 4 8)
      foreach(mode halt spin)
        list(APPEND TESTBED_BOCHS_MATRIX_sleep-modes ${cpu}-smp${n}-${mode})
      endforeach()
    endforeach()
  endforeach()
  # Sockets, cores and threads (Bochs's count=S:C:T); mp-topology judges the locations by what
  # the model's CPUID leaves give, which on Bochs differs from the count it was given (README).
  set(TESTBED_BOCHS_MATRIX_topologies bochs-intel-smp8-2s2c2t-halt bochs-intel-smp4-1s4c1t-spin
      bochs-intel-smp8-1s4c2t-spin bochs-amd-smp4-2s2c1t-monitor)
  # The multiprocessor scenarios beyond mp, each on the configurations it passes on. mp-switch
  # runs with the tick through the I/O APIC to the new BSP (Bochs gives the 8259's output to
  # its first processor only) and the BIOS's warm-reset path for the first processor, which an
  # INIT restarts at the reset vector even with its BSP flag clear. mp-stress in halt mode
  # (the tick follows its switches the same way) runs a tenth of the counts: every wake-up is
  # an INIT and a start-up through real mode, 3 minutes a boot with the full counts.
  # Monitor mode beyond two processors is not here. With several processors in MWAIT at once, each on its own line,
  # Bochs 2.7 wakes only the one that armed its MONITOR last when another processor writes the
  # lines (scenario mwait-wake, by hand): with three or more processors the first StartupAllAPs
  # never ends; two pass because their one AP is always the last to arm, so monitor mode runs
  # at two processors only.
  set(TESTBED_BOCHS_EXTRA
      mp-switch:bochs-intel-smp2-halt mp-switch:bochs-intel-smp4-halt mp-switch:bochs-intel-smp4-spin
      mp-switch:bochs-intel-smp8-halt mp-switch:bochs-amd-smp4-halt mp-switch:bochs-amd-smp8-spin
      mp:bochs-intel-smp2-monitor mp-park:bochs-intel-smp2-monitor
      mp-park:bochs-intel-smp2-halt mp-park:bochs-intel-smp4-halt mp-park:bochs-intel-smp4-spin
      mp-park:bochs-amd-smp4-halt
      mp-park-notify:bochs-intel-smp4-halt mp-park-notify:bochs-amd-smp4-spin
      mp-ap-exception:bochs-intel-smp2-spin mp-ap-exception:bochs-intel-smp4-halt
      mp-ap-exception:bochs-amd-smp4-spin
      mtrr-aps:bochs-intel-smp2-halt mtrr-aps:bochs-intel-smp4-halt mtrr-aps:bochs-intel-smp8-spin
      mtrr-aps:bochs-amd-smp4 mtrr-aps:bochs-amd-smp8-halt
      mp-handoff:bochs-intel-smp4-spin mp-handoff:bochs-amd-smp4-halt
      mp-late:bochs-intel-smp4-spin mp-timing:bochs-intel-smp4-expect
      mp-stress:bochs-intel-smp4-spin mp-stress:bochs-amd-smp4-spin mp-stress:bochs-intel-smp4-halt
      mp-stress:bochs-amd-smp8-halt
      linux-boot:bochs-intel-smp2-spin linux-boot:bochs-amd-smp4-halt linux-mtrr:bochs-amd-smp2
      linux-mtrr:bochs-amd-smp4-halt linux-mtrr:bochs-intel-smp2-spin
      mp:bochs-tigerlake-smp4-halt mp-switch:bochs-tigerlake-smp4-spin)
  # More command-line words for a test, by its scenario and configuration.
  set(TESTBED_BOCHS_WORDS_mp-stress.bochs-intel-smp4-halt stress-divisor=10)
  set(TESTBED_BOCHS_WORDS_mp-stress.bochs-amd-smp8-halt stress-divisor=10)
  # Tiger Lake has CET: the hand-off sets CR0.WP and CR4.CET, which every AP takes after INIT
  # (each wake in halt mode, both sides of a switch).
  set(TESTBED_BOCHS_WORDS_mp.bochs-tigerlake-smp4-halt cet)
  set(TESTBED_BOCHS_WORDS_mp-switch.bochs-tigerlake-smp4-spin cet)
  set(TESTBED_BOCHS_TESTS)
  foreach(pair IN LISTS TESTBED_BOCHS_EXTRA)
    string(REPLACE ":" ";" pair "${pair}")
    list(APPEND TESTBED_BOCHS_TESTS "${pair}")
  endforeach()
  file(GLOB TESTBED_BOCHS_SCENARIO_SOURCES CONFIGURE_DEPENDS ${TESTBED_DIR}/scenarios/*.cpp)
  foreach(src IN LISTS TESTBED_BOCHS_SCENARIO_SOURCES)
    file(STRINGS ${src} declarations REGEX "^TESTBED_SCENARIO\\(\"[^\"]+\", \"[^\"]+\"")
    foreach(line IN LISTS declarations)
      string(REGEX REPLACE "^TESTBED_SCENARIO\\(\"([^\"]+)\", \"([^\"]+)\".*" "\\1;\\2" parts "${line}")
      list(GET parts 0 scenario)
      list(GET parts 1 matrix)
      set(configs ${TESTBED_BOCHS_MATRIX_${matrix}})
      if(matrix STREQUAL "sleep-modes" AND NOT scenario STREQUAL "mp")
        set(configs)
      endif()
      foreach(config IN LISTS configs)
        list(APPEND TESTBED_BOCHS_TESTS "${scenario};${config}")
      endforeach()
    endforeach()
  endforeach()
  list(LENGTH TESTBED_BOCHS_TESTS bochs_count)
  math(EXPR bochs_last "${bochs_count} - 1")
  foreach(i RANGE 0 ${bochs_last} 2)
    math(EXPR j "${i} + 1")
    list(GET TESTBED_BOCHS_TESTS ${i} scenario)
    list(GET TESTBED_BOCHS_TESTS ${j} config)
    set(test bochs.${scenario}.${config})
    set(timeout ${TESTBED_BOCHS_TIMEOUT})
    set(linux_extra)
    if(DEFINED TESTBED_BOCHS_WORDS_${scenario}.${config})
      list(APPEND linux_extra --append "${TESTBED_BOCHS_WORDS_${scenario}.${config}}")
    endif()
    if(scenario MATCHES "^linux-")
      set(timeout ${TESTBED_BOCHS_LINUX_TIMEOUT})
      set(linux_extra --linux ${X64CPU_LINUX_DIR} --log ${TESTBED_BOCHS_LOG_DIR}/${test}.log)
    endif()
    add_test(NAME ${test}
      COMMAND ${Python3_EXECUTABLE} ${TESTBED_DIR}/bochs_run.py --bochs ${TESTBED_BOCHS} --testbed ${TESTBED_ELF}
              --boot-sector ${TESTBED_BOCHS_BOOT_SECTOR} --scenario ${scenario} --config ${config}
              --timeout ${timeout} ${bochs_runner_extra} ${linux_extra})
    math(EXPR ctest_timeout "${timeout} + 30")
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ctest_timeout} LABELS bochs)
  endforeach()
endif()
