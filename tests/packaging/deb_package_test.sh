#!/usr/bin/env bash
# The Debian package as a user meets it: built from this build tree, checked by
# lintian, installed into a fresh root, korvana's dashboard run from an empty
# folder with an empty home, the window shown under Xvfb, and the package
# removed again with the user's data left alone.
#
#   deb_package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset KORVANA_DATA_DIR APPDATA QT_QPA_PLATFORM DISPLAY
export LC_ALL=C.UTF-8

tmp="$(mktemp -d)"
cleanup() {
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  [[ -n "${app_pid:-}" ]] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/scripts/package-deb" --build-dir "$build" --out "$tmp/out" 2>&1 | grep -v 'root privileges' || fail "package-deb"
deb="$(ls "$tmp"/out/zentrik_*_amd64.deb)"
version="$(dpkg-deb -f "$deb" Version)"
[[ "$(basename "$deb")" == "zentrik_${version}_amd64.deb" ]] || fail "file name $(basename "$deb") does not carry version $version"

# What the package declares must name the Qt platform plugin's package
# (loaded by path, so no linker dependency shows it).
depends="$(dpkg-deb -f "$deb" Depends)"
plugin_pkg="$(dpkg -S "$(qtpaths6 --query QT_INSTALL_PLUGINS)/platforms/libqxcb.so" | cut -d: -f1)"
grep -q "$plugin_pkg" <<<"$depends" || fail "Depends lacks $plugin_pkg: $depends"
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks Qt Widgets: $depends"

# A fresh root with an empty dpkg database.
r="$tmp/root"
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
: >"$r/var/lib/dpkg/status"
dpkg --root="$r" --force-depends --force-not-root --no-triggers -i "$deb" >/dev/null 2>&1 || fail "dpkg -i into $r"
for f in usr/bin/zentrik usr/bin/korvana usr/bin/_auth_single usr/share/applications/zentrik.desktop \
         usr/share/icons/hicolor/scalable/apps/zentrik.svg usr/share/icons/hicolor/48x48/apps/zentrik.png \
         usr/share/man/man1/korvana.1.gz usr/share/doc/zentrik/copyright usr/share/zentrik/config/config.yaml; do
  [[ -e "$r/$f" ]] || fail "$f is not installed"
done
desktop-file-validate "$r/usr/share/applications/zentrik.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$r"/usr/share/metainfo/*.metainfo.xml >/dev/null || fail "metainfo"
zcat "$r/usr/share/man/man1/korvana.1.gz" | grep -q -- '\\-\\-dashboard' || fail "man page lacks --dashboard"

[[ "$("$r/usr/bin/korvana" --version)" == "korvana $version" ]] || fail "korvana --version"

before="$(cd "$r" && find . -path ./var -prune -o -print | sort)"

# korvana from an empty folder, with an empty home: the data directory is made
# and seeded from the installed defaults, and the dashboard prints.
home="$tmp/home"
empty="$tmp/empty"
mkdir -p "$home" "$empty"
out="$(cd "$empty" && HOME="$home" "$r/usr/bin/korvana" --dashboard 2>&1)" || fail "korvana --dashboard: $out"
[[ -f "$home/.korvana/korvana.db" ]] || fail "no database in the data directory"
cmp -s "$home/.korvana/config/config.yaml" "$r/usr/share/zentrik/config/config.yaml" || fail "config not seeded"
[[ -z "$(ls -A "$empty")" ]] || fail "korvana wrote into the working folder: $(ls -A "$empty")"

# The window, shown on a virtual X screen.
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
[[ -s "$tmp/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$tmp/display")"
(cd "$empty" && HOME="$home" QT_QPA_PLATFORM=xcb exec "$r/usr/bin/zentrik") >"$tmp/zentrik.log" 2>&1 &
app_pid=$!
shown=0
for _ in $(seq 150); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Zentrik"'; then shown=1; break; fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.2
done
((shown)) || { cat "$tmp/zentrik.log" >&2; fail "the window was not shown"; }
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
app_pid=""

after="$(cd "$r" && find . -path ./var -prune -o -print | sort)"
[[ "$before" == "$after" ]] || fail "the programs wrote beside themselves: $(diff <(echo "$before") <(echo "$after") | head)"

dpkg --root="$r" --force-not-root --no-triggers -r zentrik >/dev/null 2>&1 || fail "dpkg -r"
[[ ! -e "$r/usr/bin/korvana" ]] || fail "korvana left after removal"
[[ -f "$home/.korvana/korvana.db" && -f "$home/.korvana/config/config.yaml" ]] || fail "removal touched the user's data"
echo "deb package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, installed, run and removed"
