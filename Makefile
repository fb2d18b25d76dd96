# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)

# A bare `make` builds the program.
.DEFAULT_GOAL := build

.PHONY: deps test tsan run build fuzz fuzz-run bench clean format format-check

# Each phase says what it does as it starts, and that it still runs when it shows nothing
# for a few seconds (scripts/phase).
deps:
	@bash scripts/phase "Installing what is missing (scripts/install-deps)" bash scripts/install-deps

build: deps
	@bash scripts/phase --quiet "Configuring the release build (cmake --preset release)" cmake --preset release
	@bash scripts/phase "Building the release bundle (cmake --build --preset release)" \
	  cmake --build --preset release -j $(JOBS)

# The run script takes its lock first, then installs and builds (make build): a second
# `make run` beside a running one refuses at once.
run:
	@bash scripts/run-halvane --build build/release

# The format check, then scripts/run-tests: the test build, every test (the web-engine tests
# start as soon as they are built, beside the rest of the build), the fuzz targets' build
# beside the tests and a short run of each. Ends with the time of each phase and the total.
test: deps
	@$(FORMAT_CHECK) || { echo "make test: FAILED (format check)"; exit 1; }
	@JOBS=$(JOBS) bash scripts/run-tests

# Every C++ file the way .clang-format says (Debian's clang-format, from scripts/install-deps).
CXX_SOURCES = git ls-files -z '*.cpp' '*.h' '*.c' '*.cc'

format: deps
	@$(CXX_SOURCES) | xargs -0 -P $(JOBS) -n 40 clang-format -i

# Names every file that is not formatted, and fails. `make test` runs it too (after its own deps).
FORMAT_CHECK = { $(CXX_SOURCES) | xargs -0 -P $(JOBS) -n 40 clang-format --dry-run --Werror || \
	  { echo "make format-check: run 'make format'"; false; }; }
format-check: deps
	@$(FORMAT_CHECK)

# The server and service tests under ThreadSanitizer (tests/tsan.supp: system libraries only).
# Run without address-space randomisation: the sanitizer's shadow memory needs its own layout.
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	cd build/tsan/tests && for t in servers_tests services_tests; do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  setarch $$(uname -m) -R ./$$t || exit 1; done

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# A short run of every fuzz target, seconds each.
fuzz-run: fuzz
	@bash scripts/run-fuzzers build/fuzz

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@JOBS=$(JOBS) bash bench/build-previous-listener build/bench >/dev/null
	@bash bench/run-all build/bench

clean:
	rm -rf build
