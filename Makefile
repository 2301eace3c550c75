# Thin front end over CMake. `make test` is the command that runs every test; `make help` lists
# the targets and the variables `make run` and `make debug` take.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all image run debug test bench costs ffs fv help clean packages

all: image

# The Debian packages the build and the tests need: installed when missing (root, or sudo
# without a password), else the exact apt-get line to run; one dpkg-query when all are there.
packages:
	@tools/install_packages.sh

build/CMakeCache.txt: | packages
	cmake -S . -B build $(CMAKE_FLAGS)

image: build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_image

# --- the machine `make run` and `make debug` boot -------------------------------------------
# The valid values; the testbed's configurations are named in testbed/qemu_run.py.
RUN_VARIABLES := SMP CPU SLEEP SCENARIO IMAGE LINUX VERBOSE GDB_PORT JOBS EMU
RUN_CPUS := auto tcg-max tcg-intel tcg-amd tcg-la57 kvm
RUN_SLEEP_MODES := halt monitor spin
RUN_SCENARIOS := $(shell sed -n 's/^TESTBED_SCENARIO."\([^"]*\)".*/\1/p' testbed/scenarios/*.cpp)

# $(call run_check_value,VAR,valid values): an error naming the valid values when VAR is set
# to anything else.
run_check_value = $(if $(filter-out $(2),$($(1))),$(error $(1)=$($(1)) is not valid; valid: $(2)))
run_check_number = $(if $($(1)),$(if $(shell [ "$($(1))" -ge $(2) ] 2>/dev/null && [ "$($(1))" -le $(3) ] && echo y),,$(error $(1)=$($(1)) is not valid; valid: a number from $(2) to $(3))))

RUN_BOCHS_CPUS := bochs-intel bochs-amd

ifneq ($(filter run debug,$(MAKECMDGOALS)),)
  run_unknown := $(filter-out $(RUN_VARIABLES),$(foreach v,$(.VARIABLES),$(if $(filter command line,$(origin $(v))),$(v))))
  $(if $(run_unknown),$(error unknown variable $(run_unknown); make run and make debug take: $(RUN_VARIABLES) (see make help)))
  $(call run_check_value,EMU,qemu bochs)
  $(call run_check_number,SMP,1,255)
  $(call run_check_value,SLEEP,$(RUN_SLEEP_MODES))
  $(call run_check_value,SCENARIO,$(RUN_SCENARIOS))
  $(call run_check_value,IMAGE,efi ffs)
  $(call run_check_value,LINUX,0 1)
  $(call run_check_value,VERBOSE,0 1)
  $(call run_check_number,GDB_PORT,1,65535)
  ifeq ($(EMU),bochs)
    # What Bochs cannot do stops make here: no knob is dropped on the way.
    $(if $(filter debug,$(MAKECMDGOALS)),$(error make debug runs QEMU's gdb stub: EMU=bochs is not valid there; valid: EMU=qemu))
    $(if $(GDB_PORT),$(error GDB_PORT=$(GDB_PORT) is not valid with EMU=bochs (the gdb stub is QEMU's); valid with EMU=bochs: CPU SMP SLEEP SCENARIO IMAGE LINUX VERBOSE JOBS))
    $(if $(filter-out $(RUN_BOCHS_CPUS),$(CPU)),$(error CPU=$(CPU) is not valid with EMU=bochs; valid: $(RUN_BOCHS_CPUS)))
    # Bochs 2.7 wakes only the processor that armed MONITOR last: with three or more processors in
    # MWAIT the first StartupAllAPs never ends (testbed/README.md, Bochs).
    $(if $(and $(filter monitor,$(SLEEP)),$(shell [ "$(or $(SMP),4)" -gt 2 ] && echo y)),$(error SLEEP=monitor is not valid with EMU=bochs and SMP=$(or $(SMP),4); valid there: halt spin, or SMP=1 or 2))
  else
    $(call run_check_value,CPU,$(RUN_CPUS))
  endif
endif
RUN_LINUX := $(or $(filter 1,$(LINUX)),$(filter linux-%,$(SCENARIO)))
# Four processors unless SMP= says otherwise: the report then shows the APs too.
RUN_ARGS := --build build $(if $(CPU),--config $(CPU)) --smp $(or $(SMP),4) $(if $(SLEEP),--sleep $(SLEEP)) \
            $(if $(SCENARIO),--scenario $(SCENARIO)) $(if $(IMAGE),--image $(IMAGE)) $(if $(RUN_LINUX),--linux) $(if $(filter 1,$(VERBOSE)),--verbose)
# A boot needs the image and the testbed that embeds it (and for LINUX=1 the kernel and the
# initramfs; on Bochs the boot sector), nothing else.
RUN_TARGETS := x64cpu_testbed $(if $(RUN_LINUX),x64cpu_linux_kernel x64cpu_linux_initramfs) \
               $(if $(filter bochs,$(EMU)),x64cpu_bochs_boot_sector)

# EMU=bochs: the same boot on Bochs, its Haswell model (CPU=bochs-amd: the K8 Turion 64); the
# AP sleep mode spin unless SLEEP= says otherwise.
BOCHS_WORDS := $(strip $(if $(filter ffs,$(IMAGE)),image=ffs) $(if $(filter 1,$(LINUX)),handover=linux))
BOCHS_RUN = python3 testbed/bochs_run.py --testbed build/testbed.elf --boot-sector build/bochs_boot_sector.bin \
            --scenario $(or $(SCENARIO),report) --config $(or $(CPU),bochs-intel)-smp$(or $(SMP),4)-$(or $(SLEEP),spin) \
            --require core $(if $(BOCHS_WORDS),--append '$(BOCHS_WORDS)') \
            $(if $(RUN_LINUX),--linux build/linux --log build/testbed-logs/run-linux.log --timeout 900 \
              $(if $(filter 1,$(VERBOSE)),--stream,--stream-quiet-kernel),--stream --timeout 300)

# Boots the driver under QEMU and prints the testbed's report.
run: packages build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target $(RUN_TARGETS)
	$(if $(filter bochs,$(EMU)),mkdir -p build/testbed-logs && $(BOCHS_RUN),testbed/run.sh $(RUN_ARGS))

# The same boot under TCG, waiting for gdb on 127.0.0.1:$(GDB_PORT) (default 1234); prints the
# gdb command that stops at the driver's entry with its source lines.
debug: packages build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target $(RUN_TARGETS)
	testbed/run.sh $(RUN_ARGS) --gdb $(if $(GDB_PORT),--gdb-port $(GDB_PORT))

# The driver as a PI firmware file (FFS) for a firmware volume: build/x64cpu.ffs.
ffs: build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_ffs

# The firmware file in a firmware volume of its own: build/x64cpu.fv (README, Integration).
fv: build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_fv

test: packages
	tools/run_tests.sh

bench: build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_bench
	build/bench/x64cpu_bench

# Instructions per processor for the entry and single calls, from QEMU's instruction trace
# (deterministic): the table, build/costs.json and build/costs.svg. COSTS_SMP="4 16 64 255"
# adds the processor-count series with the earlier phase's hand-off (off by default: at 255
# processors a boot takes minutes), in the sleep modes of COSTS_SLEEP.
COSTS_SMP ?=
COSTS_SLEEP ?= halt monitor spin
costs: packages build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_testbed
	python3 tools/costs.py --build build $(if $(strip $(COSTS_SMP)),--series $(COSTS_SMP) --series-sleep $(COSTS_SLEEP))

help:
	@echo 'make run       build the image and the testbed, boot it under QEMU, print the report'
	@echo 'make debug     the same boot under TCG, waiting for gdb on 127.0.0.1; prints the gdb command'
	@echo 'make test      build everything, run every test (host, sanitizers, QEMU); JUnit XML in build*/junit.xml'
	@echo 'make bench     host benchmarks'
	@echo 'make costs     instructions per processor in the entry and single calls (build/costs.json, .svg);'
	@echo '               COSTS_SMP="4 16 64 255" [COSTS_SLEEP="halt spin"] adds the processor-count series'
	@echo 'make ffs       build/x64cpu.ffs, the driver as a PI firmware file'
	@echo 'make fv        build/x64cpu.fv, that file in a firmware volume of its own'
	@echo 'make image     build/x64cpu.efi and its symbol file build/x64cpu.debug'
	@echo 'make clean     remove the build directories'
	@echo
	@echo 'make run / make debug take:'
	@echo '  CPU=NAME        $(RUN_CPUS) (default auto: kvm where it works, else tcg-max; debug: tcg-max)'
	@echo '  SMP=N           processors, 1 to 255 (default 4)'
	@echo '  SLEEP=MODE      the AP sleep mode: $(RUN_SLEEP_MODES) (default monitor)'
	@echo '  SCENARIO=NAME   a scenario instead of report (below)'
	@echo '  IMAGE=ffs       load the driver from the PE32 section of build/x64cpu.ffs (default efi)'
	@echo '  LINUX=1         then end boot services and boot Debian'"'"'s kernel to our init'"'"'s verdict'
	@echo '  VERBOSE=1       with LINUX=1: show the kernel'"'"'s console (else only when the run fails)'
	@echo '  GDB_PORT=N      make debug: the gdb stub'"'"'s port (default 1234)'
	@echo '  JOBS=N          build jobs (default: nproc)'
	@echo '  EMU=bochs       make run: boot on Bochs instead of QEMU (default qemu); there CPU=bochs-intel'
	@echo '                  (default) or bochs-amd, SLEEP default spin (monitor with SMP=1 or 2 only);'
	@echo '                  LINUX=1, IMAGE=ffs and VERBOSE=1 work as on QEMU; make debug and GDB_PORT refuse it'
	@echo
	@echo 'scenarios:'
	@echo '$(RUN_SCENARIOS)' | fold -s -w 96 | sed 's/^/  /'
	@echo
	@echo 'e.g. make run SMP=8 CPU=tcg-amd SLEEP=halt; make run SCENARIO=mp SMP=4; make debug'

clean:
	rm -rf build build-sanitize
