#!/usr/bin/env bash
# Zip and unzip of a small and a medium tree of mixed files (random, base64, zero-filled,
# text) against zip -6 and unzip: wall and CPU time (bench_zip.cpp).
# $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_zip"
[ -x "$bin" ] || { echo "zip: $bin is missing (make bench builds it)"; exit 1; }
command -v zip >/dev/null && command -v unzip >/dev/null || { echo "zip: zip and unzip are needed"; exit 1; }
"$bin"
