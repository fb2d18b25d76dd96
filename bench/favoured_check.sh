#!/usr/bin/env bash
# The listener's favoured check against the size of the machine's TCP table: 100, 1,000 and
# 10,000 other loopback connections held by helper processes; flat, beside the table read it
# replaced, which grows with the table (bench_favoured_check.cpp).
# $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_favoured_check"
[ -x "$bin" ] || { echo "favoured_check: $bin is missing (make bench builds it)"; exit 1; }
# Each helper holds both ends of its share of the connections.
ulimit -n "$(ulimit -Hn)"
"$bin"
