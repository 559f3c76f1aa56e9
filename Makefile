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

# Benchmark against the peers (bench/bench.py): a Release build, then the
# table. BENCH_ARGS passes options, e.g. BENCH_ARGS="--quick" or "--size-mib 64".
BENCH_BUILD ?= build-release
BENCH_ARGS ?=

.PHONY: bench bench-smoke

bench:
	cmake -S . -B $(BENCH_BUILD) -DVORNEX_WERROR=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target server client ceiling vornex-preload vornex-proxy
	python3 bench/bench.py --build $(BENCH_BUILD) $(BENCH_ARGS)

# A tiny file through one row; fails when the copy differs (for CI).
bench-smoke: build
	python3 bench/bench.py --build $(BUILD) --smoke

# A seeded lossy transfer through vornex-proxy, drawn on one page
# (plot/demo.sh): build/demo/transfer.html, .svg, .png.
DEMO_SEED ?= 7
DEMO_DELAY ?= 0
.PHONY: demo
demo: build
	bash plot/demo.sh $(BUILD) $(BUILD)/demo $(DEMO_SEED) $(DEMO_DELAY)
