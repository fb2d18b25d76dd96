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

# Ends with the time of each phase (build, tests, fuzzing) and the total, passed or not.
# The fuzz targets build while the tests run: the tests mostly wait for their peers, and
# they hold on a loaded machine. Its output goes to build/fuzz-build.log, shown if it fails.
# CTest runs one test more than there are jobs: most tests wait on their peers, the web
# engine or the X server for much of their time, so a slot beyond the cores keeps them busy.
test: deps
	@start=$$(date +%s); phases=""; \
	phase() { name=$$1; shift; t0=$$(date +%s); "$$@"; s=$$?; phases="$$phases $$name $$(( $$(date +%s) - t0 )) s,"; return $$s; }; \
	fuzz_build() { t0=$$(date +%s); cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS) >build/fuzz-build.log 2>&1 \
	  || { tail -n 50 build/fuzz-build.log; return 1; }; echo $$(( $$(date +%s) - t0 )) >build/fuzz-build.seconds; }; \
	{ $(FORMAT_CHECK) && \
	  cmake --preset test >/dev/null && \
	  phase build cmake --build --preset test -j $(JOBS) && \
	  { rm -f build/fuzz-build.seconds; fuzz_build & fuzz=$$!; \
	    phase tests ctest --test-dir build/test --output-on-failure -j $$(( $(JOBS) + 1 )); tests=$$?; \
	    wait $$fuzz; fuzzed=$$?; phases="$$phases fuzz-build (beside the tests) $$(cat build/fuzz-build.seconds 2>/dev/null || echo ?) s,"; \
	    [ $$tests -eq 0 ] && [ $$fuzzed -eq 0 ]; } && \
	  phase fuzz-run bash scripts/run-fuzzers build/fuzz; }; \
	status=$$?; took=$$(( $$(date +%s) - start )); \
	echo "make test: $$(( took / 60 )) min $$(( took % 60 )) s, $$([ $$status -eq 0 ] && echo passed || echo FAILED)" \
	  "($${phases%,})"; \
	exit $$status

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
