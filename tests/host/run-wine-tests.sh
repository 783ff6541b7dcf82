#!/usr/bin/env bash
# Builds the Win32 host with mingw-w64 and runs its tests under Wine, in a fresh Wine prefix
# under the build folder with Wine's null graphics driver (no display needed).
# Usage: tests/host/run-wine-tests.sh [build-dir]   (default: build/h8-win)
# Exits 0 with "skipped: <reason>" when the cross compiler or Wine is missing.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/h8-win}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

skip() { echo "skipped: $1"; exit 0; }
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "x86_64-w64-mingw32-g++-posix not installed (g++-mingw-w64-x86-64-posix)"
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine="$(command -v "$candidate")"; break; fi
done
[ -n "$wine" ] || skip "Wine not installed (wine64)"
wineserver=""
for candidate in wineserver /usr/lib/wine/wineserver "$(dirname "$wine")/wineserver"; do
  if command -v "$candidate" >/dev/null 2>&1; then wineserver="$(command -v "$candidate")"; break; fi
done
[ -n "$wineserver" ] || skip "wineserver not found"

timeout 300 cmake -S "$root/tests/host/win" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; echo "wine tests: configure failed"; exit 1; }
timeout 900 cmake --build "$build" -j2 || { echo "wine tests: build failed"; exit 1; }

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"

cleanup() { WINEPREFIX="$WINEPREFIX" timeout 20 "$wineserver" -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

timeout 120 "$wine" wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; echo "wine tests: wineboot failed"; exit 1; }
timeout 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$build/wineboot.log" 2>&1 \
  || { cat "$build/wineboot.log"; echo "wine tests: cannot select the null graphics driver"; exit 1; }
# The desktop picks its driver when it starts: restart it with the null driver.
timeout 20 "$wineserver" -k >/dev/null 2>&1
timeout 20 "$wineserver" -w >/dev/null 2>&1

timeout 300 ctest --test-dir "$build" --output-on-failure --timeout 120
status=$?
exit $status
