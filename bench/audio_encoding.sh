#!/usr/bin/env bash
# Recording-and-encoding cost per file type (CPU seconds per second of audio), beside
# GStreamer's own command-line encoder on the same ten seconds of tone.
set -euo pipefail
dir="${1:-build/bench}"
echo "cores: $(nproc)"
"$dir/bench/bench_audio_encoding" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sox -q -n -r 48000 -b 16 -c 2 "$work/in48s.wav" synth 10 sine 440 vol 0.5
sox -q -n -r 44100 -b 16 -c 2 "$work/in44s.wav" synth 10 sine 440 vol 0.5
sox -q -n -r 44100 -b 16 -c 1 "$work/in44m.wav" synth 10 sine 440 vol 0.5

# rtf of one gst-launch run: (user + system CPU) / 10 s of audio, best of three.
gst_rtf() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$( { /usr/bin/time -f "%U %S" gst-launch-1.0 -q "$@" >/dev/null; } 2>&1 | tail -1 | awk '{print ($1 + $2) / 10}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best="$t"; fi
  done
  echo "$best"
}
printf "gst-launch wav  48k stereo      rtf %s\n" "$(gst_rtf filesrc location="$work/in48s.wav" ! wavparse ! audioconvert ! wavenc ! filesink location="$work/o.wav")"
printf "gst-launch aiff 48k stereo      rtf %s\n" "$(gst_rtf filesrc location="$work/in48s.wav" ! wavparse ! audioconvert ! audio/x-raw,format=S16BE ! aiffmux ! filesink location="$work/o.aiff")"
printf "gst-launch aac  44k stereo 128k rtf %s\n" "$(gst_rtf filesrc location="$work/in44s.wav" ! wavparse ! audioconvert ! voaacenc bitrate=128000 ! mp4mux ! filesink location="$work/o.mp4")"
printf "gst-launch aac  44k mono 64k    rtf %s\n" "$(gst_rtf filesrc location="$work/in44m.wav" ! wavparse ! audioconvert ! voaacenc bitrate=64000 ! mp4mux ! filesink location="$work/o2.mp4")"
