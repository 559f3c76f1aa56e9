# Thin wrapper over CMake and CTest. Builds and test runs use every core
# (JOBS=2 to use two); TEST_JOBS sets how many tests run at once apart from
# the build.
BUILD ?= build
ASAN_BUILD ?= build-asan
DEB_BUILD ?= build-deb
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(JOBS)
PORT ?= 54321
RATE ?= 0
# make run TRACE=1 shows the library's trace of every datagram.
TRACE ?=
RECEIVED ?= received
CMAKE_FLAGS ?=

.PHONY: all build test asan run package clean

all: build

build:
	cmake -S . -B $(BUILD) -DVORNEX_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300

asan:
	cmake -S . -B $(ASAN_BUILD) -DVORNEX_WERROR=ON -DVORNEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

# The server in $(RECEIVED)/. The build is quiet: its output goes to
# $(BUILD)/run-build.log and is shown only when it fails, so the server's
# port line is the first thing on standard output. The server is quiet too
# (-q: errors and each child's report) unless TRACE is set.
run:
	@mkdir -p $(BUILD)
	@$(MAKE) --no-print-directory build >$(BUILD)/run-build.log 2>&1 || \
	  { cat $(BUILD)/run-build.log >&2; echo "make run: the build failed (log: $(BUILD)/run-build.log)" >&2; exit 1; }
	@mkdir -p $(RECEIVED) && cd $(RECEIVED) && exec $(abspath $(BUILD))/server $(if $(TRACE),,-q) $(RATE) $(PORT)

# The Debian package, $(DEB_BUILD)/vornex_VERSION_ARCH.deb: a Release tree
# of its own with the prefix /usr, so the libraries land in the multiarch
# folder, built with Debian's hardening flags (cmake/package.cmake).
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package:
	CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	cmake -S . -B $(DEB_BUILD) -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
	  -DVORNEX_PACKAGE=ON -DVORNEX_TESTS=OFF -DVORNEX_BENCH=OFF -DVORNEX_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD)

# Benchmark against the peers (bench/bench.py): a Release build of every
# program its rows run, then the table. `make bench` runs the quick groups
# (about four minutes; `python3 bench/bench.py --list` times each) and names
# the long one it leaves out; `make bench-wan` runs that one, the wide-area
# table (30 to 60 minutes). BENCH_ARGS passes options, e.g.
# BENCH_ARGS="--quick", "--groups all" or "--size-mib 64".
BENCH_BUILD ?= build-release
BENCH_ARGS ?=
BENCH_TARGETS = server client ceiling vornex-preload vornex-run vornex-proxy vornex-link

.PHONY: bench bench-wan bench-build bench-smoke

bench-build:
	cmake -S . -B $(BENCH_BUILD) -DVORNEX_WERROR=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build
	python3 bench/bench.py --build $(BENCH_BUILD) $(BENCH_ARGS)

bench-wan: bench-build
	python3 bench/bench.py --build $(BENCH_BUILD) --groups wan $(BENCH_ARGS)

# A tiny file through one row; fails when the copy differs (for CI).
bench-smoke: build
	python3 bench/bench.py --build $(BUILD) --smoke

# A seeded lossy transfer drawn on one page (plot/demo.sh):
# build/demo/transfer.html, .svg, .png. It runs in vornex-sim, the same
# picture byte for byte on every run; DEMO_REAL=1 runs the real client and
# server through vornex-proxy instead.
DEMO_SEED ?= 7
DEMO_DELAY ?= 0
DEMO_REAL ?= 0
.PHONY: demo
demo: build
	DEMO_REAL=$(DEMO_REAL) bash plot/demo.sh $(BUILD) $(BUILD)/demo $(DEMO_SEED) $(DEMO_DELAY)
