#!/usr/bin/env bash
# A new user's first bot from a Debian package that carries the gateway: the package is
# made by cpack in the release build (the build scripts/package packs, already built) with
# the fake gateway's npm package (tests/fakes/fake-gateway/make-package --pack) standing in
# for the real one, under a file name of its own so that nobody takes it for a release; it
# is installed with apt-get, /usr/bin/kestrun-panel --run --serve-ui walks the road of
# tests/e2e/road.e2e.mjs in Chromium (sign-in against the fake service, the runtime from the
# fake download host, the gateway from the package's own resources, "Bot Online", a chat, a
# phone's answer, the stop) against a scratch home, and the package is removed again.
# The runtime's archive is checked against its pinned digest (KESTRUN_NODE_SHA256_*), a
# setting every build reads, so the build users get is the one tested.
#   road-deb.sh <release build dir> <scratch root> <download_host program>
set -Eeuo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source="$(cd "$here/../.." && pwd)"
build="$(realpath "$1")"
download_host="$(realpath "$3")"
mkdir -p "$2"
dir="$(mktemp -d "$(realpath "$2")/package-road-XXXXXX")"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
started=$SECONDS

# The package, from the built tree: only the packing runs.
gateway="$(HOME="$dir/home" sh "$source/tests/fakes/fake-gateway/make-package" "$dir/gateway" --pack)"
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"
name="kestrun-panel_${version}_amd64.TEST-fake-gateway.deb"
(cd "$build" && env -u KESTRUN_GATEWAY_LOCK KESTRUN_GATEWAY_PACKAGE="$gateway" \
  cpack -G DEB -B "$dir/out" -D CPACK_DEBIAN_FILE_NAME="$name" >"$dir/cpack.log" 2>&1) ||
  { cat "$dir/cpack.log" >&2; fail "cpack could not make the package"; }
deb="$dir/out/$name"
[ -f "$deb" ] || fail "cpack made no $name"
packed=$SECONDS

# The gateway it carries, named in its version and description.
[ "$(dpkg-deb --field "$deb" Version)" = "${version}+drumvale2026.1.0" ] ||
  fail "the version $(dpkg-deb --field "$deb" Version) does not name the gateway 2026.1.0"
dpkg-deb --field "$deb" Description | grep -qF "carries the Drumvale gateway 2026.1.0" ||
  fail "the description does not name the gateway: $(dpkg-deb --field "$deb" Description)"

# The gateway package and its manifest where the panel looks for them.
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$dir/contents"
resources=/usr/lib/kestrun-panel/resources
for want in "$resources/manifest.json" "$resources/drumvale/package/package.json" \
            "$resources/drumvale/package/package-lock.json" "$resources/drumvale/package/dist/index.js"; do
  grep -qxF "$want" "$dir/contents" || fail "the package lacks $want"
done

apt() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" -y -qq >/dev/null; }
apt install "$deb" || fail "apt-get could not install the package"
trap 'apt remove kestrun-panel 2>/dev/null || true' EXIT
# The panel's and the road's output go to a log, shown when the road fails.
KESTRUN_PLAYWRIGHT="$source/ui/node_modules/playwright-core" \
  node "$source/tests/e2e/road.e2e.mjs" /usr/bin/kestrun-panel "$dir" "$source/tests/fakes" "$download_host" \
  --own-resources >"$dir/road.log" 2>&1 ||
  { tail -n 150 "$dir/road.log" >&2; fail "the road from the package did not reach its end (log: $dir/road.log)"; }
grep '^road (' "$dir/road.log" || true
apt remove kestrun-panel || fail "apt-get could not remove the package"
trap - EXIT
[ ! -e /usr/lib/kestrun-panel ] || fail "files are left after removal"
echo "package road $(basename "$deb"): packed in $((packed - started)) s; installed, walked and removed in" \
  "$((SECONDS - packed)) s"
rm -rf "$dir"
