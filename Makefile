# Thin front end over CMake. `make test` is the command that runs every test.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all image run debug test bench clean

all: image

build/CMakeCache.txt:
	cmake -S . -B build $(CMAKE_FLAGS)

image: build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_image

# Boots the driver under QEMU and prints the testbed's report. LINUX=1: then ends boot
# services and boots Debian's kernel to the summary of our init.
run: build/CMakeCache.txt
	cmake --build build -j$(JOBS)
	$(if $(filter bochs,$(EMU)),$(BOCHS_RUN),testbed/run.sh --build build $(if $(LINUX),--linux))

# EMU=bochs: the same report on Bochs (Haswell model, 4 processors spinning).
BOCHS_RUN = python3 testbed/bochs_run.py --testbed build/testbed.elf --scenario report --config bochs-intel-smp4-spin --require core --stream

# The same boot, waiting for gdb on localhost:1234.
debug: build/CMakeCache.txt
	cmake --build build -j$(JOBS)
	testbed/run.sh --build build --gdb

test:
	tools/run_tests.sh

bench: build/CMakeCache.txt
	cmake --build build -j$(JOBS) --target x64cpu_bench
	build/bench/x64cpu_bench

clean:
	rm -rf build build-sanitize
