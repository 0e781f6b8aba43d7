#!/usr/bin/env bash
# Runs the program's own smoke test under its own Xvfb and checks its report.
#   smoke_run_test.sh <tovali> <smoke_check> all
#     a generated three-minute video with scene cuts, with the AirPlay round
#     trip through the test receiver: every check of the report must pass.
#   smoke_run_test.sh <tovali> <smoke_check> filebrowser <filebrowser_serve>
#     the File Browser login through the Connect dialog against the server
#     double: the run must enter the server's folder and play its video.
# Everything runs in a network namespace of the test's own, with loopback
# and one made-up Ethernet link for the AirPlay presentation server, and on
# a session bus of its own.
set -euo pipefail
if [ -z "${TOVALI_SMOKE_NETNS:-}" ]; then
  if unshare -n true 2>/dev/null; then
    exec env TOVALI_SMOKE_NETNS=1 unshare -n -- "$0" "$@"
  fi
  exec env TOVALI_SMOKE_NETNS=1 unshare -rn -- "$0" "$@"
fi
if [ -z "${TOVALI_SMOKE_BUS:-}" ]; then
  ip link set lo up
  ip link add eth0 type veth peer name peth0
  ip link set eth0 up
  ip link set peth0 up
  ip addr add 10.0.2.7/24 dev eth0
  ip route add default via 10.0.2.1 dev eth0
  exec env TOVALI_SMOKE_BUS=1 dbus-run-session -- "$0" "$@"
fi

tovali="$1"
check="$2"
mode="$3"
serve="${4:-}"
work="$(mktemp -d)"
xvfb_pid=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  [ -f "$work/tovali.log" ] && grep -v '^Smoke seek:' "$work/tovali.log" >&2
  echo "$1" >&2
  exit 1
}

# Small frames at ten a second keep decoding and drawing cheap. Three
# different pictures follow each other, a third of the video each, with a
# tone throughout: two cuts so far apart that a scene search walks a long
# stretch of video to find the next one.
video() {
  local third=$(($2 / 3))
  ffmpeg -v error -f lavfi -i "testsrc2=size=320x180:rate=10:duration=$third" \
    -f lavfi -i "smptebars=size=320x180:rate=10:duration=$third" \
    -f lavfi -i "mandelbrot=size=320x180:rate=10,trim=duration=$third" \
    -f lavfi -i "sine=frequency=440:duration=$2" \
    -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0,format=yuv420p[v]" -map "[v]" -map 3:a \
    -c:v libx264 -preset ultrafast -g 10 -c:a aac -shortest "$1"
}

# Xvfb picks a free display itself and writes its number once it accepts
# connections, so tests running side by side never share one.
Xvfb -displayfd 3 -screen 0 1280x900x24 -br -nolisten tcp +extension GLX 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display="$(head -n 1 "$work/display")"
[ -n "$display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY TOVALI_SMOKE_AIRPLAY TOVALI_SMOKE_FILEBROWSER
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/report"
chmod 700 "$XDG_RUNTIME_DIR"
report="$work/report/report.json"

case "$mode" in
  all)
    mkdir -p "$work/media"
    video "$work/media/video.mp4" 180
    export TOVALI_SMOKE_AIRPLAY=1
    smoke="$work/media/video.mp4"
    ;;
  filebrowser)
    mkdir -p "$work/served/films"
    video "$work/served/films/clip.mp4" 30
    "$serve" "$work/served" ann secret >"$work/server.url" &
    server_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/server.url" ] && break; sleep 0.1; done
    url="$(head -n 1 "$work/server.url")"
    [ -n "$url" ] || { echo "the File Browser server did not start" >&2; exit 1; }
    export TOVALI_SMOKE_FILEBROWSER=1
    smoke="http://ann:secret@${url#http://}"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

status=0
# The run ends itself within two minutes however long its steps wait.
timeout 150 "$tovali" -smoke "$smoke" -report "$report" -snapshot "$work/window.png" -data-dir "$work/data" \
  >"$work/tovali.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "tovali ended with status $status"
grep -q '^Smoke test complete: loaded=1 position=' "$work/tovali.log" || fail "no summary line of a loaded video"
[ -s "$work/window.png" ] || fail "no window snapshot"
if ! "$check" "$report" "$mode" >"$work/check.log"; then
  cat "$report" >&2
  cat "$work/check.log" >&2
  fail "the report has failed checks"
fi
case "$mode" in
  all)
    grep -q '^Smoke Now Playing: title/artwork/duration/paused seek metadata=1$' "$work/tovali.log" ||
      fail "Now Playing did not match"
    for image in playback.png airplay.png; do
      [ -s "$work/report/$image" ] || fail "no $image beside the report"
    done
    ;;
  filebrowser)
    [ -s "$work/report/connect.png" ] || fail "no connect.png beside the report"
    ;;
esac
