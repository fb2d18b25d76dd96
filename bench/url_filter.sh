#!/usr/bin/env bash
# Allow decisions of the URL filter for white and black lists of 10, 1,000 and 10,000 names,
# beside a plain linear scan of the same patterns, and the cost with 10,000 entries (of the
# mix, and of "*word*" entries) against 10 (alternating rounds, bench_url_filter.cpp).
# $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_url_filter"
[ -x "$bin" ] || { echo "url_filter: $bin is missing (make bench builds it)"; exit 1; }
"$bin"
