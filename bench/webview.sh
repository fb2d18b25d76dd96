#!/usr/bin/env bash
# Real-engine figures under an Xvfb of its own: time from process start to the first page
# finished loading, the program's web view alone (no configuration, no companions) against a
# bare WebKitGTK program loading the same local page (median of RUNS alternating runs, and
# their ratio: no goal, it shows the view's share of the whole start); then the synchronous
# page-to-native prompt round trip and script messages per second; a page command through
# the program's prompt path against an empty prompt round trip; and the whole program idle
# in a test (bench_idle_program: the bundle started as a person starts it, on a page served
# from a temporary folder, its page clock running) against a bare full-screen WebKitGTK
# window whose page runs the same clock itself: CPU and memory of all their processes. That
# program also gives the start's goal: the whole program from its launch to its first
# finished load, against curl's same HTTPS start exchanges followed by the bare window.
# Every wait is bounded: a program that hangs fails the script with its name.
# Usage: bench/webview.sh <bench build folder>
#   (RUNS, default 7; CALLS, default 2000; IDLE_SECONDS, default 10; IDLE_PAIRS, default 3)
set -euo pipefail
build="${1:-build/bench}"
runs="${RUNS:-7}"
calls="${CALLS:-2000}"
ours="$build/bench/bench_webview_page"
bare="$build/bench/webkit_minimal"
idle="$build/bench/bench_idle_program"
for program in "$ours" "$bare" "$idle"; do
  [ -x "$program" ] || { echo "webview: $program not built"; exit 1; }
done
for tool in Xvfb xdpyinfo timeout python3; do
  command -v "$tool" >/dev/null || { echo "webview: $tool is missing (scripts/install-deps)"; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
server_pid=""
# The helpers' own exit statuses (killed here) leave the script's status as it was.
cleanup() {
  for pid in "$server_pid" "$xvfb_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# -noreset: the server keeps its state between the short runs below instead of resetting
# each time its last client leaves. The display number it chose is written to fd 3 once it
# listens; the server must then answer a client within a bound, or the script says why.
Xvfb -displayfd 3 -noreset -screen 0 1512x982x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "webview: Xvfb did not start: $(tail -3 "$work/xvfb.log")"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
timeout 20 xdpyinfo >/dev/null 2>&1 || {
  echo "webview: the display $DISPLAY of the Xvfb started here (pid $xvfb_pid) does not answer: $(tail -3 "$work/xvfb.log")"
  exit 1
}
# The program's logs go to a home of its own.
mkdir -p "$work/home"
export HOME="$work/home"
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

# A program that does not end within its bound fails the script, named.
bounded() {
  local seconds="$1" status=0
  shift
  timeout -k 5 "$seconds" "$@" || status=$?
  [ "$status" -eq 0 ] && return 0
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "webview: $(basename "$1") did not end within $seconds s" >&2
  else
    echo "webview: $(basename "$1") failed (status $status)" >&2
  fi
  exit 1
}

cat >"$work/page.html" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title></head>
<body><h1>Benchmark page</h1><p>A few lines of text.</p><button>Button</button></body></html>
HTML
url="file://$work/page.html"

# Milliseconds from start to end of one run; the program's own output is shown only when
# the run fails.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  if ! (bounded 120 "$@") >/dev/null 2>"$work/run.err"; then
    tail -5 "$work/run.err" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
# Alternating pairs, the order flipping each round: program/bare ratio of each pair.
: >"$work/startup"
for round in $(seq 1 "$runs"); do
  if [ $((round % 2)) = 1 ]; then
    o=$(ms "$ours" startup "$url"); b=$(ms "$bare" "$url")
  else
    b=$(ms "$bare" "$url"); o=$(ms "$ours" startup "$url")
  fi
  echo "$o $b" >>"$work/startup"
done
echo "cores: $(nproc)"
python3 - "$work/startup" <<'PY'
import statistics, sys
pairs = [tuple(map(int, line.split())) for line in open(sys.argv[1]) if line.strip()]
ours, bare = [p[0] for p in pairs], [p[1] for p in pairs]
ratios = sorted(o / b for o, b in pairs)
print(f"start to first finished load: program's view {statistics.median(ours):.0f} ms, "
      f"bare WebKitGTK {statistics.median(bare):.0f} ms (medians of {len(pairs)} alternating pairs)")
print(f"SUMMARY|start to first finished load, view alone|{ratios[0]:.2f}|{statistics.median(ratios):.2f}|"
      f"{ratios[-1]:.2f}|-|bare WebKitGTK")
PY
bounded 300 "$ours" roundtrip "$url" "$calls"
bounded 300 "$ours" pagecall "$url" "$calls" "$runs"

idle_seconds="${IDLE_SECONDS:-10}"
idle_pairs="${IDLE_PAIRS:-3}"
# A test page with a clock, served from a folder of its own: the program's page object
# calls its setTickCount ten times a second; opened as #own-clock it runs the clock itself.
mkdir -p "$work/site"
cat >"$work/site/test.html" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>Test</title>
<style>body { font: 16px sans-serif; margin: 2em; } #clock { font-size: 2em; }</style></head>
<body><h1>Section 1</h1><div id="clock">0:00</div>
<p>Read the passage and answer the questions below.</p>
<ol><li><label><input type="radio" name="q1"> First answer</label></li>
<li><label><input type="radio" name="q1"> Second answer</label></li></ol>
<button>Next</button>
<script>
function setTickCount(ms) {
  var s = Math.floor(ms / 1000);
  document.getElementById("clock").textContent = Math.floor(s / 60) + ":" + ("0" + (s % 60)).slice(-2);
}
if (location.hash == "#own-clock") {
  var ticks = 0;
  setInterval(function () { setTickCount(++ticks * 100); }, 100);
}
</script></body></html>
HTML
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q ' port [0-9]' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
page_port="$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -1)"
[ -n "$page_port" ] || { echo "webview: the page server did not start: $(cat "$work/server.log")"; exit 1; }
# Each run loads, settles and is measured; a run's shut-down is bounded inside too.
bounded $((idle_pairs * 2 * (idle_seconds + 130) + 12 * 130)) "$idle" "$build/Halvane.app" "$bare" \
  "http://127.0.0.1:$page_port/test.html" "$idle_seconds" "$idle_pairs"
