#!/usr/bin/env bash
# A 200 MB data file synchronised from the loopback fake service (1, 4 and 8 workers,
# default chunk size) against curl fetching it in one request, in alternating rounds; prints
# min / median / max of the times and of sync / curl. $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
program="$dir/bench/bench_data_file_sync"
command -v curl >/dev/null || { echo "data_file_sync: curl is missing (scripts/install-deps)"; exit 1; }
[ -x "$program" ] || { echo "data_file_sync: $program is missing (make bench builds it)"; exit 1; }
echo "cores: $(nproc)"
"$program"
