#!/usr/bin/env bash
# Zip and unzip of a 57 MB / 1,981-file tree against zip -6 and unzip (bench_zip.cpp).
# $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_zip"
[ -x "$bin" ] || { echo "zip: $bin is missing (make bench builds it)"; exit 1; }
command -v zip >/dev/null && command -v unzip >/dev/null || { echo "zip: zip and unzip are needed"; exit 1; }
"$bin"
