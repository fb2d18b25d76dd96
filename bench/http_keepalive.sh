#!/usr/bin/env bash
# Requests per second and latency of small keep-alive requests against the heartbeat
# listener, against the previous release's listener (built here from git, see below) and
# against nginx serving the same body, in the same run, in rounds whose order turns after a
# warm-up, for each connection count; prints the min/median/max ratios of req/s and of CPU
# per request, and wrk's errors (socket errors and non-2xx answers) per run. Goals: at 1,024
# connections 0.8 of nginx's requests a second and no errors; at 256 at least nginx's
# requests a second for at most its CPU per request; at both at most the previous release's
# CPU per request.
# $1: the bench build folder. BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_THREADS, BENCH_ROUNDS tune it.
# The previous release: the listener before the places' owner and the favoured peers
# (bench/build-previous-listener builds it from this checkout's history).
set -euo pipefail
dir="${1:-build/bench}"
seconds="${BENCH_SECONDS:-6}"
# 1,024 keep-alive clients (more than the common soft limit of 1024 descriptors holds) and
# 256: about two minutes in all.
connection_counts="${BENCH_CONNECTIONS:-1024 256}"
threads="${BENCH_THREADS:-2}"
listener="$dir/bench/bench_http_listener"
body='{"name":"nomessage from Heart Beat HV"}'

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "http_keepalive: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$listener" ] || { echo "http_keepalive: $listener is missing (make bench builds it)"; exit 1; }
# wrk and nginx hold a descriptor per connection and more: the hard limit, as the listener
# takes it at start.
ulimit -n "$(ulimit -Hn)"

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free loopback port for nginx (it cannot report a system-chosen one).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Wait (bounded) until a line appears in a file or a port answers.
wait_for_port() {
  for _ in $(seq 1 100); do
    python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" && return 0
    sleep 0.1
  done
  return 1
}

# The previous release's listener (built by `make bench` before the scripts run, else here).
previous_listener="$(bash "$(dirname "$0")/build-previous-listener" "$dir")"
previous_id="$(basename "$(dirname "$(dirname "$(dirname "$(dirname "$previous_listener")")")")")"

# Starts a listener program; prints its process id and port.
start_listener() {  # program name
  "$1" >"$tmp/$2.out" 2>"$tmp/$2.err" </dev/null &
  local pid=$!
  for _ in $(seq 1 100); do grep -q '^PORT ' "$tmp/$2.out" 2>/dev/null && break; sleep 0.1; done
  local port
  port="$(awk '/^PORT /{print $2}' "$tmp/$2.out")"
  [ -n "$port" ] || { echo "http_keepalive: the $2 did not start" >&2; cat "$tmp/$2.err" >&2; kill "$pid"; return 1; }
  echo "$pid $port"
}
read -r hv_pid hv_port <<<"$(start_listener "$listener" listener)"
[ -n "$hv_port" ] || exit 1
pids+=("$hv_pid")
read -r old_pid old_port <<<"$(start_listener "$previous_listener" "previous listener")"
[ -n "$old_port" ] || exit 1
pids+=("$old_pid")

ng_port="$(free_port)"
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 8192;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ng_port;
    location / { default_type application/octet-stream; return 200 '$body'; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" &
pids+=($!)
wait_for_port "$ng_port" || { echo "http_keepalive: nginx did not start"; cat "$tmp/nginx/logs/error.log"; exit 1; }

# Both answer with the same body before anything is measured.
for p in "$hv_port" "$old_port" "$ng_port"; do
  got="$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$p/', timeout=5).read().decode())")"
  [ "$got" = "$body" ] || { echo "http_keepalive: port $p answered '$got'"; exit 1; }
done

# CPU seconds used so far by a process and its children (nginx: master and worker). In awk,
# not python: an interpreter's start costs seconds on a loaded machine, at every run.
cpu_seconds() {
  local pids=("$1") stats=() children=()
  # The list ends without a newline: read says so, and has read it all.
  read -ra children 2>/dev/null <"/proc/$1/task/$1/children" || true
  pids+=("${children[@]}")
  for p in "${pids[@]}"; do [ -r "/proc/$p/stat" ] && stats+=("/proc/$p/stat"); done
  # utime and stime: fields 14 and 15, counted after the command's closing parenthesis.
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); split($0, f, " "); total += f[12] + f[13] }
    END { printf "%.2f\n", total / tick }' "${stats[@]}"
}

# wrk's socket errors and non-2xx answers, summed: "connect 0, read 807, write 0, timeout 0".
wrk_errors() {
  awk '/Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
       /Non-2xx or 3xx responses:/ { n += $5 }
       END { print n + 0 }' "$1"
}

run_wrk() {  # port pid seconds connections -> "req/s cpu_us_per_request avg_latency p99_latency errors"
  local before after requests rps avg p99
  before="$(cpu_seconds "$2")"
  if ! timeout $(($3 + 30)) wrk -t"$threads" -c"$4" -d"${3}s" --latency "http://127.0.0.1:$1/" >"$tmp/wrk.$1" 2>&1 ||
    ! grep -q '^Requests/sec:' "$tmp/wrk.$1"; then
    echo "http_keepalive: wrk against port $1 failed" >&2
    cat "$tmp/wrk.$1" >&2
    return 1
  fi
  after="$(cpu_seconds "$2")"
  requests="$(awk '/requests in/{print $1; exit}' "$tmp/wrk.$1")"
  rps="$(awk '/^Requests\/sec:/{print $2}' "$tmp/wrk.$1")"
  avg="$(awk '/^ *Latency /{print $2; exit}' "$tmp/wrk.$1")"
  p99="$(awk '/^ *99% /{print $2}' "$tmp/wrk.$1")"
  echo "${rps:-0} $(awk -v a="$after" -v b="$before" -v n="${requests:-0}" 'BEGIN { printf "%.1f", (a - b) * 1e6 / (n > 1 ? n : 1) }') ${avg:--} ${p99:--} $(wrk_errors "$tmp/wrk.$1")"
}

ng_pid="${pids[2]}"
rounds="${BENCH_ROUNDS:-5}"
echo "keep-alive GET of a ${#body}-byte body, ${threads} wrk threads, ${seconds}s a run," \
     "$rounds rounds in turning order after a warm-up for each connection count, $(nproc) cores;" \
     "previous release: $previous_id"

for connections in $connection_counts; do
  # Warm-up: caches, allocators and the pool's threads settle; not counted.
  run_wrk "$hv_port" "$hv_pid" 2 "$connections" >/dev/null
  run_wrk "$old_port" "$old_pid" 2 "$connections" >/dev/null
  run_wrk "$ng_port" "$ng_pid" 2 "$connections" >/dev/null
  echo "-- $connections connections"
  printf '%-6s %-20s %12s %12s %12s %12s %8s\n' round server req/s "cpu us/req" "latency avg" "latency p99" errors
  results=()
  for round in $(seq 1 "$rounds"); do
    # The order turns each round, so that no server always runs on a warmer machine.
    order=(hv old ng)
    turn=$((round % 3))
    order=("${order[@]:$turn}" "${order[@]:0:$turn}")
    for server in "${order[@]}"; do
      case "$server" in
        hv) hv_out="$(run_wrk "$hv_port" "$hv_pid" "$seconds" "$connections")" ;;
        old) old_out="$(run_wrk "$old_port" "$old_pid" "$seconds" "$connections")" ;;
        ng) ng_out="$(run_wrk "$ng_port" "$ng_pid" "$seconds" "$connections")" ;;
      esac
    done
    read -r hv_rps hv_cpu hv_avg hv_p99 hv_err <<<"$hv_out"
    read -r old_rps old_cpu old_avg old_p99 old_err <<<"$old_out"
    read -r ng_rps ng_cpu ng_avg ng_p99 ng_err <<<"$ng_out"
    printf '%-6s %-20s %12s %12s %12s %12s %8s\n' "$round" "heartbeat listener" "$hv_rps" "$hv_cpu" "$hv_avg" "$hv_p99" "$hv_err"
    printf '%-6s %-20s %12s %12s %12s %12s %8s\n' "" "previous release" "$old_rps" "$old_cpu" "$old_avg" "$old_p99" "$old_err"
    printf '%-6s %-20s %12s %12s %12s %12s %8s\n' "" "nginx (1 worker)" "$ng_rps" "$ng_cpu" "$ng_avg" "$ng_p99" "$ng_err"
    results+=("$hv_rps $ng_rps $hv_cpu $ng_cpu $old_rps $old_cpu $hv_err $ng_err")
  done
  printf '%s\n' "${results[@]}" | python3 -c '
import statistics, sys
connections = sys.argv[1]
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
def show(name, values):
    print(f"{name}: min {min(values):.3f}  median {statistics.median(values):.3f}  max {max(values):.3f}")
rps = [h / n if n else 0.0 for h, n, *_ in rows]
cpu = [hc / nc if nc else float("inf") for _, _, hc, nc, *_ in rows]
old_rps = [h / o if o else 0.0 for h, _, _, _, o, *_ in rows]
old_cpu = [hc / oc if oc else float("inf") for _, _, hc, _, _, oc, *_ in rows]
errors = [int(e) for *_, e, _ in rows]
peer_errors = sum(int(e) for *_, e in rows)
show("ratio listener/nginx, req/s        ", rps)
show("ratio listener/nginx, CPU per req  ", cpu)
show("ratio listener/previous, req/s     ", old_rps)
show("ratio listener/previous, CPU per req", old_cpu)
print(f"wrk errors per run: listener {errors}, nginx {peer_errors} in all")
def summary(name, values, goal, peer="nginx"):
    print(f"SUMMARY|{name}|{min(values):.2f}|{statistics.median(values):.2f}|{max(values):.2f}|{goal}|{peer}")
goals = {"1024": (">= 0.8", "-"), "256": (">= 1.0", "<= 1.0")}
rps_goal, cpu_goal = goals.get(connections, ("-", "-"))
summary(f"HTTP {connections} conns, req/s", rps, rps_goal)
summary(f"HTTP {connections} conns, CPU per request", cpu, cpu_goal)
summary(f"HTTP {connections} conns, CPU a request / previous", old_cpu, "<= 1.0", "previous release")
summary(f"HTTP {connections} conns, req/s / previous", old_rps, "-", "previous release")
print(f"SUMMARY|HTTP {connections} conns, wrk errors a run|{min(errors)}|{statistics.median(errors):g}|{max(errors)}|0|(nginx: {peer_errors} in all)")
' "$connections"
done
