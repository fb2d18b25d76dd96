#!/usr/bin/env bash
# Echo latency and throughput of the local WebSocket server against a `ws` echo server, the
# server run as the program runs it (its delegate on the main queue, as the command channel
# has it, and the program's message bound): ROUNDS alternating rounds (the order flips each
# round) after a warm-up, min/median/max of each figure and ratio.
# - 1 KiB and 64 KiB messages, with and without compression. Uncompressed rounds use the lean
#   C client (bench/ws_echo_client.c: a window of messages in flight, a non-zero mask, every
#   echo checked; its p50 is the round trip of those same messages), so that the client's
#   own cost does not hide the servers'; compressed rounds the Node client.
# - One 4 MiB message in 64-byte frames, round trip of the whole message, the same way.
# - 1 KiB messages one at a time with the client on the servers' own core (SAME_CORE, default
#   the first core this script may use), as an application on the same machine talks to the
#   program: a second pair of servers runs pinned there, and each server's CPU time per message
#   (all its threads) is printed beside the ratios. The same with the delegate on each socket's
#   own queue follows for comparison (no goal).
# - The worst round trip of another client's echoes while one client sends a compressed
#   message that inflates past every bound (bench/ws_bomb_probe.c).
# Usage: bench/websocket_echo.sh <bench build folder>   (SECONDS_PER_PHASE, default 1; ROUNDS, default 5)
set -euo pipefail
build="${1:-build/bench}"
here="$(cd "$(dirname "$0")/.." && pwd)"
node_dir="$here/tests/fixtures/node"
seconds="${SECONDS_PER_PHASE:-1}"
rounds="${ROUNDS:-5}"
c_client="$build/bench/ws_echo_client"
bomb_probe="$build/bench/ws_bomb_probe"
server_bin="$build/bench/bench_websocket_echo_server"

command -v node >/dev/null || { echo "websocket_echo: node is not installed"; exit 1; }
[ -d "$node_dir/node_modules/ws" ] || { echo "websocket_echo: run scripts/install-deps (ws missing)"; exit 1; }
[ -x "$server_bin" ] || { echo "websocket_echo: $server_bin not built"; exit 1; }
[ -x "$c_client" ] || { echo "websocket_echo: $c_client not built"; exit 1; }
[ -x "$bomb_probe" ] || { echo "websocket_echo: $bomb_probe not built"; exit 1; }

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
declare -A pid_of_port
start_server() {
  local var="$1" name="$2"; shift 2
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  local pid=$!
  exec {fd}>"$work/$name.in"
  for _ in $(seq 1 100); do
    grep -q '^port ' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  printf -v "$var" '%s' "$(grep -m1 '^port ' "$work/$name.out" | cut -d' ' -f2)"
  [ -z "${!var}" ] || pid_of_port[${!var}]=$pid
}

ours_port=""
ws_port=""
start_server ours_port ours "$server_bin" --main-queue
start_server ws_port peer node "$node_dir/ws_echo_server.js"
[ -n "$ours_port" ] && [ -n "$ws_port" ] || { echo "websocket_echo: a server did not start"; cat "$work"/*.err; exit 1; }

measure() {  # port size compress
  if [ "$3" = 0 ]; then
    timeout $((seconds * 4 + 40)) "$c_client" "$1" "$2" "$seconds"
  else
    timeout $((seconds * 4 + 40)) node "$node_dir/ws_bench_client.js" "ws://127.0.0.1:$1/" "$2" "$3" "$seconds"
  fi
}

# A warm-up of each, then ROUNDS alternating rounds (the order flips each round): one line
# "<ours>|<theirs>" of JSON a round.
# Usage: alternate_on <our port> <their port> <measure command> <its arguments after the port>
alternate_on() {
  local ours_at="$1" theirs_at="$2" run="$3"; shift 3
  "$run" "$ours_at" "$@" >/dev/null
  "$run" "$theirs_at" "$@" >/dev/null
  local round ours theirs
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      ours="$("$run" "$ours_at" "$@")"; theirs="$("$run" "$theirs_at" "$@")"
    else
      theirs="$("$run" "$theirs_at" "$@")"; ours="$("$run" "$ours_at" "$@")"
    fi
    echo "$ours|$theirs"
  done
}
alternate() { alternate_on "$ours_port" "$ws_port" "$@"; }
# The start of each table script: `rows`, the (ours, theirs) pairs read from those lines.
read_rows='
import json, statistics, sys
rows = []
for line in sys.stdin:
    if not line.strip(): continue
    o, t = (json.loads(x) for x in line.strip().split("|"))
    for r in (o, t):
        if "error" in r: print("error", r["error"]); sys.exit(1)
    rows.append((o, t))
'

echo "cores: $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg); ${seconds}s per phase; $rounds alternating rounds after a warm-up"
printf '%-7s %-5s %-22s %10s %10s %10s\n' size deflate figure min median max
for size in 1024 65536; do
  for compress in 0 1; do
    alternate measure "$size" "$compress" | python3 -c "$read_rows"'
size, compress = int(sys.argv[1]), sys.argv[2] == "1"
label = f"{size // 1024}KiB"
deflate = "on" if compress else "off"
def show(name, values):
    print(f"{label:<7} {deflate:<5} {name:<22} {min(values):10.2f} {statistics.median(values):10.2f} {max(values):10.2f}")
# Uncompressed: p50 of the messages in flight; compressed (Node client): one at a time.
p50 = "p50 us one at a time" if compress else "p50 us in flight"
show(f"{p50}, halvane", [o["p50_us"] for o, _ in rows])
show(f"{p50}, ws", [t["p50_us"] for _, t in rows])
show("msgs/s, halvane", [o["msgs_per_s"] for o, _ in rows])
show("msgs/s, ws", [t["msgs_per_s"] for _, t in rows])
show("ratio p50 ours/ws", [o["p50_us"] / t["p50_us"] for o, t in rows])
show("ratio msgs/s ours/ws", [o["msgs_per_s"] / t["msgs_per_s"] for o, t in rows])
goals = {1024: (">= 1.5", "<= 1.0"), 65536: (">= 1.0", "<= 1.5")}
if size in goals and not compress:
    kib = size // 1024
    for name, values, goal in ((f"WebSocket {kib} KiB pipelined msgs/s, ours / ws", [o["msgs_per_s"] / t["msgs_per_s"] for o, t in rows], goals[size][0]),
                               (f"WebSocket {kib} KiB pipelined p50 latency, ours / ws", [o["p50_us"] / t["p50_us"] for o, t in rows], goals[size][1])):
        print(f"SUMMARY|{name}|{min(values):.2f}|{statistics.median(values):.2f}|{max(values):.2f}|{goal}")
' "$size" "$compress"
  done
done

# One 4 MiB message in 64-byte frames (65,536 of them): the time of its round trip.
fragments() { timeout $((seconds * 4 + 40)) "$c_client" "$1" $((4 << 20)) "$seconds" 64; }
alternate fragments | python3 -c "$read_rows"'
def show(name, values):
    print(f"4MiB    64B   {name:<22} {min(values):10.3f} {statistics.median(values):10.3f} {max(values):10.3f}")
show("message s, halvane", [o["message_s_median"] for o, _ in rows])
show("message s, ws", [t["message_s_median"] for _, t in rows])
ratios = [o["message_s_median"] / t["message_s_median"] for o, t in rows]
show("ratio s ours/ws", ratios)
name = "WebSocket 4 MiB in 64 B frames, time ours / ws"
print(f"SUMMARY|{name}|{min(ratios):.2f}|{statistics.median(ratios):.2f}|{max(ratios):.2f}|<= 1.0")
'

# 1 KiB one at a time, client and server on one core: the server's CPU time over the run
# (every thread of its process, from the scheduler's nanosecond counts) per message. The echo
# server answers through the main queue, as the program's command channel does; the same on
# each socket's own queue follows for comparison (no goal).
same_core="${SAME_CORE:-$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')}"
near_main=""
near_socket=""
near_ws=""
start_server near_main near_main taskset -c "$same_core" "$server_bin" --main-queue
start_server near_socket near_socket taskset -c "$same_core" "$server_bin"
start_server near_ws near_peer taskset -c "$same_core" node "$node_dir/ws_echo_server.js"
[ -n "$near_main" ] && [ -n "$near_socket" ] && [ -n "$near_ws" ] ||
  { echo "websocket_echo: a pinned server did not start"; cat "$work"/near_*.err; exit 1; }
cpu_ns() { awk '{ sum += $1 } END { printf "%.0f", sum }' /proc/"$1"/task/*/schedstat; }
one_in_flight_near() {  # port
  local pid="${pid_of_port[$1]}" before after out
  before="$(cpu_ns "$pid")"
  out="$(timeout $((seconds * 4 + 40)) taskset -c "$same_core" "$c_client" --one-in-flight "$1" 1024 "$seconds")"
  after="$(cpu_ns "$pid")"
  python3 -c 'import json, sys
r = json.loads(sys.argv[1])
if "messages" in r: r["cpu_us_per_msg"] = (int(sys.argv[3]) - int(sys.argv[2])) / 1e3 / r["messages"]
print(json.dumps(r))' "$out" "$before" "$after"
}
near_table='
core, ours_name, goals = sys.argv[1], sys.argv[2], sys.argv[3] == "goals"
def show(name, values):
    print(f"1KiB    core {core:<2} {name:<22} {min(values):10.2f} {statistics.median(values):10.2f} {max(values):10.2f}")
show(f"p50 us, {ours_name}", [o["p50_us"] for o, _ in rows])
show("p50 us, ws", [t["p50_us"] for _, t in rows])
show(f"msgs/s, {ours_name}", [o["msgs_per_s"] for o, _ in rows])
show("msgs/s, ws", [t["msgs_per_s"] for _, t in rows])
show(f"cpu/msg us, {ours_name}", [o["cpu_us_per_msg"] for o, _ in rows])
show("cpu/msg us, ws", [t["cpu_us_per_msg"] for _, t in rows])
show("ratio cpu/msg ours/ws", [o["cpu_us_per_msg"] / t["cpu_us_per_msg"] for o, t in rows])
figure = "WebSocket 1 KiB one in flight, client on the server core"
for short, name, values, goal in (
        ("ratio msgs/s ours/ws", "msgs/s", [o["msgs_per_s"] / t["msgs_per_s"] for o, t in rows], ">= 1.0"),
        ("ratio p50 ours/ws", "p50 latency", [o["p50_us"] / t["p50_us"] for o, t in rows], "<= 1.0")):
    show(short, values)
    if goals:
        print(f"SUMMARY|{figure}, {name}, ours / ws|{min(values):.2f}|{statistics.median(values):.2f}|{max(values):.2f}|{goal}")
'
alternate_on "$near_main" "$near_ws" one_in_flight_near | python3 -c "$read_rows$near_table" "$same_core" halvane goals
alternate_on "$near_socket" "$near_ws" one_in_flight_near | python3 -c "$read_rows$near_table" "$same_core" "socket queue" none

# A compressed message of 102 KB that inflates to 100 MiB, past both servers' bounds, beside
# another client's 1 KiB echoes: the worst echo while the bomb was being refused.
bomb() { timeout $((seconds * 4 + 60)) "$bomb_probe" "$1" 100; }
alternate bomb | python3 -c "$read_rows"'
def show(name, values):
    print(f"bomb    1KiB  {name:<22} {min(values):10.2f} {statistics.median(values):10.2f} {max(values):10.2f}")
# ws closes with 1007 (its inflate stream is torn down once past its bound), ours with 1009.
for o, t in rows:
    if o["close_code"] != 1009 or t["close_code"] not in (1007, 1009):
        print("error: the bomb was answered with", o["close_code"], "and", t["close_code"]); sys.exit(1)
show("worst echo ms, halvane", [o["worst_echo_ms"] for o, _ in rows])
show("worst echo ms, ws", [t["worst_echo_ms"] for _, t in rows])
show("refused after ms, halvane", [o["refused_ms"] for o, _ in rows])
show("refused after ms, ws", [t["refused_ms"] for _, t in rows])
ours = [o["worst_echo_ms"] for o, _ in rows]
theirs = [t["worst_echo_ms"] for _, t in rows]
print(f"SUMMARY|WebSocket worst echo beside a compression bomb, ms|{min(ours):.1f}|{statistics.median(ours):.1f}|{max(ours):.1f}|< 50|ws {min(theirs):.0f}-{max(theirs):.0f} ms")
'
