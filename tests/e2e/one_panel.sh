#!/usr/bin/env bash
# One panel per user, with a display too: beside a panel that serves its page
# (--run --serve-ui), a window start under Xvfb (the watchdog, as the menu starts it) opens no
# window and runs no second panel: it says that a panel runs, with that panel's PID and its
# page's origin but not its key, and ends with 75 at once; the first panel heard it, goes on
# serving and ends with 0 when its page asks.
#   one_panel.sh <kestrun-panel> <scratch root>
set -Eeuo pipefail
panel="$1"
mkdir -p "$2"
dir="$(mktemp -d "$2/one-panel-XXXXXX")"
export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$TMPDIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

first=""
fail() {
  echo "FAIL: $*" >&2
  [ -z "$first" ] || kill "$first" 2>/dev/null || true
  for f in "$dir"/*.out "$dir"/*.err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done >&2
  exit 1
}

"$panel" --run --serve-ui >"$dir/first.out" 2>"$dir/first.err" </dev/null &
first=$!
for _ in $(seq 1 600); do
  grep -q '^ui-server: ' "$dir/first.out" && break
  kill -0 "$first" 2>/dev/null || fail "the first panel ended before its ready line"
  sleep 0.1
done
line="$(grep '^ui-server: ' "$dir/first.out")" || fail "no ready line"
origin="$(sed -E 's|^ui-server: (http://127\.0\.0\.1:[0-9]+/)#key=.*|\1|' <<<"$line")"
key="$(sed -E 's|.*#key=([0-9a-f]+).*|\1|' <<<"$line")"

# The window start. On a build that ran a second panel here, the window would stay open
# until the bound.
PANEL="$panel" DIR="$dir" xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  timeout 120 "$PANEL" </dev/null >"$DIR/window.out" 2>"$DIR/window.err"
  echo $? >"$DIR/window.code"'
code="$(cat "$dir/window.code")"
[ "$code" = 75 ] || fail "the window start ended with $code, not 75"
expected="[Panel] A panel already runs for this user (PID $first), serving its page at $origin (open the address with the key it printed when it started); this start ends"
[ "$(cat "$dir/window.err")" = "$expected" ] || fail "the window start said: $(cat "$dir/window.err")"
[ ! -s "$dir/window.out" ] || fail "the window start printed on its output"
log="$TMPDIR/kestrun-$(id -u)/kestrun-watchdog.log"
grep -q '] Another panel runs (exit code: 75), watchdog exiting$' "$log" || fail "the watchdog did not end at 75: $(cat "$log")"
[ "$(grep -c 'Starting Panel (attempt ' "$log")" = 1 ] || fail "the watchdog ran the panel again: $(cat "$log")"
if grep -q "$key" "$dir/window.err" "$log"; then fail "the first panel's key was printed or logged"; fi

answer="$(curl -s -H "X-Kestrun-Key: $key" -H "Content-Type: application/json" \
  --data '{"cmd":"test_invoke","args":{}}' "${origin}__bridge/invoke")"
[ "$answer" = '{"ok":true,"value":"Invoke is working!"}' ] || fail "the first panel stopped serving: $answer"
curl -s -o /dev/null -H "X-Kestrun-Key: $key" -H "Content-Type: application/json" \
  --data '{"cmd":"plugin:window|destroy","args":{}}' "${origin}__bridge/invoke" || true
code=0
wait "$first" || code=$?
first=""
[ "$code" = 0 ] || fail "the first panel ended with $code"
[ "$(grep -c '^\[Panel\] Another instance tried to start - this panel serves its page without a window$' "$dir/first.err")" = 1 ] ||
  fail "the first panel did not hear the window start once"
echo "one panel: ok"
rm -rf "$dir"
