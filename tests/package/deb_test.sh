#!/usr/bin/env bash
# Makes the Debian package from the build folder with CPack, as a user would,
# and checks what it holds: its control fields, the desktop entry and icon,
# and that the packaged tovali-headless starts and answers "ready".
# Usage: deb_test.sh <cpack> <build folder>
set -euo pipefail
cpack="$1"
build="$2"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package is made in a folder of its own, so a run leaves the build folder as it was.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not make the package"
fi
shopt -s nullglob
debs=("$scratch"/out/tovali_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one tovali_*.deb, found: ${debs[*]:-none}"
deb="${debs[0]}"

# Control fields: the dependencies come from dpkg-shlibdeps, so an empty or
# partial list means the programs' libraries were not looked at.
[ "$(dpkg-deb -f "$deb" Package)" = tovali ] || fail "Package is not tovali"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libmpv libqt6widgets6 libqt6dbus6 libssl libcurl libssh libtorrent-rasterbar ffmpeg; do
  [[ "$depends" == *"$library"* ]] || fail "Depends does not name $library"
done

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for program in tovali tovali-headless; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is missing or not executable"
done
entry="$root/usr/share/applications/tovali.desktop"
[ -f "$entry" ] || fail "the desktop entry is missing"
# The entry starts the installed program, not one in the build folder.
grep -qx 'Exec="/usr/bin/tovali" -open=%u' "$entry" || fail "the entry's Exec is not the installed program: $(grep ^Exec= "$entry")"
grep -qx 'Icon=tovali' "$entry" || fail "the entry names no Icon=tovali"
icon="$root/usr/share/icons/hicolor/scalable/apps/tovali.svg"
[ -f "$icon" ] || fail "the icon is missing"
grep -q '<svg' "$icon" || fail "the icon is not an SVG picture"

# The packaged program, with the libraries of this machine: asked "ready", it
# answers with the saved sources (none in a fresh data folder) and ends with
# its input.
answer=$(printf '%s\n' '{"action":"ready"}' |
         timeout 60 "$root/usr/bin/tovali-headless" -data-dir "$scratch/data" 2>"$scratch/errors") ||
  { cat "$scratch/errors" >&2; fail "tovali-headless did not end cleanly"; }
first=$(head -n 1 <<<"$answer")
[[ "$first" == *'"type":"hosts"'* && "$first" == *'"hosts":null'* ]] ||
  fail "tovali-headless did not answer ready with the saved sources: $answer"
echo "The package holds what it should and its tovali-headless answers ready"
