#!/usr/bin/env bash
# Requests per second and latency of small keep-alive requests against the heartbeat
# listener, and against nginx serving the same body in the same run; prints the ratio.
# $1: the bench build folder. BENCH_SECONDS, BENCH_CONNECTIONS, BENCH_THREADS tune the load.
set -euo pipefail
dir="${1:-build/bench}"
seconds="${BENCH_SECONDS:-10}"
connections="${BENCH_CONNECTIONS:-32}"
threads="${BENCH_THREADS:-2}"
listener="$dir/bench/bench_http_listener"
body='{"name":"nomessage from Heart Beat HV"}'

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "http_keepalive: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$listener" ] || { echo "http_keepalive: $listener is missing (make bench builds it)"; exit 1; }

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

"$listener" >"$tmp/listener.out" 2>"$tmp/listener.err" &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^PORT ' "$tmp/listener.out" 2>/dev/null && break; sleep 0.1; done
hv_port="$(awk '/^PORT /{print $2}' "$tmp/listener.out")"
[ -n "$hv_port" ] || { echo "http_keepalive: the listener did not start"; cat "$tmp/listener.err"; exit 1; }

ng_port="$(free_port)"
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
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
for p in "$hv_port" "$ng_port"; do
  got="$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$p/', timeout=5).read().decode())")"
  [ "$got" = "$body" ] || { echo "http_keepalive: port $p answered '$got'"; exit 1; }
done

run_wrk() {  # port -> "req/s avg_latency p99_latency"
  timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$1/" >"$tmp/wrk.$1" 2>&1
  local rps avg p99
  rps="$(awk '/^Requests\/sec:/{print $2}' "$tmp/wrk.$1")"
  avg="$(awk '/^ *Latency /{print $2; exit}' "$tmp/wrk.$1")"
  p99="$(awk '/^ *99% /{print $2}' "$tmp/wrk.$1")"
  echo "$rps $avg $p99"
}

read -r hv_rps hv_avg hv_p99 <<<"$(run_wrk "$hv_port")"
read -r ng_rps ng_avg ng_p99 <<<"$(run_wrk "$ng_port")"
ratio="$(python3 -c "print(f'{float(\"$hv_rps\")/float(\"$ng_rps\"):.3f}')")"

echo "keep-alive GET of a ${#body}-byte body, ${connections} connections, ${threads} wrk threads, ${seconds}s each, $(nproc) cores"
printf '%-22s %12s %12s %12s\n' "server" "req/s" "latency avg" "latency p99"
printf '%-22s %12s %12s %12s\n' "heartbeat listener" "$hv_rps" "$hv_avg" "$hv_p99"
printf '%-22s %12s %12s %12s\n' "nginx (1 worker)" "$ng_rps" "$ng_avg" "$ng_p99"
echo "ratio listener/nginx (req/s): $ratio"
