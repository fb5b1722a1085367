#!/usr/bin/env bash
# What a snapshot costs the engine's render thread: runs the emulated headset
# twice for S seconds (default 60), with a snapshot every second and with
# snapshots off, and prints each run's frame-time lines side by side.
#
#   tools/headset-sim/measure-hitches.sh <build dir> [S]
# Needs a DISPLAY (Xvfb :N -noreset -nolisten tcp &).
set -euo pipefail
BUILD="$(cd "${1:?usage: measure-hitches.sh <build dir> [seconds]}" && pwd)"
SECS="${2:-60}"
[ -n "${DISPLAY:-}" ] || { echo "measure-hitches: no DISPLAY" >&2; exit 1; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
for mode in on off; do
  args=()
  [ "$mode" = off ] && args=(--no-snapshots)
  "$BUILD/bin/headset-sim" --out "$dir/$mode" --seconds "$SECS" "${args[@]}" >"$dir/$mode.log" 2>&1 || {
    cat "$dir/$mode.log" >&2
    exit 1
  }
  echo "snapshots $mode ($SECS s):"
  grep -E '^  (main thread frames|render frames|TakeScreenShot) ' "$dir/$mode/summary.txt"
done
/usr/bin/python3 - "$dir/on/summary.json" "$dir/off/summary.json" <<'PY'
import json, sys
on, off = (json.load(open(p))["frameTimes"]["renderThread"] for p in sys.argv[1:])
print("render thread's longest frame: %.2f ms with a snapshot every second, %.2f ms with snapshots off "
      "(difference %.2f ms)" % (on["longestMs"], off["longestMs"], on["longestMs"] - off["longestMs"]))
PY
