#!/usr/bin/env bash
# Smoke test of the real desktop window under Xvfb: the panel starts, the page renders
# (the screenshot is not blank), the injected interface answers a command, local storage
# survives a restart, a page download is saved, a second start hands over to the running panel and ends with 0
# (a --serve-ui start beside it with 75), and closing the window ends the panel with code 0.
#   window_smoke.sh <kestrun-panel> <scratch root>
set -Eeuo pipefail
panel="$1"
mkdir -p "$2"
dir="$(mktemp -d "$2/window-smoke-XXXXXX")"
export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
export KESTRUN_HOST_PROBE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
# The panel runs under the locale the test is given (tests/locales.cmake); the tools that
# judge it (ImageMagick, awk) under fixed rules.
export PANEL_LOCALE="${LC_ALL:-}" PANEL_LANG="${LANG:-}" LC_ALL=C.UTF-8 LANG=C.UTF-8
mkdir -p "$HOME" "$TMPDIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*" >&2; for f in "$dir"/*.out "$dir"/*.err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done >&2; exit 1; }
trap 'fail "exit status $? of line $LINENO: $BASH_COMMAND"' ERR

# One run of the panel on its own X server; $1 names the run, $2 "handover" adds a
# second start while the first runs.
run_panel() {
  local name="$1" extra="${2:-}"
  rm -f "$dir/$name.fifo"
  mkfifo "$dir/$name.fifo"
  NAME="$name" EXTRA="$extra" PANEL="$panel" DIR="$dir" xvfb-run -a -s "-screen 0 1400x1000x24" bash -c '
    set -u
    LC_ALL="$PANEL_LOCALE" LANG="$PANEL_LANG" "$PANEL" --run <"$DIR/$NAME.fifo" >"$DIR/$NAME.out" 2>"$DIR/$NAME.err" &
    pid=$!
    exec 3>"$DIR/$NAME.fifo"
    for _ in $(seq 1 900); do
      grep -q "^host-probe:" "$DIR/$NAME.out" 2>/dev/null && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    # The page may paint a little after it answers: take screenshots until the middle of
    # the screen is not one plain colour, for at most about 15 s.
    for _ in $(seq 1 60); do
      sleep 0.25
      import -window root "$DIR/$NAME.png" || { echo "screenshot failed" >>"$DIR/$NAME.err"; continue; }
      deviation="$(convert "$DIR/$NAME.png" -gravity center -crop 1000x700+0+0 +repage -format "%[fx:standard_deviation]" info:)"
      awk -v d="$deviation" "BEGIN { exit !(d > 0.01) }" && break
    done
    if [ "$EXTRA" = handover ]; then
      echo $pid >"$DIR/$NAME.pid"
      LC_ALL="$PANEL_LOCALE" LANG="$PANEL_LANG" "$PANEL" --run some-argument </dev/null >"$DIR/second.out" 2>"$DIR/second.err"
      echo $? >"$DIR/second.code"
      timeout 60 "$PANEL" --serve-ui </dev/null >"$DIR/serve.out" 2>"$DIR/serve.err"
      echo $? >"$DIR/serve.code"
      sleep 0.5
    fi
    echo close >&3
    wait $pid
    echo $? >"$DIR/$NAME.code"
  '
}

run_panel first handover
[ "$(cat "$dir/first.code")" = 0 ] || fail "the panel did not end with 0 after the close: $(cat "$dir/first.code")"
probe="$(sed -n 's/^host-probe: //p' "$dir/first.out")"
[ -n "$probe" ] || fail "no probe line"
grep -q '"answer":"Invoke is working!"' <<<"$probe" || fail "the interface did not answer: $probe"
grep -q '"origin":"kestrun-ui://app"' <<<"$probe" || fail "unexpected origin: $probe"
grep -q '"keyless":"forbidden"' <<<"$probe" || fail "a call without the invoke key was not refused: $probe"
grep -q '"inlineScriptRan":false' <<<"$probe" || fail "an injected inline script ran despite the policy: $probe"
# The head script, allowed by its hash, set the theme (no stored mode, a light system).
grep -q '"theme":"light"' <<<"$probe" || fail "the head script did not set the theme: $probe"
# The page's download went into the download folder under its base name only.
[ "$(cat "$HOME/Downloads/probe-download.txt" 2>/dev/null)" = "probe download" ] ||
  fail "the page's download was not saved: $(ls -la "$HOME" "$HOME/Downloads" 2>&1)"
# The page paints inside the window: the middle of the screen is not one plain colour.
read -r deviation mean < <(convert "$dir/first.png" -gravity center -crop 1000x700+0+0 +repage \
  -format '%[fx:standard_deviation] %[fx:mean]\n' info:)
awk -v d="$deviation" 'BEGIN { exit !(d > 0.01) }' ||
  fail "the window shows no page (deviation $deviation, mean $mean)"
[ "$(cat "$dir/second.code")" = 0 ] || fail "the second start did not hand over with 0"
# A start for a browser beside the window runs no second panel either: it says so and ends
# with 75.
[ "$(cat "$dir/serve.code")" = 75 ] || fail "the --serve-ui start beside the window ended with $(cat "$dir/serve.code")"
[ "$(cat "$dir/serve.err")" = "[Panel] A panel already runs for this user (PID $(cat "$dir/first.pid")), in its window, brought to the front; this start ends" ] ||
  fail "the --serve-ui start said: $(cat "$dir/serve.err")"
! grep -q '^ui-server: ' "$dir/serve.out" || fail "the --serve-ui start served a page"
[ "$(grep -c "^\[Panel\] Another instance tried to start - focusing existing window$" "$dir/first.err")" = 2 ] ||
  fail "the first panel did not report both later starts"

run_panel again
[ "$(cat "$dir/again.code")" = 0 ] || fail "the second run did not end with 0"
grep -q '"stored":"seen"' "$dir/again.out" || fail "local storage did not survive a restart: $(cat "$dir/again.out")"

# A page that never answers the close request cannot keep the window open.
KESTRUN_HOST_PROBE=stubborn KESTRUN_CLOSE_FALLBACK_MS=300 run_panel stubborn
[ "$(cat "$dir/stubborn.code")" = 0 ] || fail "the close fallback did not end the panel with 0"

echo "window smoke: ok (probe $probe)"
rm -rf "$dir"
