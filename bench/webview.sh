#!/usr/bin/env bash
# Real-engine figures under an Xvfb of its own: time from process start to the first page
# finished loading, the program's web view against a bare WebKitGTK program loading the
# same local page (median of RUNS alternating runs, and their ratio); then the synchronous
# page-to-native prompt round trip and script messages per second; a page command through
# the program's prompt path against an empty prompt round trip; and idle CPU and memory
# with the page's clock running (setTickCount ten times a second) against a bare WebKitGTK
# program doing the same (alternating runs, the view's process with its engine processes).
# Usage: bench/webview.sh <bench build folder>
#   (RUNS, default 7; CALLS, default 2000; IDLE_SECONDS, default 10; IDLE_RUNS, default 3)
set -euo pipefail
build="${1:-build/bench}"
runs="${RUNS:-7}"
calls="${CALLS:-2000}"
ours="$build/bench/bench_webview_page"
bare="$build/bench/webkit_minimal"
[ -x "$ours" ] && [ -x "$bare" ] || { echo "webview: $ours or $bare not built"; exit 1; }

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
# The program's logs go to a home of its own.
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1512x982x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "webview: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
mkdir -p "$work/home"
export HOME="$work/home"
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

cat >"$work/page.html" <<'HTML'
<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title></head>
<body><h1>Benchmark page</h1><p>A few lines of text.</p><button>Button</button></body></html>
HTML
url="file://$work/page.html"

ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
: >"$work/ours"; : >"$work/bare"
for _ in $(seq 1 "$runs"); do
  ms "$ours" startup "$url" >>"$work/ours"
  ms "$bare" "$url" >>"$work/bare"
done
o=$(median <"$work/ours"); b=$(median <"$work/bare")
echo "cores: $(nproc)"
echo "start to first finished load: program's view ${o} ms, bare WebKitGTK ${b} ms, ratio $(awk -v o="$o" -v b="$b" 'BEGIN {printf "%.2f", o / b}') (median of $runs)"
"$ours" roundtrip "$url" "$calls"
"$ours" pagecall "$url" "$calls" "$runs"

idle_seconds="${IDLE_SECONDS:-10}"
idle_runs="${IDLE_RUNS:-3}"
: >"$work/idle"
for round in $(seq 1 "$idle_runs"); do
  if [ $((round % 2)) = 1 ]; then
    "$ours" idle "$url" "$idle_seconds" >>"$work/idle"; "$bare" "$url" idle "$idle_seconds" >>"$work/idle"
  else
    "$bare" "$url" idle "$idle_seconds" >>"$work/idle"; "$ours" idle "$url" "$idle_seconds" >>"$work/idle"
  fi
done
grep '^IDLE|' "$work/idle" | python3 -c '
import statistics, sys
runs = {}
for line in sys.stdin:
    _, who, cpu, own, tree = line.strip().split("|")
    runs.setdefault(who, []).append((float(cpu), float(own), float(tree)))
ours, bare = runs.get("program\x27s view", []), runs.get("bare WebKitGTK", [])
if not ours or len(ours) != len(bare):
    print("idle: a run failed"); sys.exit(1)
print("idle, %s s a run%s %8s %8s %8s" % (sys.argv[1], " " * 18, "cpu %", "own MiB", "all MiB"))
for who, rows in (("program\x27s view", ours), ("bare WebKitGTK", bare)):
    for cpu, own, tree in rows:
        print(f"{who:<34} {cpu:8.2f} {own:8.1f} {tree:8.1f}")
def summary(name, values, goal):
    print(f"SUMMARY|{name}|{min(values):.2f}|{statistics.median(values):.2f}|{max(values):.2f}|{goal}|bare WebKitGTK + setTickCount")
summary("idle CPU in a test, view + engine", [o[0] / b[0] for o, b in zip(ours, bare)], "<= 1.3")
summary("idle memory in a test, view process", [o[1] / b[1] for o, b in zip(ours, bare)], "<= 1.3")
' "$idle_seconds"
