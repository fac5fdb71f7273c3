#!/usr/bin/env bash
# scripts/run on a built tree rebuilds nothing and has the panel ready within 5 s: started
# with --serve-ui against a scratch home, the time from the script's start to the ready line.
#   second-run.sh <scratch root>
set -Eeuo pipefail
cd "$(dirname "$0")/../.."
mkdir -p "$1"
dir="$(mktemp -d "$(realpath "$1")/second-run-XXXXXX")"
runner=""
fail() {
  echo "FAIL: $*" >&2
  [ -z "$runner" ] || kill "$runner" 2>/dev/null || true
  cat "$dir/out" "$dir/err" >&2 2>/dev/null || true
  exit 1
}
export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$TMPDIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

start=$(date +%s%N)
scripts/run --serve-ui >"$dir/out" 2>"$dir/err" </dev/null &
runner=$!
for _ in $(seq 1 600); do
  grep -q '^ui-server: ' "$dir/out" && break
  kill -0 "$runner" 2>/dev/null || fail "scripts/run ended before the ready line"
  sleep 0.02
done
ready_ms=$(( ($(date +%s%N) - start) / 1000000 ))
line="$(grep '^ui-server: ' "$dir/out")" || fail "no ready line"
port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
key="$(sed -E 's|.*#key=([0-9a-f]+).*|\1|' <<<"$line")"
curl -s -o /dev/null -H "X-Kestrun-Key: $key" -H "Content-Type: application/json" \
  --data '{"cmd":"plugin:window|destroy","args":{}}' "http://127.0.0.1:$port/__bridge/invoke" || true
code=0
wait "$runner" || code=$?
runner=""
[ "$code" = 0 ] || fail "the panel ended with $code"
# Anything the build printed (ninja's progress lines, the interface's build) is a rebuild.
if grep -qE '^\[[1-9][0-9]*/[0-9]+\]|vite|Installing' "$dir/out"; then
  fail "a second run rebuilt: $(grep -E '^\[[1-9][0-9]*/[0-9]+\]|vite|Installing' "$dir/out" | head -3)"
fi
[ "$ready_ms" -lt 5000 ] || fail "the panel was ready after $ready_ms ms"
echo "second run: nothing rebuilt, ready after $ready_ms ms"
rm -rf "$dir"
