#!/usr/bin/env bash
# One enforcement tick with 100 and 1,000 extra processes against reading /proc once,
# in alternating rounds (bench_process_manager_tick.cpp).
set -euo pipefail
dir="${1:-build/bench}"
"$dir/bench/bench_process_manager_tick"
