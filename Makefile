# The two commands of the README: `make run` runs the relay, `make test` builds and runs every test.
# Both install what they need first (scripts/bootstrap.sh).

BUILD      ?= build
ASAN_BUILD ?= build/asan
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: run test bootstrap build build-asan test-main test-asan bench bench-quick bench-micro window-shot clean fuzz fuzz-seeds

bootstrap:
	@./scripts/bootstrap.sh

$(BUILD)/build.ninja: | bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The relay daemon in the foreground, on its defaults, from a working folder inside the build tree
# (its profile file, vexa-relayd.INI, lives there and never dirties the checkout).
run: build
	@mkdir -p $(BUILD)/run
	cd $(BUILD)/run && exec ../src/host/vexa-relayd $(ARGS)

test: test-main test-asan

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The non-window code again, under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVEXA_SANITIZE=ON -DVEXA_GUI=OFF -DVEXA_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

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
	./scripts/window-shot.sh $(BUILD) docs/window.png

clean:
	rm -rf $(BUILD)
