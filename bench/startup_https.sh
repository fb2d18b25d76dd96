#!/usr/bin/env bash
# The start-up's two HTTPS exchanges: the program's client against curl (bench/bench_startup_https.cpp).
set -euo pipefail
command -v curl >/dev/null || { echo "startup_https: curl is missing (scripts/install-deps)"; exit 1; }
"${1:-build/bench}/bench/bench_startup_https"
