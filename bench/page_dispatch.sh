#!/usr/bin/env bash
# Nanoseconds per page command on the native side, per call path.
# $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_page_dispatch"
[ -x "$bin" ] || { echo "page_dispatch: $bin is missing (make bench builds it)"; exit 1; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
HOME="$home" "$bin" --benchmark_min_time=0.5
