#!/usr/bin/env bash
# A strip of frames taken evenly from a recording (the demo's capture.mp4),
# side by side in one PNG, for the README. A maker's tool: it needs Debian's
# ffmpeg and ffprobe (apt-get install ffmpeg), which nothing else here does.
#
#   tools/headset-sim/capture-strip.sh capture.mp4 strip.png [frames] [width of each]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 capture.mp4 strip.png [frames (6)] [width of each (240)]" >&2; exit 2; }
in="$1" out="$2" count="${3:-6}" width="${4:-240}"
for tool in ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool (apt-get install ffmpeg)" >&2; exit 1; }
done
frames="$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$in")"
[ "$frames" -ge "$count" ] || { echo "$0: $in has $frames frames, fewer than $count" >&2; exit 1; }
step=$((frames / count))
# Frames step/2, step/2 + step, ...: the middle of each of `count` equal spans.
ffmpeg -v error -i "$in" -vf "select='eq(mod(n\,$step)\,$((step / 2)))',scale=$width:-2,tile=${count}x1:padding=4:color=white" \
  -frames:v 1 -update 1 -y "$out"
echo "$out: frames $((step / 2)), $((step / 2 + step)), ... of $frames, every $step"
