#!/usr/bin/env bash
# bench/run-all over a folder of fake benchmark scripts: one passes, one exits 1, one prints
# no SUMMARY line, one a malformed one. The run must print the passing row, mark the rows of
# failed scripts, name each failure with its reason and exit non-zero. A run of a script that
# hangs past a one-second bound with a child that ignores TERM kills the hung group; it runs
# alone, so no other script's verdict hangs on how fast a busy machine starts it. A second run, of scripts that all pass but
# miss goals, marks the rows that miss, counts them and exits 0: a ceiling is held at the
# worst run, a floor at the median, an exact figure at every run.
#   $1: the source tree
set -uo pipefail
source_dir="${1:?the source tree}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bench"
cp "$source_dir/bench/run-all" "$work/bench/run-all"

cat >"$work/bench/a_pass.sh" <<'SCRIPT'
echo "a table of its own"
echo "SUMMARY|passing figure / peer|0.90|1.00|1.10|<= 1.3"
SCRIPT
cat >"$work/bench/b_exits.sh" <<'SCRIPT'
echo "SUMMARY|figure of a failed run / peer|1.00|1.00|1.00|<= 1.3"
exit 1
SCRIPT
cat >"$work/bench/c_silent.sh" <<'SCRIPT'
echo "figures without a SUMMARY line"
SCRIPT
mkdir "$work/hangs"
cp "$work/bench/run-all" "$work/hangs/run-all"
cat >"$work/hangs/d_hangs.sh" <<'SCRIPT'
(trap '' TERM; exec -a "stray-of-$1" sleep 300) &
echo $! >"$1/stray.pid"
sleep 300
SCRIPT
cat >"$work/bench/e_malformed.sh" <<'SCRIPT'
echo "SUMMARY|malformed figure / peer|nan|1.00|1.00|<= 1.3"
SCRIPT

start=$SECONDS
# Runs the copy of run-all in the folder $1 over the fake scripts beside it: its output and
# exit status in `output` and `status`.
run_folder() {
  output="$(cd "$work" && bash "$1/run-all" "$work" 2>&1)"
  status=$?
  echo "$output"
}

run_folder bench

failed=0
expect() {
  grep -qF -- "$1" <<<"$output" || { echo "FAILED: the output lacks: $1"; failed=1; }
}
[ "$status" -ne 0 ] || { echo "FAILED: run-all exited 0"; failed=1; }
expect "passing figure / peer                          peer                       0.90     1.00     1.10   <= 1.3"
# A failed script's rows are marked; the passing one's is not.
expect "figure of a failed run / peer                  peer                       1.00     1.00     1.00   <= 1.3   <- FAILED (b_exits.sh)"
expect "malformed figure / peer                        peer                        nan     1.00     1.00   <= 1.3   <- FAILED (e_malformed.sh)"
if grep "passing figure" <<<"$output" | grep -q FAILED; then echo "FAILED: the passing row is marked"; failed=1; fi
expect "== 3 of 4 scripts failed"
expect "bench/b_exits.sh: exited with status 1"
expect "bench/c_silent.sh: printed no SUMMARY line"
expect "bench/e_malformed.sh: printed a malformed SUMMARY line"
# The failed scripts' rows are not held to their goals.
expect "== 0 of 1 goals missed"
if grep -q "a_pass.sh:" <<<"$output"; then echo "FAILED: the passing script is named as failed"; failed=1; fi

BENCH_TIMEOUT=1 run_folder hangs
[ "$status" -ne 0 ] || { echo "FAILED: run-all of the hanging script exited 0"; failed=1; }
expect "== 1 of 1 scripts failed"
expect "hangs/d_hangs.sh: ran past its bound of 1 s and was killed"
stray="$(cat "$work/stray.pid" 2>/dev/null)"
if [ -z "$stray" ]; then
  echo "FAILED: the hanging script never ran"
  failed=1
# Process ids come round again on a busy machine: the child is the one its name marks.
elif tr '\0' '\n' <"/proc/$stray/cmdline" 2>/dev/null | grep -qxF "stray-of-$work" &&
  ! grep -q ') Z' "/proc/$stray/stat" 2>/dev/null; then
  echo "FAILED: the hung script's child $stray still runs"
  kill -KILL "$stray"
  failed=1
fi
echo "run-all took $((SECONDS - start)) s"

mkdir "$work/goals"
cp "$work/bench/run-all" "$work/bench/a_pass.sh" "$work/goals/"
cat >"$work/goals/f_goals.sh" <<'SCRIPT'
echo "SUMMARY|missed figure / peer|1.20|1.34|1.85|<= 1.3"
echo "SUMMARY|met figure, ms|9.0|12.5|45.0|< 50|peer 20 ms"
echo "SUMMARY|ceiling broken by its worst run, ms|9.0|12.5|60.0|< 50|peer 20 ms"
echo "SUMMARY|floor met at the median / peer|0.70|1.05|1.20|>= 1.0"
echo "SUMMARY|errors a run|0|0|3|0|(peer: 0 in all)"
echo "SUMMARY|no errors in any run|0|0|0|0|(peer: 0 in all)"
echo "SUMMARY|figure without a goal / peer|2.00|2.00|2.00|-"
echo "SUMMARY|figure with a goal unread / peer|1.00|1.00|1.00|about 2"
SCRIPT
run_folder goals
[ "$status" -eq 0 ] || { echo "FAILED: a missed goal made run-all exit $status"; failed=1; }
expect "missed figure / peer                           peer                       1.20     1.34     1.85   <= 1.3   <- MISSED"
expect "figure with a goal unread / peer               peer                       1.00     1.00     1.00   about 2   <- GOAL UNREAD"
expect "ceiling broken by its worst run, ms            peer 20 ms                  9.0     12.5     60.0   < 50   <- MISSED"
expect "errors a run                                   (peer: 0 in all)              0        0        3   0   <- MISSED"
for met in "passing figure" "met figure" "floor met at the median" "no errors in any run" "figure without a goal"; do
  if grep "$met" <<<"$output" | grep -q "<-"; then echo "FAILED: the row \"$met\" is marked"; failed=1; fi
done
expect "== 3 of 8 goals missed, 1 unread"
[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
