#!/usr/bin/env bash
# Nanoseconds per page command on the native side, per call path, against a plain
# dispatcher of the same call (bench/bench_page_dispatch.cpp). $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_page_dispatch"
[ -x "$bin" ] || { echo "page_dispatch: $bin is missing (make bench builds it)"; exit 1; }
"$bin"
