#!/usr/bin/env bash
# Checks the two Debian packages that scripts/package built.
#   check_packages.sh CHECK DEB_DIR VERSION SOURCE_DIR [HAVE_CLI] [SCREENSHOT]
# CHECK: lintian | desktop | appstream | unit | installed. Nothing is installed on this
# machine: packages are unpacked with dpkg -x into a throwaway root and run from there.
set -euo pipefail

check=$1 debs=$2 version=$3 source=$4 have_cli=${5:-0} screenshot=${6:-}

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 0; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (scripts/setup)"; }

# Waits (at most $3 tenths of a second) for a line matching $2 in file $1.
wait_for_line() {
  local i
  for ((i = 0; i < $3; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

if [ "$check" = gui ]; then
  # Second stage of "installed", inside the namespace and the display.
  root=$TAVRELLO_PKG_ROOT scratch=$TAVRELLO_PKG_SCRATCH
  pids=""
  trap 'for pid in $pids; do kill $pid 2>/dev/null || true; done' EXIT
  mkdir -p "$scratch/server" "$scratch/home" "$scratch/cwd"
  "$root/usr/bin/tavrello-server" --listen 127.0.0.1:8080 --data-dir "$scratch/server" --mail log \
    >"$scratch/server.log" 2>&1 &
  pids="$!"
  wait_for_line "$scratch/server.log" "listening on 127.0.0.1:8080" 100 || { cat "$scratch/server.log"; fail "server did not start"; }
  cat >"$scratch/local.env" <<ENV
API_BASE_URL=http://127.0.0.1:8080/api
WEB_BASE_URL=http://127.0.0.1:8080
WS_URL=ws://127.0.0.1:8080
DEBUG_MODE=false
CALL_TIMEOUT=30
AVATAR_SIZE=200
ENV
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
  export XDG_CACHE_HOME="$scratch/home/.cache" QT_QPA_PLATFORM=xcb TAVRELLO_ENV_FILE="$scratch/local.env"
  # Only the system folders: the build tree's data must not be found through them.
  export XDG_DATA_DIRS=/usr/local/share:/usr/share
  (cd "$scratch/cwd" && exec "$root/usr/bin/tavrello") >"$scratch/app.log" 2>&1 &
  pids="$pids $!"
  wait_for_line "$scratch/app.log" "Application started" 600 || { cat "$scratch/app.log"; fail "the program did not start"; }
  # Long enough for the first screen to be laid out and painted.
  sleep 3
  import -window root "$scratch/first-screen.png"
  exit 0
fi

one_deb() {
  local found=("$debs"/"$1"_*.deb)
  [ "${#found[@]}" -eq 1 ] && [ -f "${found[0]}" ] || fail "expected one $1_*.deb in $debs"
  echo "${found[0]}"
}
client=$(one_deb tavrello)
server=$(one_deb tavrello-server)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrello-pkg.XXXXXX")
cleanup() {
  local pid
  for pid in ${pids:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
root="$scratch/root"
unpack() { mkdir -p "$root" && dpkg -x "$client" "$root" && dpkg -x "$server" "$root"; }


case "$check" in
lintian)
  need lintian
  # Errors fail the check; warnings are shown for the record.
  lintian --fail-on error --tag-display-limit 0 "$client" "$server" | tee "$scratch/lintian.txt"
  if grep -q '^E: ' "$scratch/lintian.txt"; then fail "lintian reported errors"; fi
  echo "lintian: no errors, $(grep -c '^W: ' "$scratch/lintian.txt" || true) warnings"
  ;;

desktop)
  need desktop-file-validate
  unpack
  entry="$root/usr/share/applications/tavrello.desktop"
  desktop-file-validate "$entry" || fail "desktop-file-validate"
  grep -qx 'MimeType=x-scheme-handler/tavrello;' "$entry" || fail "tavrello:// links are not handled"
  grep -qx 'Exec=/usr/bin/tavrello %u' "$entry" || fail "Exec does not hand the link to the installed program"
  # Every theme size is there, at its size.
  for size in 16 22 24 32 48 64 128 256 512; do
    icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/tavrello.png"
    [ -f "$icon" ] || fail "missing icon $size"
    got=$(identify -format '%wx%h' "$icon")
    [ "$got" = "${size}x${size}" ] || fail "icon $size is $got"
  done
  echo "desktop entry and icons: ok"
  ;;

appstream)
  need appstreamcli
  unpack
  metainfo="$root/usr/share/metainfo/app.tavrello.Tavrello.metainfo.xml"
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo release is not $version"
  ;;

unit)
  need systemd-analyze
  unpack
  unit=/lib/systemd/system/tavrello-server.service
  # verify wants ExecStart to exist on this machine: a copy of the unit names the unpacked binary.
  mkdir -p "$scratch/verify"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root$unit" >"$scratch/verify/tavrello-server.service"
  grep -q "^ExecStart=$root/usr/bin/tavrello-server" "$scratch/verify/tavrello-server.service" \
    || fail "the unit does not start /usr/bin/tavrello-server"
  # verify exits 0 on unknown keys and unparsable values, which it only reports: any line fails.
  systemd-analyze verify "$scratch/verify/tavrello-server.service" >"$scratch/verify.txt" 2>&1 \
    || { cat "$scratch/verify.txt"; fail "systemd-analyze verify"; }
  [ ! -s "$scratch/verify.txt" ] || { cat "$scratch/verify.txt"; fail "systemd-analyze verify reported problems"; }
  # The sandbox as systemd rates it: 0 (locked down) to 10 (unprotected).
  systemd-analyze security --offline=true --root="$root" "$unit" >"$scratch/security.txt" 2>&1 || true
  exposure=$(grep -o 'Overall exposure level for tavrello-server.service: [0-9.]*' "$scratch/security.txt" | grep -o '[0-9.]*$' || true)
  [ -n "$exposure" ] || { cat "$scratch/security.txt"; fail "no exposure level"; }
  echo "sandbox exposure level: $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || { cat "$scratch/security.txt"; fail "exposure $exposure above 2.5"; }
  # /etc/default is the administrator's: a conffile, kept over upgrades.
  dpkg-deb --ctrl-tarfile "$server" | tar -xO ./conffiles | grep -qx /etc/default/tavrello-server \
    || fail "/etc/default/tavrello-server is not a conffile"
  ;;

installed)
  unpack
  bin="$root/usr/bin"
  got=$("$bin/tavrello-server" --version)
  [ "$got" = "tavrello-server $version" ] || fail "tavrello-server --version printed '$got'"
  # Every flag of the server is described (commented out) in /etc/default.
  defaults="$root/etc/default/tavrello-server"
  for flag in $("$bin/tavrello-server" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    case "$flag" in --help | --version | --smtp-password) continue ;; esac
    var="TAVRELLO_$(echo "${flag#--}" | tr 'a-z-' 'A-Z_')"
    grep -q "^#$var=" "$defaults" || fail "$defaults does not describe $flag ($var)"
  done
  if [ "$have_cli" = 1 ]; then
    [ -x "$bin/tavrello-cli" ] || fail "tavrello-cli is not in the package"
    "$bin/tavrello-cli" --help >/dev/null || fail "tavrello-cli --help"
  else
    echo "note: no tavrello-cli target in this tree, its line is not checked"
  fi
  need xvfb-run
  need import
  # The program itself: on its own display, in a network namespace with only loopback, against
  # the packaged server, from a folder that holds no assets.
  export TAVRELLO_PKG_ROOT="$root" TAVRELLO_PKG_SCRATCH="$scratch"
  timeout 180 "$source/tests/webrtc/netns-run.sh" \
    xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$0" gui "$debs" "$version" "$source" "$have_cli" "$screenshot"
  grep -F "Sound effects from " "$scratch/app.log" || fail "the program named no asset folder"
  grep -qxF "Sound effects from $root/usr/share/tavrello/assets/sounds" "$scratch/app.log" \
    || fail "the program did not take its assets from the unpacked root"
  colours=$(convert "$scratch/first-screen.png" -format '%k' info:)
  echo "first screen: $colours colours"
  [ "$colours" -gt 100 ] || fail "the first screen looks empty ($colours colours)"
  [ -z "$screenshot" ] || cp "$scratch/first-screen.png" "$screenshot"
  ;;


*)
  fail "unknown check $check"
  ;;
esac
