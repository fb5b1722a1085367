#!/usr/bin/env bash
# Soak run of the emulated headset: does the process grow under steady use?
# Runs headset-sim (a snapshot a second, as always) with a companion request
# every ~0.12 s (state, image, shift, state, image, lens in turn), samples
# /proc/PID/status and /proc/PID/smaps every SAMPLE seconds, and at the end
# prints the growth per hour, in all and by kind of mapping (Java heap, code
# cache, class space and metaspace, Mesa, thread stacks, malloc arenas).
#
#   tools/soak.sh <build dir> [--minutes M] [--sample S] [--out DIR] [-- headset-sim args]
#   tools/soak.sh --report DIR      the report again, from a run's samples
#
# Needs a DISPLAY (an Xvfb of its own: Xvfb :N -noreset -nolisten tcp &).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

report() {
  /usr/bin/python3 "$HERE/soak_report.py" "$1"
}

if [ "${1:-}" = "--report" ]; then
  report "${2:?--report needs a run folder}"
  exit 0
fi
if [ $# -eq 0 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,12p' "$0" | cut -c3-
  exit 0
fi
BUILD="$(cd "$1" && pwd)"
shift
MINUTES=30
SAMPLE=30
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES="$2"; shift 2 ;;
    --sample) SAMPLE="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "${DISPLAY:-}" ] || { echo "soak: no DISPLAY" >&2; exit 1; }
OUT="${OUT:-$BUILD/soak-$(date +%Y%m%d-%H%M%S)}"
[ -e "$OUT" ] && [ -n "$(ls -A "$OUT" 2>/dev/null)" ] && { echo "soak: $OUT is not empty" >&2; exit 1; }
mkdir -p "$OUT/samples"
SIM="$BUILD/bin/headset-sim"
COMPANION="$BUILD/bin/mrc-companion"
SECS=$(awk -v m="$MINUTES" 'BEGIN { print int(m * 60) }')

"$SIM" --out "$OUT/headset" --seconds "$SECS" --port-file "$OUT/port" "$@" >"$OUT/headset.txt" 2>&1 &
SIM_PID=$!
LOAD_PID=""
cleanup() {
  [ -n "$LOAD_PID" ] && kill "$LOAD_PID" 2>/dev/null || true
  kill -0 "$SIM_PID" 2>/dev/null && kill -INT "$SIM_PID" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 300); do [ -s "$OUT/port" ] && break; sleep 0.1; done
PORT="$(tr -d '[:space:]' <"$OUT/port")"
echo "soak: headset-sim pid $SIM_PID on port $PORT for $MINUTES min; samples every $SAMPLE s in $OUT"

# The companion's load: one request every ~0.12 s, each on a connection of its own.
(
  n=0 ok=0 failed=0
  while kill -0 "$SIM_PID" 2>/dev/null; do
    case $((n % 6)) in
      0|3) args=(state) ;;
      1|4) args=(image -o "$OUT/locator.png") ;;
      2) if [ $((n % 12)) = 2 ]; then dx=0.01; else dx=-0.01; fi
         args=(command --id 1 --offset "$dx" 0) ;;
      5) args=(command --id 2 --fov 60 --pitch 8) ;;
    esac
    if "$COMPANION" --port "$PORT" --timeout 5 "${args[@]}" >/dev/null 2>&1; then ok=$((ok + 1)); else failed=$((failed + 1)); fi
    n=$((n + 1))
    echo "$n $ok $failed" >"$OUT/load.count"
    sleep 0.12
  done
) &
LOAD_PID=$!

start=$(date +%s.%N)
i=0
while kill -0 "$SIM_PID" 2>/dev/null; do
  t=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  f="$OUT/samples/$(printf '%05d' "$i")"
  {
    echo "t $t"
    grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|Threads):' "/proc/$SIM_PID/status" || true
    echo "FDs $(ls "/proc/$SIM_PID/fd" 2>/dev/null | wc -l)"
  } >"$f.status" 2>/dev/null || break
  cat "/proc/$SIM_PID/task"/*/syscall >"$f.syscall" 2>/dev/null || true
  cat "/proc/$SIM_PID/smaps" >"$f.smaps" 2>/dev/null || break
  gzip -f "$f.smaps"
  i=$((i + 1))
  sleep "$SAMPLE"
done
wait "$SIM_PID" && status=0 || status=$?
kill "$LOAD_PID" 2>/dev/null || true
wait "$LOAD_PID" 2>/dev/null || true
LOAD_PID=""
echo "soak: headset-sim exit status $status; requests sent, answered, failed: $(cat "$OUT/load.count" 2>/dev/null)"
report "$OUT" | tee "$OUT/report.txt"
