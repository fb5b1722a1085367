#!/usr/bin/env bash
# Runs the emulated headset repeatedly, several at once, under a companion's
# load, and reports the runs that crashed: how many of how many, after how
# long, and the frame each died in (from the VM's hs_err file).
#
#   tools/headset-sim/crash-loop.sh <build dir> [--parallel N] [--seconds S] [--rounds R]
#                                   [--out DIR] [--cores] [--no-load] [--fence-probe]
#                                   [-- headset-sim args]
#
# Defaults: 6 at once, 120 s each, 3 rounds. Each run has a folder of its own
# under DIR (default <build dir>/crash-loop-<time>), its working folder too, so
# an hs_err_pid*.log or a core dump (--cores: ulimit -c unlimited, the first
# three kept) lands there. Each headset gets a companion request every ~0.25 s
# (state, image, shift in turn; --no-load: none). --fence-probe preloads
# <build dir>/lib/liblumo-fence-race-probe.so, which widens llvmpipe's fence
# race and counts each time it is hit (FenceRaceProbe.cpp); those counts are
# reported too. Without a DISPLAY an Xvfb of its own is started.
# Exit status: 0 no crash (and no race seen), 1 at least one, 2 usage.
set -euo pipefail

usage() { sed -n '2,19p' "$0" | cut -c3-; }
[ $# -ge 1 ] || { usage >&2; exit 2; }
case "$1" in -h|--help) usage; exit 0 ;; esac
BUILD="$(cd "$1" && pwd)"
shift
PARALLEL=6 SECS=120 ROUNDS=3 OUT="" CORES=0 LOAD=1 PROBE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --parallel) PARALLEL="$2"; shift 2 ;;
    --seconds) SECS="$2"; shift 2 ;;
    --rounds) ROUNDS="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --cores) CORES=1; shift ;;
    --no-load) LOAD=0; shift ;;
    --fence-probe) PROBE="$BUILD/lib/liblumo-fence-race-probe.so"; shift ;;
    --) shift; break ;;
    *) echo "crash-loop: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
SIM="$BUILD/bin/headset-sim"
COMPANION="$BUILD/bin/mrc-companion"
[ -x "$SIM" ] && [ -x "$COMPANION" ] || { echo "crash-loop: build first (./run build)" >&2; exit 1; }
[ -z "$PROBE" ] || [ -f "$PROBE" ] || { echo "crash-loop: $PROBE is missing; build first" >&2; exit 1; }
OUT="${OUT:-$BUILD/crash-loop-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$OUT/.display" 2>"$OUT/xvfb.log" &
  XVFB_PID=$!
  for _ in $(seq 1 100); do [ -s "$OUT/.display" ] && break; sleep 0.1; done
  [ -s "$OUT/.display" ] || { echo "crash-loop: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$OUT/.display")"
fi
[ "$CORES" = 1 ] && ulimit -c unlimited

# load <dir> <sim pid>: companion requests until the headset ends.
load() {
  local dir="$1" pid="$2" n=0 port=""
  for _ in $(seq 1 600); do [ -s "$dir/port" ] && break; kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  port="$(tr -d '[:space:]' <"$dir/port" 2>/dev/null)" || return 0
  while kill -0 "$pid" 2>/dev/null; do
    case $((n % 3)) in
      0) "$COMPANION" --port "$port" --timeout 5 state >/dev/null 2>&1 || true ;;
      1) "$COMPANION" --port "$port" --timeout 5 image -o "$dir/locator.png" >/dev/null 2>&1 || true ;;
      2) "$COMPANION" --port "$port" --timeout 5 command --id 1 --offset 0.001 0 >/dev/null 2>&1 || true ;;
    esac
    n=$((n + 1))
    sleep 0.25
  done
}

# one <dir>: a headset run in its own folder; writes dir/result.
one() {
  local dir="$1" start status=0
  shift
  mkdir -p "$dir"
  start=$(date +%s.%N)
  (cd "$dir" && exec env ${PROBE:+LD_PRELOAD="$PROBE"} "$SIM" --out "$dir/headset" --seconds "$SECS" --port-file "$dir/port" "$@" >"$dir/headset.txt" 2>&1) &
  local sim=$!
  local loader=""
  if [ "$LOAD" = 1 ]; then load "$dir" "$sim" & loader=$!; fi
  wait "$sim" || status=$?
  [ -n "$loader" ] && { kill "$loader" 2>/dev/null || true; wait "$loader" 2>/dev/null || true; }
  local secs; secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  local frame=""
  local err; err="$(ls "$dir"/hs_err_pid*.log "$dir"/headset/hs_err_pid*.log 2>/dev/null | head -n 1 || true)"
  [ -n "$err" ] && frame="$(grep -m1 -A1 '^# Problematic frame:' "$err" | tail -n 1 | sed 's/^# *//')"
  local races; races=$(grep -c '^fence-race-probe:' "$dir/headset.txt" || true)
  echo "$status $secs $races ${err:+hs_err} $frame" >"$dir/result"
}

total=0 crashed=0 raced=0 races=0
echo "crash-loop: $ROUNDS rounds of $PARALLEL headsets at once, $SECS s each; runs in $OUT"
for r in $(seq 1 "$ROUNDS"); do
  PIDS=()
  for i in $(seq 1 "$PARALLEL"); do
    one "$OUT/r$r-h$i" "$@" &
    PIDS+=($!)
  done
  for p in "${PIDS[@]}"; do wait "$p" || true; done
  PIDS=()
  line="round $r (load $(cut -d' ' -f1 /proc/loadavg)):"
  for i in $(seq 1 "$PARALLEL"); do
    d="$OUT/r$r-h$i"
    read -r status secs n rest <"$d/result" || true
    total=$((total + 1))
    if [ "${n:-0}" -gt 0 ]; then
      raced=$((raced + 1)) races=$((races + n))
      echo "  race r$r-h$i: the probe saw llvmpipe free a fence being signalled $n times"
    fi
    # 0 done, 1 a part failed, 2 usage; a crash ends with a signal (HotSpot aborts: 134).
    if [ "${status:-0}" -gt 2 ] || [ -n "${rest:-}" ]; then
      crashed=$((crashed + 1))
      echo "  CRASH r$r-h$i: exit status $status after $secs s; ${rest:-no hs_err file}"
    fi
    line="$line $status"
  done
  echo "$line"
  # Keep the first three core dumps only: each is hundreds of MB.
  if [ "$CORES" = 1 ]; then
    find "$OUT" -name 'core*' -type f -printf '%T@ %p\n' | sort -n | tail -n +4 | cut -d' ' -f2- | xargs -r rm -f
  fi
  # The recordings are not what this measures.
  find "$OUT" -path "$OUT/r$r-*" -name capture.mp4 -delete
done
echo "crash-loop: $crashed crashed of $total runs ($PARALLEL at once, $SECS s each)"
[ -n "$PROBE" ] && echo "crash-loop: the fence race was hit $races times, in $raced of $total runs"
[ "$crashed" = 0 ] && [ "$raced" = 0 ]
