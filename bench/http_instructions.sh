#!/usr/bin/env bash
# What a keep-alive request costs the heartbeat listener against the previous release's
# listener, in counts that do not move with the machine's load: the instructions a request
# (callgrind, every thread of the listener, counted after a warm-up) and the system calls a
# request (the kernel's count of system-call entries, perf stat). http_keepalive.sh times the
# same on the clock; on a shared machine its CPU-per-request ratio swings by a fifth from one
# round to the next, these by a few hundredths. Goal: at most the previous release's, at 256 and at 1,024 connections.
# $1: the bench build folder. BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_ROUNDS tune it.
set -euo pipefail
# The counting functions run inside $(...): a failure there ends the script too.
shopt -s inherit_errexit
dir="${1:-build/bench}"
seconds="${BENCH_SECONDS:-6}"
connection_counts="${BENCH_CONNECTIONS:-256 1024}"
rounds="${BENCH_ROUNDS:-3}"
listener="$dir/bench/bench_http_listener"

for tool in wrk valgrind callgrind_control perf; do
  command -v "$tool" >/dev/null || { echo "http_instructions: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$listener" ] || { echo "http_instructions: $listener is missing (make bench builds it)"; exit 1; }
previous="$(bash "$(dirname "$0")/build-previous-listener" "$dir")"
ulimit -n "$(ulimit -Hn)"

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [ -z "$pid" ] || { kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts "$@" with its output in $tmp/out; sets pid and port.
start() {
  "$@" >"$tmp/out" 2>"$tmp/err" </dev/null &
  pid=$!
  port=""
  for _ in $(seq 1 600); do
    port="$(awk '/^PORT /{print $2}' "$tmp/out" 2>/dev/null)"
    [ -n "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "http_instructions: $* did not start" >&2
  cat "$tmp/err" >&2
  return 1
}
stop() {
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# wrk's request count for a run; fails on socket errors or non-2xx answers. Under valgrind an
# answer can take seconds at 1,024 connections: wrk's own 2 s timeout would count it an error.
load() {  # connections seconds
  wrk -t1 -c"$1" -d"$2s" --timeout 60s "http://127.0.0.1:$port/" >"$tmp/wrk" 2>&1 || { cat "$tmp/wrk" >&2; return 1; }
  if grep -qE 'Socket errors|Non-2xx' "$tmp/wrk"; then
    echo "http_instructions: wrk saw errors" >&2
    cat "$tmp/wrk" >&2
    return 1
  fi
  awk '/requests in/{print $1; exit}' "$tmp/wrk"
}

# Runs of wrk until the listener has answered at least 2,000 requests (a listener slowed by
# valgrind on a busy machine may answer few in one run), at most ten; their sum.
enough_requests() {  # connections
  local total=0 runs=0
  while [ "$total" -lt 2000 ] && [ "$runs" -lt 10 ]; do
    total=$((total + $(load "$1" "$seconds")))
    runs=$((runs + 1))
  done
  [ "$total" -gt 0 ] || { echo "http_instructions: the listener answered nothing in $runs runs" >&2; return 1; }
  echo "$total"
}

instructions_a_request() {  # program connections
  rm -f "$tmp"/cg.*
  start valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.%p" "$1"
  load "$2" 3 >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  local requests
  requests="$(enough_requests "$2")"
  callgrind_control -d "$pid" >/dev/null 2>&1
  local dump
  dump="$(ls -t "$tmp"/cg.* | head -1)"
  local ir
  ir="$(awk '/^(summary|totals):/{print $2; exit}' "$dump")"
  stop
  awk -v i="$ir" -v r="$requests" 'BEGIN { printf "%.0f\n", i / r }'
}

system_calls_a_request() {  # program connections
  start "$1"
  load "$2" 2 >/dev/null
  # The kernel's own count of system-call entries, every thread the warm-up left: nothing
  # slows the listener while it counts (strace would, and attaches late on a busy machine).
  perf stat -e raw_syscalls:sys_enter -x, -o "$tmp/perf" -p "$pid" &
  local counter=$!
  # perf has attached once its output file holds its header.
  for _ in $(seq 1 100); do [ -s "$tmp/perf" ] && break; sleep 0.05; done
  local requests
  requests="$(enough_requests "$2")"
  kill -INT "$counter"
  wait "$counter" || true
  stop
  local calls
  calls="$(awk -F, '/raw_syscalls:sys_enter/ {print $1; exit}' "$tmp/perf")"
  awk -v c="$calls" -v r="$requests" 'BEGIN { printf "%.3f\n", c / r }'
}

echo "instructions and system calls a keep-alive request, ${seconds}s of wrk a run, $rounds rounds in turning order;" \
     "previous release: $(basename "$(dirname "$(dirname "$(dirname "$(dirname "$previous")")")")")"
for connections in $connection_counts; do
  echo "-- $connections connections"
  printf '%-6s %-20s %16s %18s\n' round listener "instr a request" "syscalls a request"
  results=()
  for round in $(seq 1 "$rounds"); do
    order=(hv old)
    [ $((round % 2)) -eq 0 ] && order=(old hv)
    for who in "${order[@]}"; do
      program="$listener"
      [ "$who" = old ] && program="$previous"
      ir="$(instructions_a_request "$program" "$connections")"
      sc="$(system_calls_a_request "$program" "$connections")"
      printf '%-6s %-20s %16s %18s\n' "$round" "$who" "$ir" "$sc"
      eval "${who}_ir=$ir ${who}_sc=$sc"
    done
    results+=("$hv_ir $old_ir $hv_sc $old_sc")
  done
  printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
connections = sys.argv[1]
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
def summary(name, values):
    print(f"SUMMARY|HTTP {connections} conns, {name} / previous|{min(values):.2f}|{statistics.median(values):.2f}|{max(values):.2f}|<= 1.0|previous release")
summary("instructions a request", [h / o for h, o, _, _ in rows])
summary("system calls a request", [h / o for _, _, h, o in rows])
' "$connections"
done
