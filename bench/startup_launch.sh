#!/usr/bin/env bash
# The whole program from launch to the configuration applied, against the fake service,
# beside curl doing the same two exchanges (bench/bench_startup_launch.cpp).
set -euo pipefail
command -v curl >/dev/null || { echo "startup_launch: curl is missing (scripts/install-deps)"; exit 1; }
dir="${1:-build/bench}"
"$dir/bench/bench_startup_launch" "$dir/Halvane.app"
