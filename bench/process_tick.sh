#!/usr/bin/env bash
# One enforcement tick over 100, 1,000 and 5,000 real processes against reading /proc once.
set -euo pipefail
dir="${1:-build/bench}"
echo "cores: $(nproc)"
"$dir/bench/bench_process_manager_tick" --benchmark_min_time=0.5
