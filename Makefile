# Thin wrapper over CMake and CTest.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
PORT ?= 54321
RATE ?= 0
CMAKE_FLAGS ?=

.PHONY: all build test asan run clean

all: build

build:
	cmake -S . -B $(BUILD) -DVORNEX_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j 8 --timeout 300

asan:
	cmake -S . -B $(ASAN_BUILD) -DVORNEX_WERROR=ON -DVORNEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j 8 --timeout 600

run: build
	mkdir -p received && cd received && $(abspath $(BUILD))/server $(RATE) $(PORT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
