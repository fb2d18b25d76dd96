#!/usr/bin/env bash
# Recording cost per file type (CPU seconds per second of audio), against GStreamer's own
# elements encoding the same tone (bench/bench_audio_encoding.cpp). $1: the bench build folder.
set -euo pipefail
dir="${1:-build/bench}"
bin="$dir/bench/bench_audio_encoding"
[ -x "$bin" ] || { echo "audio_encoding: $bin is missing (make bench builds it)"; exit 1; }
"$bin"
