# Two entry points: `make demo` and `make test`. Both set up, build and install first.
PYTHON ?= python3
JOBS ?= $(shell nproc)
NATIVE_BUILD := build/native
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan

.PHONY: setup install native native-asan test test-python test-native test-tsan demo bench clean

setup:
	bash scripts/setup.sh

install: setup
	$(PYTHON) -m pip install -q --no-build-isolation --disable-pip-version-check .

native: setup
	cmake -S . -B $(NATIVE_BUILD) -G Ninja -DRDZ_EXTENSION=OFF -DRDZ_NATIVE_TESTS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(NATIVE_BUILD) -j $(JOBS)

native-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DRDZ_EXTENSION=OFF -DRDZ_NATIVE_TESTS=ON -DRDZ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The runtime's primitives under ThreadSanitizer.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DRDZ_SANITIZE=thread -DRDZ_EXTENSION=OFF -DRDZ_NATIVE_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R 'AsyncMutex|Broadcast|Runtime'

# Tests that time a serial link against a peer run one at a time, so that a
# busy machine does not turn their replies into timeouts.
TIMED_TESTS := ModbusLink|SharedRequests|SerialPorts

test-native: test-tsan native native-asan
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j $(JOBS) -E '$(TIMED_TESTS)'
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -R '$(TIMED_TESTS)'
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '$(TIMED_TESTS)'
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -R '$(TIMED_TESTS)'

test-python: install native
	RDZ_PROBE_DIR=$(abspath $(NATIVE_BUILD))/tests/cpp $(PYTHON) -m pytest -q -p no:cacheprovider --timeout 600 tests/python

test: test-native fuzz test-python

demo: install
	$(PYTHON) examples/demo.py

bench: install native
	$(PYTHON) bench/run_all.py

# Bounded libFuzzer run of the protobuf decoder (clang, ASan); FUZZ_SECONDS overrides.
fuzz: setup
	bash tests/fuzz/run.sh $${FUZZ_SECONDS:-60}

clean:
	rm -rf build .setup
