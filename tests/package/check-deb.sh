#!/usr/bin/env bash
# The Debian package as a user gets it: its files, desktop entry and icons; its version and
# description with or without the gateway; a dependency for
# every library any of its programs links; then installed with apt-get, started from
# /usr/bin against a scratch home, asked where the gateway is (a package built without it
# says "missing") and one more command, and removed again.
#   check-deb.sh <kestrun-panel_*.deb> <scratch root>
set -Eeuo pipefail
deb="$(realpath "$1")"
mkdir -p "$2"
dir="$(mktemp -d "$(realpath "$2")/package-XXXXXX")"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
panel=""
fail() {
  echo "FAIL: $*" >&2
  [ -z "$panel" ] || kill "$panel" 2>/dev/null || true
  cat "$dir/out" "$dir/err" >&2 2>/dev/null || true
  exit 1
}

# Files.
dpkg-deb --contents "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' | sed 's|^\./|/|' >"$dir/contents"
for want in /usr/lib/kestrun-panel/kestrun-panel /usr/lib/kestrun-panel/kestrun-core.so \
            /usr/lib/kestrun-panel/kestrun-window.so /usr/lib/kestrun-panel/kestrun-io.so \
            "/usr/bin/kestrun-panel -> ../lib/kestrun-panel/kestrun-panel" \
            /usr/share/applications/kestrun-panel.desktop \
            /usr/share/icons/hicolor/32x32/apps/kestrun-panel.png \
            /usr/share/icons/hicolor/48x48/apps/kestrun-panel.png \
            /usr/share/icons/hicolor/128x128/apps/kestrun-panel.png \
            /usr/share/icons/hicolor/256x256/apps/kestrun-panel.png \
            /usr/share/icons/hicolor/512x512/apps/kestrun-panel.png; do
  grep -qxF "$want" "$dir/contents" || fail "the package lacks $want"
done
mkdir "$dir/tree"
dpkg-deb --extract "$deb" "$dir/tree"
desktop-file-validate "$dir/tree/usr/share/applications/kestrun-panel.desktop" || fail "the desktop entry is not valid"

# Whether it carries the gateway, and which, shows in its version, so in its file name, and
# in its description: the builds with and without it are never taken for each other.
version="$(dpkg-deb --field "$deb" Version)"
description="$(dpkg-deb --field "$deb" Description)"
[ "$(basename "$deb")" = "kestrun-panel_${version}_amd64.deb" ] || fail "the file name does not follow the version $version"
manifest="$dir/tree/usr/lib/kestrun-panel/resources/manifest.json"
if [ -f "$manifest" ]; then
  gateway="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$manifest")"
  [[ "$version" == *"+drumvale${gateway//-/\~}" ]] || fail "the version $version does not name the gateway $gateway"
  grep -qF "(with Drumvale $gateway)" <<<"$description" && grep -qF "carries the Drumvale gateway $gateway" <<<"$description" ||
    fail "the description does not name the gateway $gateway: $description"
else
  [[ "$version" != *drumvale* ]] || fail "the version $version names a gateway the package lacks"
  grep -qF "(without the gateway)" <<<"$description" && grep -qF "carries no Drumvale gateway" <<<"$description" ||
    fail "the description does not say that the package carries no gateway: $description"
fi

# Dependencies: every library a program of the package links comes from a package it depends on.
depends="$(dpkg-deb --field "$deb" Depends)"
[ -n "$depends" ] || fail "the package depends on nothing"
depends_names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for elf in "$dir"/tree/usr/lib/kestrun-panel/*; do
  [ -f "$elf" ] || continue  # the packaged resources
  while read -r library; do
    # Whole outputs are read (no early exit), so pipefail never sees a broken pipe.
    path="$(ldconfig -p | awk -v lib="$library" '$1 == lib && /x86-64/ && !found {found = $NF} END {print found}')"
    [ -n "$path" ] || fail "$(basename "$elf") links $library, which this machine lacks"
    owner="$(dpkg -S "$(realpath "$path")" 2>/dev/null | awk -F: 'NR == 1 {print $1}')" || true
    [ -n "$owner" ] || owner="$(dpkg -S "$path" 2>/dev/null | awk -F: 'NR == 1 {print $1}')" || true
    [ -n "$owner" ] || fail "no package owns $path"
    case "$depends_names" in
      *" $owner "*) ;;
      *) fail "$(basename "$elf") links $library from $owner, which the package does not depend on ($depends)" ;;
    esac
  done < <(objdump -p "$elf" | awk '$1 == "NEEDED" {print $2}')
done

# The libraries of the io module are its own: the panel module opens it when it needs them.
io_libraries='^lib(curl|archive|secret-1|gio-2|glib-2)'
objdump -p "$dir/tree/usr/lib/kestrun-panel/kestrun-io.so" | awk '$1 == "NEEDED" {print $2}' >"$dir/io-needed"
for want in libcurl libarchive libsecret-1; do
  grep -q "^$want" "$dir/io-needed" || fail "kestrun-io.so does not link $want"
done
if objdump -p "$dir/tree/usr/lib/kestrun-panel/kestrun-core.so" | awk '$1 == "NEEDED" {print $2}' | grep -E "$io_libraries" >"$dir/core-io"; then
  fail "kestrun-core.so links the io module's libraries: $(tr '\n' ' ' <"$dir/core-io")"
fi

# Installed, started, asked, stopped, removed.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null ||
  fail "apt-get could not install the package"
trap '"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kestrun-panel >/dev/null 2>&1 || true' EXIT
export HOME="$dir/home" TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run"
export XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" XDG_CACHE_HOME="$dir/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS KESTRUN_RESOURCE_DIR
export PATH=/usr/bin:/bin
mkdir -p "$HOME" "$TMPDIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
/usr/bin/kestrun-panel --run --serve-ui >"$dir/out" 2>"$dir/err" </dev/null &
panel=$!
for _ in $(seq 1 600); do
  grep -q '^ui-server: ' "$dir/out" && break
  kill -0 "$panel" 2>/dev/null || fail "the panel ended before its ready line"
  sleep 0.1
done
line="$(grep '^ui-server: ' "$dir/out")" || fail "no ready line"
port="$(sed -E 's|.*127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$line")"
key="$(sed -E 's|.*#key=([0-9a-f]+).*|\1|' <<<"$line")"
invoke() {
  curl -s -H "X-Kestrun-Key: $key" -H "Content-Type: application/json" --data "$1" \
    "http://127.0.0.1:$port/__bridge/invoke"
}
answer="$(invoke '{"cmd":"get_home_dir","args":{}}')"
grep -qF "\"$HOME\"" <<<"$answer" || fail "get_home_dir answered $answer"
# A package without the gateway's package says so in the status the page explains it by.
carried=missing
[ ! -f "$dir/tree/usr/lib/kestrun-panel/resources/manifest.json" ] || carried=packaged
answer="$(invoke '{"cmd":"get_gateway_status","args":{}}')"
grep -qF "\"gateway_package\":\"$carried\"" <<<"$answer" || fail "get_gateway_status answered $answer, not $carried"
invoke '{"cmd":"plugin:window|destroy","args":{}}' >/dev/null || true
code=0
wait "$panel" || code=$?
panel=""
[ "$code" = 0 ] || fail "the panel ended with $code"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kestrun-panel >/dev/null ||
  fail "apt-get could not remove the package"
trap - EXIT
[ ! -e /usr/lib/kestrun-panel ] && [ ! -e /usr/bin/kestrun-panel ] || fail "files are left after removal"
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes; installs, answers and uninstalls"
rm -rf "$dir"
