#!/usr/bin/env bash
# scripts/run-tests over a scratch tree whose "web-engine tests" each sleep for minutes: a build
# that fails beside them, and a Ctrl-C (SIGINT to the script's process group) while they run,
# must each end the run at once with the chain and everything it started. The bound only
# guards a hang: the chain alone would take half an hour.
#   $1: the source tree
set -uo pipefail
source_dir="${1:?the source tree}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
real_cmake="$(command -v cmake)"
failures=0

mkdir -p "$work/tree/scripts" "$work/bin" "$work/chain"
cp "$source_dir/scripts/run-tests" "$work/tree/scripts/run-tests"
# The chain's tests sleep under a name of this run's own: no other process on the machine is
# taken for one of them.
sleeper="$work/chain-test-sleeper"
cp "$(command -v sleep)" "$sleeper"
cat >"$work/chain/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(chain NONE)
enable_testing()
foreach(i RANGE 1 6)
  add_test(NAME gtk_tests.t${i} COMMAND $ENV{SLEEPER} 300)
endforeach()
CMAKE
SLEEPER="$sleeper" "$real_cmake" -S "$work/chain" -B "$work/tree/build/test" >/dev/null || { echo "no scratch test tree"; exit 1; }
# cmake: the presets and the web-engine tests' build pass; the rest of the build fails once
# the chain runs ("fail") or waits for the Ctrl-C ("hang").
cat >"$work/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
[ "${1:-}" = --build ] || exit 0
case " $* " in *" --target "*) exit 0 ;; esac
until [ -n "$(pgrep -f "^$SLEEPER ")" ]; do sleep 0.1; done
[ "$FAKE_BUILD" = fail ] && exit 1
sleep 300
FAKE
chmod +x "$work/bin/cmake"

sleepers() { pgrep -f "^$sleeper "; }
# run_case NAME: runs the script in a process group of its own; the case's signal, if any,
# goes to that group once the chain runs.
run_case() {
  local name="$1"
  # SIGINT as a terminal's foreground job has it (a background job of this script ignores it).
  (cd "$work/tree" && SLEEPER="$sleeper" FAKE_BUILD="$2" PATH="$work/bin:$PATH" exec setsid env --default-signal=INT bash scripts/run-tests) \
    >"$work/$name.log" 2>&1 &
  local script=$!
  until [ -n "$(sleepers)" ] || ! kill -0 "$script" 2>/dev/null; do sleep 0.1; done
  [ "$2" = hang ] && kill -INT -- "-$script"
  local waited=0
  while kill -0 "$script" 2>/dev/null && [ $waited -lt 1200 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$script" 2>/dev/null; then
    echo "FAIL $name: run-tests still runs 120 s on (the chain goes on)"
    failures=$((failures + 1))
  fi
  local left
  left="$(sleepers)"
  if [ -n "$left" ]; then
    echo "FAIL $name: the chain's tests are left running: $left"
    failures=$((failures + 1))
  fi
  # What is left: the chain's process group (its ctest and tests), then the script.
  for p in $left; do kill -KILL -- "-$(ps -o pgid= -p "$p" | tr -d ' ')" 2>/dev/null; done
  kill -KILL "$script" 2>/dev/null
  wait "$script" 2>/dev/null
  grep -q "FAILED" "$work/$name.log" || [ "$2" = hang ] || { echo "FAIL $name: no FAILED verdict"; failures=$((failures + 1)); }
}
run_case failed-build fail
run_case ctrl-c hang
[ $failures -eq 0 ] && echo "run-tests stops its chain: passed"
exit $((failures > 0))
