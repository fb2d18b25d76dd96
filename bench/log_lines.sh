#!/usr/bin/env bash
# Log lines against buffered fprintf (bench/bench_log_lines.cpp).
set -euo pipefail
"${1:-build/bench}/bench/bench_log_lines"
