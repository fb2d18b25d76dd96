#!/usr/bin/env bash
# Real-engine figures under an Xvfb of its own: time from process start to the first page
# finished loading, the program's web view against a bare WebKitGTK program loading the
# same local page (median of RUNS alternating runs, and their ratio); then the synchronous
# page-to-native prompt round trip and script messages per second.
# Usage: bench/webview.sh <bench build folder>   (RUNS, default 7; CALLS, default 2000)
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
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1512x982x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "webview: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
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
