# The two commands of the README: `make run` runs the relay, `make test` builds and runs every test.
# Both install what they need first (scripts/bootstrap.sh).

BUILD         ?= build
ASAN_BUILD    ?= build/asan
TSAN_BUILD    ?= build/tsan
FUZZ_BUILD    ?= build/fuzz
FUZZ_SECONDS  ?= 60
RELEASE_GCC   ?= build/release-gcc
RELEASE_CLANG ?= build/release-clang
PACKAGE_BUILD ?= build/package
JOBS          ?= $(shell nproc)
CMAKE_GEN     := -G Ninja

# The folder `make` was started from, before any -C.
RUN_FROM := $(if $(PWD),$(PWD),$(CURDIR))

.PHONY: format format-check run peer test test-steps bootstrap configure build build-asan build-tsan test-main test-asan \
        test-tsan test-release release-gcc release-clang package test-package bench bench-quick bench-micro window-shot \
        clean fuzz fuzz-seeds

bootstrap:
	@./scripts/bootstrap.sh

$(BUILD)/build.ninja: | bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The builds of the test command treat warnings as errors; a plain build does not.
configure: bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_WERROR=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The relay daemon in the foreground, on its defaults; only the daemon is built. It runs in the
# folder make was started from (also with `make -C DIR run`: the shell's $PWD), so relative paths
# in ARGS (--password-file pw.txt) mean what they say. Its profile goes to
# $(BUILD)/run/vexa-relayd.INI, so it never dirties the checkout; a --profile in ARGS comes later
# and wins.
run: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vexa-relayd
	@mkdir -p $(BUILD)/run
	cd "$(RUN_FROM)" && exec "$(abspath $(BUILD))/src/host/vexa-relayd" \
	  --profile "$(abspath $(BUILD))/run/vexa-relayd.INI" $(ARGS)

# The test peer of the README's trial by hand (build/tools/vexa-peer).
peer: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vexa-peer

# The format first; then every build one after the other, each build's tests beside the next build
# (make -j: a build and the tests of the one before it at a time). The tests mostly wait on sockets,
# timers and child processes, which leaves a core idle; the build beside them takes what they leave
# and yields to them (nice), so that they run as they would alone. Each step's output is printed
# whole when the step ends (--output-sync). The steps one by one, as before: the targets below.
test: format-check
	+$(MAKE) --no-print-directory -j4 --output-sync=target VEXA_TEST_STEPS=1 test-steps

test-steps: test-main test-asan test-tsan test-release

# Inside `make test` only: the builds in turn, whatever runs beside them.
ifdef VEXA_TEST_STEPS
BUILD_NICE := nice -n 10
build-asan: | build
build-tsan: | build-asan
release-clang: | build-tsan
test-package: | release-clang
endif

# The builds that compile the code once more (ASan, TSan, the release builds, the package) compile
# each target's files in batches (cmake/Unity.cmake): a third less compiling.
UNITY := -DVEXA_UNITY=ON

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The non-window code again, under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_GUI=OFF \
	  -DVEXA_BENCH=OFF -DVEXA_WERROR=ON $(UNITY)
	$(BUILD_NICE) cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The code with threads once more under ThreadSanitizer: the I/O threads, the core's thread and
# the profile writer share queues and counters. Only what runs threads is built and run (the net
# layer's tests, the cluster directory's, the host's and the daemon's), which keeps the extra build
# small on a machine with few cores. A report fails the run.
TSAN_TARGETS := net_tests cluster_tests cluster_nodes_tests host_tests daemon_tests
TSAN_TEST_DIRS := tests/net tests/cluster tests/host

build-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TSAN=ON -DVEXA_GUI=OFF -DVEXA_BENCH=OFF \
	  -DVEXA_WERROR=ON $(UNITY)
	$(BUILD_NICE) cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: build-tsan
	set -e; for dir in $(TSAN_TEST_DIRS); do \
	  (cd $(TSAN_BUILD)/$$dir && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    ctest --output-on-failure -j $(JOBS)); \
	done

# Optimised builds as a packager makes them (no tests), with both compilers and warnings as
# errors: g++ with the desktop program, clang with the daemon alone (Qt Core only). Here
# the g++ one is the package build (test-package: the same Release build with g++ and the desktop
# program, with Debian's hardening flags on top), so it is not built twice.
test-release: release-clang test-package

release-gcc: bootstrap
	cmake -S . -B $(RELEASE_GCC) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
	  -DBUILD_TESTING=OFF -DVEXA_WERROR=ON $(UNITY)
	cmake --build $(RELEASE_GCC) -j $(JOBS)

release-clang: bootstrap
	cmake -S . -B $(RELEASE_CLANG) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DBUILD_TESTING=OFF -DVEXA_GUI=OFF -DVEXA_WERROR=ON $(UNITY)
	$(BUILD_NICE) cmake --build $(RELEASE_CLANG) -j $(JOBS)

# The Debian packages vexa-relayd (headless) and vexa-relay (desktop) with their -dbgsym packages,
# in $(PACKAGE_BUILD)/packages, built by debhelper (packaging/debian) with Debian's hardening
# flags. dpkg-buildpackage wants debian/ at the top of a source tree: the tree in
# $(PACKAGE_BUILD)/tree links to this one's folders, holds copies of its files (an installed file
# must not be a link back here) and a fresh copy of packaging/debian, which debhelper writes into;
# its build folder stays, so a second `make package` builds only what changed. The packages install
# below /usr (packaging/debian/rules). PACKAGE_WERROR=ON treats warnings as errors (make test).
PACKAGE_TREE   := $(PACKAGE_BUILD)/tree
PACKAGE_WERROR ?= OFF

package: bootstrap
	mkdir -p $(PACKAGE_TREE)
	find $(PACKAGE_TREE) -mindepth 1 -maxdepth 1 ! -name obj-vexa -exec rm -rf {} +
	rm -rf $(PACKAGE_BUILD)/packages && mkdir -p $(PACKAGE_BUILD)/packages
	for entry in $(filter-out build%,$(wildcard *)); do \
	  if [ -d "$$entry" ]; then ln -sfn "$(CURDIR)/$$entry" $(PACKAGE_TREE)/$$entry; \
	  else cp -p "$$entry" $(PACKAGE_TREE)/; fi; \
	done
	cp -r packaging/debian $(PACKAGE_TREE)/debian
	cd $(PACKAGE_TREE) && VEXA_WERROR=$(PACKAGE_WERROR) $(BUILD_NICE) dpkg-buildpackage -b -nc --no-sign -j$(JOBS)
	mv $(PACKAGE_BUILD)/*.deb $(PACKAGE_BUILD)/packages/
	@ls -1 $(PACKAGE_BUILD)/packages/*.deb

# The packages as Debian would take them: lintian without an error or a warning, hardened and
# stripped programs, the files where they belong, and the systemd bookkeeping of the maintainer
# scripts run through an install, an enabled service, a removal and a purge in a scratch root.
test-package:
	$(MAKE) package PACKAGE_WERROR=ON
	./tests/install/check-package.sh $(PACKAGE_BUILD)/packages

# The code's one format (.clang-format), by the clang-format of Debian 12: `make format` applies it
# to every C++ file of the project, `make format-check` (the first step of `make test`) fails, naming
# the files, when one is not formatted.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | sort)

format: bootstrap
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: bootstrap
	@$(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES) 2>&1 | grep -o '^[^:]*:[0-9]*:[0-9]*: error' | cut -d: -f1 | sort -u \
	  | { if read -r first; then { echo "$$first"; cat; } | sed 's/^/not formatted: /' >&2; \
	      echo "make format formats them" >&2; exit 1; fi; }

# Every libFuzzer target for FUZZ_SECONDS each (clang, ASan, UBSan; in build/fuzz); prints the
# executions per target and fails on a crash, leak, timeout or over-limit allocation. Not part of
# `make test`, which runs the kept corpora and regression inputs through each target instead.
# FUZZ_TARGETS, FUZZ_PARALLEL, FUZZ_MALLOC_MB, FUZZ_TIMEOUT and FUZZ_ARGS: see fuzz/run-fuzzers.sh.
fuzz:
	@./scripts/bootstrap.sh --fuzz
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run-fuzzers.sh $(FUZZ_BUILD)

# Writes the seed corpora of the wire targets again from the project's own encoder.
fuzz-seeds: build
	$(BUILD)/fuzz/fuzz-seeds-wire fuzz/corpus

# Micro-benchmarks of the wire code.
bench-micro: build
	$(BUILD)/bench/vexa-wire-bench

# The load generator against the daemon (a few minutes), its pictures into docs/. BENCH_ARGS adds
# options, for example: BENCH_ARGS='--relay-args "" --relay-args "--io-threads 1"' to measure the
# many-sessions scenarios once per argument set of the relay.
bench: build
	$(BUILD)/bench/vexa-load --relay $(BUILD)/src/host/vexa-relayd --out $(BUILD)/bench.json \
	  --plot docs/fanout.png --plot-dir docs $(BENCH_ARGS)

# The same in short windows (about a minute and a half), pictures into the build tree only.
bench-quick: build
	$(BUILD)/bench/vexa-load --relay $(BUILD)/src/host/vexa-relayd --quick --out $(BUILD)/bench-quick/bench.json \
	  --plot $(BUILD)/bench-quick/fanout.png --plot-dir $(BUILD)/bench-quick $(BENCH_ARGS)

window-shot:
	./scripts/bootstrap.sh --desktop
	$(MAKE) build
	./scripts/window-shot.sh $(BUILD) docs

clean:
	rm -rf $(BUILD)
