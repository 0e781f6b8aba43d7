#!/usr/bin/env bash
# Runs the real program under its own Xvfb with Mesa: it opens a generated
# testsrc2 video, plays it, and two screen grabs a few seconds apart must show
# the pattern in the video area and an advancing playback time.
# A second start then hands a folder to the running window over the session
# bus and ends; the folder's video then shows its thumbnail in the list.
#   window_run_test.sh <tovali> <window_check>
set -euo pipefail
# A private session bus, so the hand-off meets only this test's Tovali.
if [ -z "${TOVALI_TEST_BUS:-}" ]; then
  exec env TOVALI_TEST_BUS=1 dbus-run-session -- "$0" "$@"
fi
tovali="$1"
check="$2"
work="$(mktemp -d)"
xvfb_pid=""
tovali_pid=""
cleanup() {
  if [ -n "$tovali_pid" ]; then kill "$tovali_pid" 2>/dev/null || true; wait "$tovali_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 30 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/pattern.mp4"

# A display number nobody uses.
display=""
for n in $(seq 91 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
Xvfb ":$display" -screen 0 1280x900x24 -br -nolisten tcp +extension GLX >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }

export DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$tovali" -open "$work/pattern.mp4" -data-dir "$work/data" >"$work/tovali.log" 2>&1 &
tovali_pid=$!

# Wait, at most 40 s, until the pattern is on screen.
shown=""
for _ in $(seq 1 40); do
  sleep 1
  kill -0 "$tovali_pid" 2>/dev/null || { cat "$work/tovali.log" >&2; echo "tovali exited" >&2; exit 1; }
  import -display ":$display" -window root "$work/first.png" 2>/dev/null || continue
  if "$check" "$work/first.png" "$work/first.png" pattern-only >/dev/null 2>&1; then shown=1; break; fi
done
if [ -z "$shown" ]; then
  cat "$work/tovali.log" >&2
  echo "the test pattern never appeared" >&2
  exit 1
fi
sleep 3
import -display ":$display" -window root "$work/second.png"
"$check" "$work/first.png" "$work/second.png"

# Hand a folder to the running window: the second start ends at once and the
# first one lists the folder (its listing cache gains a file).
mkdir -p "$work/more"
cp "$work/pattern.mp4" "$work/more/again.mp4"
listings() { ls "$work/data/Tovali"/directory-*.json 2>/dev/null | wc -l; }
before=$(listings)
timeout 20 "$tovali" -open "$work/more" -data-dir "$work/data2" >"$work/second.log" 2>&1 || {
  cat "$work/second.log" >&2; echo "the second start did not hand over and end" >&2; exit 1; }
for _ in $(seq 1 50); do [ "$(listings)" -gt "$before" ] && break; sleep 0.2; done
if [ "$(listings)" -le "$before" ]; then
  cat "$work/tovali.log" >&2
  echo "the running window did not open the handed-over folder" >&2
  exit 1
fi

# The handed-over folder's video gets its picture in the list, at most 30 s later.
for _ in $(seq 1 30); do
  sleep 1
  import -display ":$display" -window root "$work/list.png" 2>/dev/null || continue
  if "$check" "$work/list.png" "$work/list.png" thumbnail >/dev/null 2>&1; then exit 0; fi
done
"$check" "$work/list.png" "$work/list.png" thumbnail || true
cat "$work/tovali.log" >&2
echo "the browser list never showed the video's thumbnail" >&2
exit 1
