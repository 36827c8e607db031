# Two entry points: `make demo` and `make test`. Both set up, build and install first.
# Everything runs in the interpreter PYTHON names; with none given, in the
# checkout's own virtual environment, which scripts/setup.sh makes.
VENV := $(CURDIR)/.venv
ifeq ($(strip $(PYTHON)),)
override PYTHON := $(VENV)/bin/python
endif
# The tools pip puts beside the interpreter (cmake, ninja) come first.
ifneq ($(findstring /,$(PYTHON)),)
export PATH := $(abspath $(dir $(PYTHON))):$(PATH)
endif
JOBS ?= $(shell nproc)
# Each interpreter builds in trees of its own, build/<its wheel tag>/ (scripts/build_tag.py),
# beside the wheel's tree there (pyproject.toml), so switching PYTHON needs no `make clean`.
# Worked out once, at first use, when set-up has made the interpreter (a dry run before
# that shows build/untagged).
BUILD_TAG = $(eval BUILD_TAG := $$(or $$(shell $(PYTHON) scripts/build_tag.py 2>/dev/null),untagged))$(BUILD_TAG)
TREES = build/$(BUILD_TAG)
# The wheel's tree (pyproject.toml's build-dir) builds the native tests and the
# test probes too: the core is compiled once for the three.
NATIVE_BUILD = $(TREES)/wheel
# One tree under AddressSanitizer and UndefinedBehaviorSanitizer serves the native
# tests and the Python run: the tests, the extension and the probes.
ASAN_BUILD = $(TREES)/asan
TSAN_BUILD = $(TREES)/tsan
FUZZ_BUILD = $(TREES)/fuzz
BENCH_BUILD = $(TREES)/bench
CMAKE_PYTHON = -DPython_EXECUTABLE=$$(command -v $(PYTHON))

.PHONY: setup install native native-asan native-tsan test test-python test-python-asan test-native test-tsan demo bench \
	fuzz fuzz-target fuzz-start fuzz-wait lint clean

setup:
	@echo "== set-up: system packages, then Python packages into $(PYTHON)"
	PYTHON=$(PYTHON) RDZ_VENV=$(VENV) bash scripts/setup.sh

install: setup
	@echo "== building and installing the extension into $(PYTHON) (several minutes the first time)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install -v --no-build-isolation --disable-pip-version-check .

# The tree pip made keeps its generator and build type; this only adds the tests.
native: install
	@echo "== building the native tests and the test probes in $(NATIVE_BUILD)"
	cmake -S . -B $(NATIVE_BUILD) -DRDZ_NATIVE_TESTS=ON $(CMAKE_PYTHON)
	cmake --build $(NATIVE_BUILD) -j $(JOBS)

# Debug: unoptimised, the sanitizers compile in a third of RelWithDebInfo's time.
# Recovering after an address report is compiled in, for the Python run; the
# native tests still stop at the first (ASAN_OPTIONS' default).
native-asan: setup
	@echo "== building the native tests, the extension and the test probes under AddressSanitizer in $(ASAN_BUILD)"
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DRDZ_EXTENSION=ON -DRDZ_NATIVE_TESTS=ON -DRDZ_SANITIZE=address,undefined \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize-recover=address $(CMAKE_PYTHON)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Tests that time a serial link against a peer run one at a time, so that a
# busy machine does not turn their replies into timeouts.
TIMED_TESTS := ModbusLink|SharedRequests|SerialPorts
TSAN_TIMED_TESTS := ModbusLink|SharedRequests

# The runtime's primitives and the hand link's concurrency under
# ThreadSanitizer; the build holds only the tests it runs (tests/cpp/CMakeLists.txt).
native-tsan: setup
	@echo "== building the runtime tests under ThreadSanitizer in $(TSAN_BUILD)"
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DRDZ_SANITIZE=thread -DRDZ_EXTENSION=OFF -DRDZ_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_PYTHON)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-tsan: native-tsan
	@echo "== running the runtime tests under ThreadSanitizer"
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R 'AsyncMutex|Broadcast|Runtime|StreamMarks|StreamTurns'
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -R '$(TSAN_TIMED_TESTS)'

test-native: test-tsan native native-asan
	@echo "== running the native tests, then again under AddressSanitizer"
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j $(JOBS) -E '$(TIMED_TESTS)'
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -R '$(TIMED_TESTS)'
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '$(TIMED_TESTS)'
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -R '$(TIMED_TESTS)'

# Each Python run has two passes: first the tests in JOBS processes (pytest-xdist),
# each test with its own ports, files and environment; then, one at a time, those
# marked `alone` (tests/python/conftest.py says which), which time a link or an
# exit or bound a resource, where a busy machine cannot turn them into failures.
# $(1): the run's environment; $(2): pytest's arguments before the tests.
PYTEST = $(PYTHON) -m pytest -q -p no:cacheprovider --timeout 600
python_suite = { $(1) $(PYTEST) -n $(JOBS) --dist worksteal -m 'not alone' $(2) tests/python; \
	first=$$?; $(1) $(PYTEST) -m alone $(2) tests/python && exit $$first; }

# RDZ_REQUIRE_PEERS: a test that would skip for want of a peer or an oracle fails.
test-python: install native
	@echo "== running the Python tests against the simulated devices"
	$(call python_suite,RDZ_REQUIRE_PEERS=1 CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) RDZ_PROBE_DIR=$(abspath $(NATIVE_BUILD))/tests/cpp)

# The Python tests again, against the extension and the test probes built with
# AddressSanitizer and UndefinedBehaviorSanitizer (ASAN_BUILD), the sanitizer
# runtime preloaded into every interpreter the tests start, and the interpreter's
# objects on the system allocator, so that a reference dropped once too often is
# a use after free the run reports. It covers the whole binding layer: every
# argument converter with good and bad values, each class's life, callbacks from
# workers and Bluetooth LE deliveries, the asyncio bridge with cancellation, exit
# and fork. Left out are only the tests of packaging (build trees, set-up, the
# installed wheel), which build or inspect other trees. Each process writes its
# reports to a file of its own, and goes on after an address report, so that one
# run shows them all (undefined behaviour still ends it); one that our code causes fails the run
# (scripts/sanitizer_reports.py), one the interpreter causes alone is listed.
# Left out as well, for what the sanitizer itself does: its operator new aborts
# where a huge request throws std::bad_alloc (a length no list can hold); its
# shadow memory takes the address space a test limits (a pool that cannot
# start), and its quarantine the resident size a test bounds (a stalled BLE
# callable); and it takes no lock of its own around a fork, so a child forked
# while a worker allocates may wait for ever on its allocator (a streaming
# parent's children; the other fork tests run).
PYASAN_REPORTS = $(abspath $(ASAN_BUILD))/reports
# The C++ runtime comes with the sanitizer's: the interpreter does not load it,
# and the sanitizer's exception interceptors need it there first.
PYASAN_PRELOAD = $$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)
PYASAN_SKIP = test_build_floor.py test_build_trees.py test_setup_env.py test_setup_install.py
PYASAN_DESELECT = not a_length_no_list_can_hold and not pool_that_cannot_start \
	and not stalled_data_callable_keeps_a_bounded_queue and not children_of_a_streaming_parent
PYASAN_ENV = LD_PRELOAD="$(PYASAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=0:allocator_may_return_null=1:log_path=$(PYASAN_REPORTS)/report \
	UBSAN_OPTIONS=print_stacktrace=1:log_path=$(PYASAN_REPORTS)/report \
	PYTHONPATH=$(abspath $(ASAN_BUILD)) RDZ_PROBE_DIR=$(abspath $(ASAN_BUILD))/tests/cpp RDZ_REQUIRE_PEERS=1
test-python-asan: native-asan
	@echo "== running the Python tests against the extension and the test probes built under AddressSanitizer"
	rm -rf $(PYASAN_REPORTS) && mkdir -p $(PYASAN_REPORTS)
	( $(call python_suite,$(PYASAN_ENV),$(addprefix --ignore=tests/python/,$(PYASAN_SKIP)) -k '$(PYASAN_DESELECT)') ); \
	status=$$?; $(PYTHON) scripts/sanitizer_reports.py $(PYASAN_REPORTS) && exit $$status

lint: setup
	@echo "== lint (ruff)"
	$(PYTHON) -m ruff check --quiet tests bench scripts examples

# Every tree is built first, while the bounded fuzz run takes one core beside
# the builds (nothing timed runs then); then the tests run, one stage at a time.
test: lint fuzz-target fuzz-start native-tsan native native-asan fuzz-wait test-native test-python test-python-asan

demo: install
	@echo "== running the demo against the simulated devices"
	$(PYTHON) examples/demo.py

# Native benchmarks (Google Benchmark, Release build), then the Python ones.
bench: install native
	@echo "== building and running the native benchmarks, then the Python ones"
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DRDZ_EXTENSION=OFF -DRDZ_BENCHMARKS=ON $(CMAKE_PYTHON)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	for b in $(BENCH_BUILD)/bench/*_bench; do "$$b" || exit 1; done
	RDZ_PROBE_DIR=$(abspath $(NATIVE_BUILD))/tests/cpp $(PYTHON) bench/run_all.py

# Bounded libFuzzer run (clang, ASan and UBSan) of the one fuzz binary built from
# tests/fuzz/*.cpp; FUZZ_SECONDS overrides the time.
FUZZ_RUN = RDZ_FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) bash tests/fuzz/run.sh $${FUZZ_SECONDS:-60}
fuzz-target: setup
	@echo "== building the fuzz target in $(FUZZ_BUILD)"
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRDZ_EXTENSION=OFF -DRDZ_FUZZ=ON -DRDZ_SANITIZE=address,undefined $(CMAKE_PYTHON)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target rdz_fuzz

fuzz: fuzz-target
	@echo "== the bounded fuzz run"
	$(FUZZ_RUN)

# The same run in the background, for `make test`: fuzz-wait prints its output
# and fails when it failed.
FUZZ_LOG = $(FUZZ_BUILD)/run.log
fuzz-start: fuzz-target
	@echo "== the bounded fuzz run, in the background while the other trees build"
	rm -f $(FUZZ_LOG).status
	( $(FUZZ_RUN) > $(FUZZ_LOG) 2>&1; echo $$? > $(FUZZ_LOG).status ) & echo $$! > $(FUZZ_LOG).pid

fuzz-wait:
	@echo "== the bounded fuzz run's output"
	while [ ! -s $(FUZZ_LOG).status ] && kill -0 $$(cat $(FUZZ_LOG).pid) 2>/dev/null; do sleep 1; done
	cat $(FUZZ_LOG)
	[ "$$(cat $(FUZZ_LOG).status 2>/dev/null)" = 0 ]

clean:
	rm -rf build .setup
