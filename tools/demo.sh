#!/usr/bin/env bash
# The main job, as `./run demo` runs it after building: the emulated headset
# end to end. The headset simulator plays a Unity application (the plugin in a
# Java VM, two camera pictures composited onto an X11 window, the MRC service),
# and mrc-companion calibrates its camera over the network once.
# `./run headset` runs the same headset alone, until Ctrl-C, for a companion
# of one's own.
#
#   tools/demo.sh <build dir> [--seconds S] [--out DIR] [--csharp] [--no-record]
#   tools/demo.sh <build dir> headset [--port P] [--seconds S] [--out DIR] [--csharp] [--no-record]
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: ./run demo [--seconds S] [--await-frames N] [--out DIR] [--csharp] [--no-record]
       ./run headset [--port P] [--seconds S] [--out DIR] [--csharp] [--no-record]
       tools/demo.sh <build dir> [headset] [options]

./run demo runs the headset simulator for S seconds (default 10; more than 0) and, while it
runs, one calibration round trip with mrc-companion: fetch the locator
snapshot, read the page state, send a shift command. The outputs go to DIR
(default <build dir>/demo-output).

./run headset runs the same emulated headset until Ctrl-C (or for S seconds),
its service on port P (default 9292), for mrc-companion or a companion of
one's own; Ctrl-C prints the summary and leaves the outputs in DIR (default
<build dir>/headset-output). Its storage (the saved calibration) is kept from
one run to the next. A port that cannot be bound is an error at once (exit 1).

--csharp plays the engine's main thread in C#: its start-up calls, per-frame
calls and the answers to commands go through the Unity package's C# bindings
(unity/Runtime) in a Mono runtime embedded in the headset, and the library's
callbacks reach their C# delegates; the render thread's calls stay native.
The summary's "engine side" line says which side ran.

Both record every frame the plugin presents into DIR/capture.mp4 (H.264,
each frame at its presentation time; play it with ffplay, mpv or a browser);
--no-record records nothing.

--await-frames N (./run demo): after S seconds the run goes on (at most 60 s
more) until N frames have been presented, for a slow or emulated CPU.

DIR must be missing, empty, or a folder an earlier run made (it holds the
marker file .lumo-demo-output); only a run's own outputs in it are replaced,
nothing else is deleted. Without a DISPLAY an Xvfb of its own is started; a
DISPLAY where no X server answers is an error.
EOF
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
case "$1" in -h|--help) usage; exit 0 ;; esac
BUILD="$(cd "$1" && pwd)"
shift
MODE=demo
if [ "${1:-}" = headset ]; then MODE=headset; shift; fi
SECONDS_TO_RUN=10
PORT_ARG=()
ENGINE_ARG=()
RECORD_ARG=()
AWAIT_ARG=()
if [ "$MODE" = headset ]; then SECONDS_TO_RUN=0; PORT_ARG=(--port 9292); fi
OUT="$BUILD/$MODE-output"
port_option() {
  [ "$MODE" = headset ] || { echo "demo: --port is for ./run headset" >&2; exit 2; }
  PORT_ARG=(--port "$1")
}
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_TO_RUN="${2:?--seconds needs a number}"; shift 2 ;;
    --seconds=*) SECONDS_TO_RUN="${1#*=}"; shift ;;
    --out) OUT="${2:?--out needs a folder}"; shift 2 ;;
    --out=*) OUT="${1#*=}"; shift ;;
    --port) port_option "${2:?--port needs a number}"; shift 2 ;;
    --port=*) port_option "${1#*=}"; shift ;;
    --csharp) ENGINE_ARG=(--csharp); shift ;;
    --no-record) RECORD_ARG=(--no-record); shift ;;
    --await-frames) AWAIT_ARG=(--await-frames "${2:?--await-frames needs a number}"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ -n "$OUT" ] || { echo "demo: --out needs a folder" >&2; exit 2; }
if ! awk -v s="$SECONDS_TO_RUN" 'BEGIN { exit !(s == s + 0 && s >= 0) }'; then
  echo "demo: --seconds needs a number of seconds, not '$SECONDS_TO_RUN'" >&2
  exit 2
fi
# The demo ends by itself, after one calibration round trip; a headset that
# runs until Ctrl-C is ./run headset.
if [ "$MODE" = demo ] && awk -v s="$SECONDS_TO_RUN" 'BEGIN { exit !(s + 0 == 0) }'; then
  echo "demo: --seconds 0 would run until killed; give the demo a length, or run ./run headset, which runs until Ctrl-C" >&2
  exit 2
fi

SIM="$BUILD/bin/headset-sim"
COMPANION="$BUILD/bin/mrc-companion"
for tool in "$SIM" "$COMPANION"; do
  [ -x "$tool" ] || { echo "demo: $tool is missing; build first (./run build)" >&2; exit 1; }
done

TTY=0
[ -t 1 ] && TTY=1
# A line of the demo's own, above the simulator's progress line.
say() {
  if [ "$TTY" = 1 ]; then printf '\r\033[K%s\n' "$*"; else printf '%s\n' "$*"; fi
}

XVFB_PID=""
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then kill -TERM "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The output folder: refused unless missing, empty or made by an earlier run
# (the marker says so); then only what a run writes there is replaced.
MARKER=.lumo-demo-output
if [ -e "$OUT" ] && [ ! -d "$OUT" ]; then
  echo "demo: --out $OUT is not a folder" >&2
  exit 1
fi
if [ -d "$OUT" ] && [ ! -e "$OUT/$MARKER" ] && [ -n "$(ls -A "$OUT")" ]; then
  echo "demo: $OUT is not empty and was not made by the demo (it has no $MARKER); nothing was changed." >&2
  echo "      Choose a new or empty folder with --out." >&2
  exit 1
fi
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
: >"$OUT/$MARKER"
for f in presentation.png capture.mp4 locator.png frametimes.png mrc_config.json summary.txt summary.json \
  plugin.log plugin.log.1 companion.txt README.txt .port; do
  rm -f "$OUT/$f"
done
# The demo starts from the calibration of an earlier session each time (the
# simulator seeds empty storage with one); the headset keeps what was
# calibrated on it.
if [ "$MODE" = demo ] && [ -d "$OUT/storage" ]; then rm -rf "$OUT/storage"; fi
PORT_FILE="$OUT/.port"

if [ -n "${DISPLAY:-}" ]; then
  # A display left over from an X server that is gone: say so, rather than
  # let each part that needs it fail later.
  if [[ "$DISPLAY" =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
    n="${BASH_REMATCH[2]}"
    if [ ! -S "/tmp/.X11-unix/X$n" ] && ! grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null; then
      echo "demo: no X server answers on DISPLAY=$DISPLAY (no /tmp/.X11-unix/X$n): start it, or unset DISPLAY" >&2
      echo "      and the demo starts an Xvfb of its own." >&2
      exit 1
    fi
  fi
else
  command -v Xvfb >/dev/null || { echo "demo: no DISPLAY and no Xvfb (apt-get install xvfb)" >&2; exit 1; }
  xdir="$(mktemp -d)"
  # A session of its own: Ctrl-C on the terminal stops the headset (which
  # then captures the window), not its X server.
  setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$xdir/display" 2>"$xdir/log" &
  XVFB_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$xdir/display" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || { cat "$xdir/log" >&2; echo "demo: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$xdir/display" ] || { echo "demo: Xvfb gave no display number" >&2; exit 1; }
  DISPLAY=":$(tr -d '[:space:]' <"$xdir/display")"
  export DISPLAY
  rm -rf "$xdir"
  say "==> Xvfb on $DISPLAY"
fi

if [ "$MODE" = headset ]; then
  # Ctrl-C reaches the headset itself (the same process group); SIGTERM sent
  # to this script is passed on. Either way the headset writes its summary.
  trap 'kill -TERM "$SIM_PID" 2>/dev/null || true' TERM
  trap ':' INT
  until_text="until Ctrl-C"
  [ "$SECONDS_TO_RUN" != 0 ] && until_text="for $SECONDS_TO_RUN s (or until Ctrl-C)"
  say "==> the emulated headset $until_text; outputs in $OUT"
  "$SIM" --out "$OUT" --seconds "$SECONDS_TO_RUN" "${PORT_ARG[@]}" "${ENGINE_ARG[@]}" "${RECORD_ARG[@]}" --port-file "$PORT_FILE" &
  SIM_PID=$!
  sim_status=0
  while :; do
    if wait "$SIM_PID"; then sim_status=0; else sim_status=$?; fi
    # A signal ends wait early, while the headset writes its summary.
    kill -0 "$SIM_PID" 2>/dev/null || break
  done
  SIM_PID=""
  rm -f "$PORT_FILE"
  if [ "$sim_status" = 0 ]; then
    echo "==> headset done; outputs in $OUT"
  else
    echo "==> headset FAILED (exit status $sim_status); outputs in $OUT" >&2
  fi
  exit "$sim_status"
fi

say "==> the headset: a Unity application for ${SECONDS_TO_RUN} s (outputs in $OUT)"
"$SIM" --out "$OUT" --seconds "$SECONDS_TO_RUN" "${ENGINE_ARG[@]}" "${RECORD_ARG[@]}" "${AWAIT_ARG[@]}" --port-file "$PORT_FILE" --await-commands 1 &
SIM_PID=$!

# companion <args...>: runs mrc-companion against the headset; shows (when it
# worked) and keeps what it was asked and said.
companion() {
  local output status=0
  output="$("$COMPANION" --port "$PORT" "$@" 2>&1)" || status=$?
  printf '$ mrc-companion --port %s %s\n%s\n(exit status %s)\n' "$PORT" "$*" "$output" "$status" >>"$OUT/companion.txt"
  if [ "$status" = 0 ]; then
    say "    \$ mrc-companion --port $PORT $*"
    say "      $output"
  fi
  return "$status"
}

# The headset writes its port once its service listens.
for _ in $(seq 1 600); do
  [ -s "$PORT_FILE" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$PORT_FILE" ]; then
  sim_status=0
  wait "$SIM_PID" || sim_status=$?
  SIM_PID=""
  echo "demo: the headset simulator did not start (exit status $sim_status; its message is above)" >&2
  exit 1
fi
PORT="$(tr -d '[:space:]' <"$PORT_FILE")"

# The calibration round trip, as a companion device does it, a little into
# the run: wait for a snapshot, look at it, then shift the picture.
sleep "$(awk -v s="$SECONDS_TO_RUN" 'BEGIN { d = s / 4; if (d > 2.5) d = 2.5; print d }')"
status=1
for _ in $(seq 1 120); do
  kill -0 "$SIM_PID" 2>/dev/null || break
  status=0
  companion image -o "$OUT/locator.png" || status=$?
  # 3: the service is not listening yet; 6: no snapshot taken yet.
  [ "$status" = 3 ] || [ "$status" = 6 ] || break
  sleep 0.25
done
if [ "$status" = 0 ]; then
  companion state || status=$?
fi
if [ "$status" = 0 ]; then
  # The player stands right of the middle of the camera picture: shift the
  # picture by a fifth of its width to the left (and a twentieth of its
  # height down) to bring the player to the middle.
  companion command --id 1 --offset -0.2 -0.05 || status=$?
fi
if [ "$status" != 0 ]; then
  say "demo: the companion failed (exit status $status):"
  tail -n 3 "$OUT/companion.txt" >&2
  kill -TERM "$SIM_PID" 2>/dev/null || true
fi

sim_status=0
wait "$SIM_PID" || sim_status=$?
SIM_PID=""
rm -f "$PORT_FILE"

cat >"$OUT/README.txt" <<'EOF'
What the demo left here:
  presentation.png  the presentation window as the plugin composited it (XGetImage at the end):
                    back camera (the room behind the player) left, front camera (the player on
                    the key colour 22,255,39) right
  capture.mp4       every frame the plugin presented, as the headset records it (H.264, each frame
                    at its presentation time, in fragments of a second: a killed headset's file
                    plays too): ffplay capture.mp4, mpv capture.mp4, or a browser
  locator.png       the locator snapshot, fetched over the network by mrc-companion (GetPoseImage)
  frametimes.png    frame times of the engine's main and render threads over the run (the longest
                    frame of each column), each snapshot and command marked under the axis
  mrc_config.json   the camera configuration the plugin saved after the companion's shift command
  summary.txt       frames composited, fps and the intervals between frames, their
                    presentation times, snapshots, requests served, commands applied (per
                    meaning, unknown codes apart), each thread's p99 and longest frame, the cost
                    of TakeScreenShot, the recording (frames written and dropped, cost per frame)
                    and the calibration: at the start (an earlier session's, which the simulator
                    seeds into empty storage), the first shift's round trip (GetCameraPose and
                    configuration before and after) and at the end
  summary.json      the same figures for scripts
  plugin.log        the lines the plugin logged (tag MRCTool); bounded like a headset's log:
                    at 16 MiB it becomes plugin.log.1 (replacing the older one) and a new one starts
  companion.txt     what mrc-companion was asked and answered
  storage/          the emulated shared storage (/storage/emulated/0) of the headset
  .lumo-demo-output marks the folder as the demo's, so that the next run may replace these
EOF

echo
if [ "$status" = 0 ] && [ "$sim_status" = 0 ]; then
  echo "==> demo done; outputs in $OUT"
  sed 's/^/    /' "$OUT/README.txt"
  exit 0
fi
echo "==> demo FAILED (companion status $status, headset status $sim_status); outputs in $OUT" >&2
exit 1
