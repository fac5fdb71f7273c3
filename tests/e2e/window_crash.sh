#!/usr/bin/env bash
# The window's answer to its web process ending under it, under Xvfb: the page probe (a test
# hook) ends the web process each time the page has loaded, as a crash would; the window
# loads the page again three times, then gives up and ends the panel with 3 so that the
# watchdog starts a fresh one. The 300 s cap only ends a hung window; four page loads in an
# AddressSanitizer build on a loaded machine take well over a minute.
#   window_crash.sh <kestrun-panel> <scratch root>
set -Eeuo pipefail
panel="$1"
mkdir -p "$2"
dir="$(mktemp -d "$2/window-crash-XXXXXX")"
export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
export KESTRUN_HOST_PROBE=crash NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
mkdir -p "$HOME" "$TMPDIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*" >&2; for f in "$dir"/*.out "$dir"/*.err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done >&2; exit 1; }

PANEL="$panel" DIR="$dir" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  timeout 300 "$PANEL" --run </dev/null >"$DIR/crash.out" 2>"$DIR/crash.err"
  echo $? >"$DIR/crash.code"'
code="$(cat "$dir/crash.code")"
[ "$code" = 3 ] || fail "the panel ended with $code, not 3"
loads="$(grep -c '^host-probe: loaded ' "$dir/crash.out" || true)"
[ "$loads" = 4 ] || fail "the page loaded $loads times, not once and three reloads"
ends="$(grep -c '^\[Panel\] web process ended (out of memory or terminated)$' "$dir/crash.err" || true)"
[ "$ends" = 4 ] || fail "$ends ends of the web process reported, not 4"
echo "window crash: ok"
rm -rf "$dir"
