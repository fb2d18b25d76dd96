#!/usr/bin/env bash
# Echo latency and throughput of the local WebSocket server against a `ws` echo server
# in the same run, for 1 KiB and 64 KiB messages, with and without compression.
# Usage: bench/websocket_echo.sh <bench build folder>   (SECONDS_PER_PHASE, default 2)
set -euo pipefail
build="${1:-build/bench}"
here="$(cd "$(dirname "$0")/.." && pwd)"
node_dir="$here/tests/fixtures/node"
seconds="${SECONDS_PER_PHASE:-2}"
server_bin="$build/bench/bench_websocket_echo_server"

command -v node >/dev/null || { echo "websocket_echo: node is not installed"; exit 1; }
[ -d "$node_dir/node_modules/ws" ] || { echo "websocket_echo: run scripts/install-deps (ws missing)"; exit 1; }
[ -x "$server_bin" ] || { echo "websocket_echo: $server_bin not built"; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server whose first output line is "port N" and sets the variable named by
# its first argument to N. Its input is a fifo that this script keeps open: the server
# ends when the script does.
start_server() {
  local var="$1" name="$2"; shift 2
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  for _ in $(seq 1 100); do
    grep -q '^port ' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  printf -v "$var" '%s' "$(grep -m1 '^port ' "$work/$name.out" | cut -d' ' -f2)"
}

ours_port=""
ws_port=""
start_server ours_port ours "$server_bin"
start_server ws_port peer node "$node_dir/ws_echo_server.js"
[ -n "$ours_port" ] && [ -n "$ws_port" ] || { echo "websocket_echo: a server did not start"; cat "$work"/*.err; exit 1; }

measure() {  # port size compress
  timeout $((seconds * 4 + 40)) node "$node_dir/ws_bench_client.js" "ws://127.0.0.1:$1/" "$2" "$3" "$seconds"
}

echo "cores: $(nproc); ${seconds}s per phase; window of 16 messages for throughput"
printf '%-7s %-5s %-8s %9s %9s %9s %10s %9s\n' size deflate server p50_us p99_us mean_us msgs/s MiB/s
for size in 1024 65536; do
  for compress in 0 1; do
    ours="$(measure "$ours_port" "$size" "$compress")"
    theirs="$(measure "$ws_port" "$size" "$compress")"
    python3 - "$size" "$compress" "$ours" "$theirs" <<'PY'
import json, sys
size, compress = int(sys.argv[1]), sys.argv[2] == "1"
rows = [("halvane", json.loads(sys.argv[3])), ("ws", json.loads(sys.argv[4]))]
for name, r in rows:
    if "error" in r:
        print(f"{name}: error {r['error']}"); sys.exit(1)
    label = f"{size // 1024}KiB"
    print(f"{label:<7} {'on' if compress else 'off':<5} {name:<8} {r['p50_us']:9.1f} {r['p99_us']:9.1f} {r['mean_us']:9.1f} {r['msgs_per_s']:10.0f} {r['mib_per_s']:9.1f}")
o, t = rows[0][1], rows[1][1]
print(f"{'':<7} {'':<5} ratio    p50 latency ours/ws {o['p50_us'] / t['p50_us']:.2f}x   throughput ours/ws {o['msgs_per_s'] / t['msgs_per_s']:.2f}x")
PY
  done
done
