#!/usr/bin/env bash
# The roles that need no window load no toolkit: started without a display, the watchdog
# and the panel it runs with --serve-ui print the ready line, and neither maps a GTK or
# WebKit library (nor the watchdog the panel module and its libraries); the page's
# window|destroy then ends both with 0.
#   roles_without_toolkit.sh <kestrun-panel> <scratch root>
set -Eeuo pipefail
panel="$1"
mkdir -p "$2"
dir="$(mktemp -d "$2/roles-XXXXXX")"
export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$TMPDIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

watchdog="" child=""
fail() {
  echo "FAIL: $*" >&2
  for pid in $child $watchdog; do kill "$pid" 2>/dev/null; done
  cat "$dir/out" "$dir/err" >&2 2>/dev/null
  exit 1
}

"$panel" --serve-ui >"$dir/out" 2>"$dir/err" </dev/null &
watchdog=$!
for _ in $(seq 1 600); do
  grep -q '^ui-server: ' "$dir/out" && break
  kill -0 "$watchdog" 2>/dev/null || fail "the watchdog ended before the ready line"
  sleep 0.1
done
line="$(grep '^ui-server: ' "$dir/out")" || fail "no ready line"
child="$(cat "/proc/$watchdog/task/$watchdog/children" | awk '{print $1}')"
[ -n "$child" ] || fail "the watchdog runs no panel"
for pid in "$watchdog" "$child"; do
  if grep -qE 'libgtk|libgdk-|libwebkit|libjavascriptcore|kestrun-window' "/proc/$pid/maps"; then
    fail "process $pid maps the toolkit: $(grep -oE '[^ /]*(gtk|gdk-|webkit|javascriptcore|kestrun-window)[^ ]*' "/proc/$pid/maps" | sort -u | tr '\n' ' ')"
  fi
done
# The watchdog maps none of the panel's libraries either; the panel has them in its module.
panel_only='kestrun-core\.so|libcurl|libssl|libcrypto|libarchive|libsecret|libicui18n|libgio'
if grep -qE "$panel_only" "/proc/$watchdog/maps"; then
  fail "the watchdog maps the panel's libraries: $(grep -oE "[^ /]*($panel_only)[^ ]*" "/proc/$watchdog/maps" | sort -u | tr '\n' ' ')"
fi
grep -q 'kestrun-core\.so' "/proc/$child/maps" || fail "the panel runs without its module"

port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
key="$(sed -E 's|.*#key=([0-9a-f]+).*|\1|' <<<"$line")"
curl -s -o /dev/null -H "X-Kestrun-Key: $key" -H "Content-Type: application/json" \
  --data '{"cmd":"plugin:window|destroy","args":{}}' "http://127.0.0.1:$port/__bridge/invoke" || true
code=0
wait "$watchdog" || code=$?
[ "$code" = 0 ] || fail "the watchdog ended with $code"
echo "roles without toolkit: ok"
rm -rf "$dir"
