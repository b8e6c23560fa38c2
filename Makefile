# Wrapper around the CMake build. Every target that builds installs missing
# Debian packages first (scripts/install-deps.sh).

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
# make fuzz: bounded runs from the corpus kept in fuzz/corpus; libFuzzer logs
# the seed it used, and FUZZ_SEED=<that number> repeats the run.
FUZZ_RUNS ?= 2000
FUZZ_SEED ?= 0
FUZZ_ARGS ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_ARGS ?=

CONFIGURE = $(CMAKE) -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Sanitizer runs stop at the first report.
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all build deps test test-asan test-tsan fuzz bench demo install clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	$(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: deps $(BUILD_DIR)/build.ninja
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-asan: deps
	$(CONFIGURE) -B $(ASAN_DIR) -DDS_SANITIZE=asan -DDS_BUILD_BENCH=OFF
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan: deps
	$(CONFIGURE) -B $(TSAN_DIR) -DDS_SANITIZE=tsan -DDS_BUILD_BENCH=OFF
	$(CMAKE) --build $(TSAN_DIR) -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Every input gets a fresh engine; -timeout fails an input that hangs, and
# LeakSanitizer one that leaks. New inputs go to $(FUZZ_DIR)/corpus only.
fuzz: deps
	CC=clang CXX=clang++ $(CONFIGURE) -B $(FUZZ_DIR) -DDS_SANITIZE=fuzz \
	    -DDS_BUILD_TESTS=OFF -DDS_BUILD_BENCH=OFF -DDS_BUILD_TOOLS=OFF
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_api_sequence
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_ENV) $(FUZZ_DIR)/fuzz/fuzz_api_sequence -runs=$(FUZZ_RUNS) -seed=$(FUZZ_SEED) \
	    -timeout=10 -rss_limit_mb=4096 -max_len=1024 -len_control=10 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_ARGS) $(FUZZ_DIR)/corpus fuzz/corpus

# Long reliability runs, not part of CI (which keeps the 300-capture soak of
# make test and the short make fuzz).
# make soak: SOAK_CAPTURES captures in one process, stop and cancel
# alternating, every SOAK_KILL_EVERY-th run in a child process killed mid-way
# and its partial video checked; DS_TEST_SEED=<printed seed> repeats a run.
SOAK_CAPTURES ?= 1000
SOAK_KILL_EVERY ?= 10

# make fuzz-long: FUZZ_JOBS libFuzzer jobs for FUZZ_SECONDS each on one shared
# corpus (build-fuzz/corpus), seeds FUZZ_SEED + job; prints the inputs
# executed and fails on any crash, leak or hang (scripts/fuzz-long.sh).
FUZZ_JOBS ?= 8
FUZZ_SECONDS ?= 600

.PHONY: soak fuzz-long
soak: build
	DS_SOAK_CAPTURES=$(SOAK_CAPTURES) DS_SOAK_KILL_EVERY=$(SOAK_KILL_EVERY) \
	    $(BUILD_DIR)/tests/reliability/reliability_test --gtest_filter='Soak.*'

fuzz-long: deps
	CC=clang CXX=clang++ $(CONFIGURE) -B $(FUZZ_DIR) -DDS_SANITIZE=fuzz \
	    -DDS_BUILD_TESTS=OFF -DDS_BUILD_BENCH=OFF -DDS_BUILD_TOOLS=OFF
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_api_sequence
	$(FUZZ_ENV) scripts/fuzz-long.sh $(FUZZ_DIR)/fuzz/fuzz_api_sequence $(FUZZ_JOBS) $(FUZZ_SECONDS) \
	    $(FUZZ_SEED) $(FUZZ_DIR) $(FUZZ_DIR)/corpus fuzz/corpus

# Every benchmark, then one table of ratios from this run's results.
bench: build
	$(CMAKE) --build $(BUILD_DIR) --target bench-all
	@rm -rf $(BUILD_DIR)/bench-results && mkdir -p $(BUILD_DIR)/bench-results
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] || continue; \
	    "$$b" --benchmark_out=$(BUILD_DIR)/bench-results/$$(basename $$b).json \
	          --benchmark_out_format=json || exit 1; done
	@python3 bench/summary.py $(BUILD_DIR)/bench-results

# The host tool on its synthetic pan: a capture through the library, then the
# presentation the record describes, next to the original. Only the tool and
# the libraries it loads are built, not the tests.
DRIFTSCAPE = $(BUILD_DIR)/tools/driftscape
DEMO_DIR ?= out

demo: deps $(BUILD_DIR)/build.ninja
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS) --target driftscape
	$(DRIFTSCAPE) capture --out $(DEMO_DIR)
	$(DRIFTSCAPE) render $(DEMO_DIR)/synthetic.mp4 $(DEMO_DIR)/synthetic.dsmeta \
	    -o $(DEMO_DIR)/synthetic-side-by-side.mp4 --side-by-side
	@echo
	@echo "Results in $(DEMO_DIR)/:"
	@echo "  $(DEMO_DIR)/synthetic.png                 camera path before and after smoothing, crop window (open it)"
	@echo "  $(DEMO_DIR)/synthetic-side-by-side.mp4    original | stabilized (ffplay $(DEMO_DIR)/synthetic-side-by-side.mp4)"
	@echo "  $(DEMO_DIR)/synthetic.mp4                 the engine's 1920x1080 video"
	@echo "  $(DEMO_DIR)/synthetic.dsmeta              the record ($(DRIFTSCAPE) inspect $(DEMO_DIR)/synthetic.dsmeta)"
	@echo "  $(DEMO_DIR)/synthetic.json                settings, frames, timings and the record's fields"
	@echo "  $(DEMO_DIR)/synthetic.log                 the engine's log"

# ARM builds, cross-compiled with Debian's multiarch toolchains and tested
# under qemu-user: make test-armhf (build-armhf/), make test-arm64
# (build-arm64/). scripts/install-cross-deps.sh sets up the target
# architecture, the cross compiler, qemu and the target's -dev packages.
# Benchmarks are not built there; DS_EMULATED_RUN shortens what qemu makes slow.
ARMHF_DIR ?= build-armhf
ARM64_DIR ?= build-arm64
CROSS_CONFIGURE = $(CONFIGURE) -DDS_BUILD_BENCH=OFF -DDS_EMULATED_RUN=ON

ANDROID_PLATFORM_DIR ?= build-android-platform

.PHONY: test-armhf test-arm64 test-android-platform

CROSS_DIR_armhf = $(ARMHF_DIR)
CROSS_DIR_arm64 = $(ARM64_DIR)
CROSS_TOOLCHAIN_armhf = armhf-linux-gnueabihf
CROSS_TOOLCHAIN_arm64 = aarch64-linux-gnu

test-armhf test-arm64: test-%: deps
	@scripts/install-cross-deps.sh $*
	$(CROSS_CONFIGURE) -B $(CROSS_DIR_$*) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(CROSS_TOOLCHAIN_$*).cmake
	$(CMAKE) --build $(CROSS_DIR_$*) -j $(JOBS)
	ctest --test-dir $(CROSS_DIR_$*) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The Android flavour of the platform layer (logcat, system properties),
# built here against Debian's liblog: the libraries must link with it, and the
# platform tests that do not need the host flavour run.
test-android-platform: deps
	$(CONFIGURE) -B $(ANDROID_PLATFORM_DIR) -DDS_PLATFORM_ANDROID=ON \
	    -DDS_BUILD_BENCH=OFF -DDS_BUILD_TOOLS=OFF
	$(CMAKE) --build $(ANDROID_PLATFORM_DIR) -j $(JOBS) --target DriftscapeEngine platform_test
	ctest --test-dir $(ANDROID_PLATFORM_DIR) --output-on-failure -j $(JOBS) \
	    -R '^(DsLog|AndroidLog|AndroidProperties|DsDirectory)[./]' $(CTEST_ARGS)

install: build
	$(CMAKE) --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
