#!/usr/bin/env bash
# Allow decisions per second of the URL filter for 10, 1,000 and 10,000 white-listed names,
# beside a plain linear scan of the same patterns, with the fitted growth of each.
# $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_url_filter"
[ -x "$bin" ] || { echo "url_filter: $bin is missing (make bench builds it)"; exit 1; }
echo "cores: $(nproc)"
"$bin" --benchmark_counters_tabular=true
