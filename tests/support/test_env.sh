#!/usr/bin/env bash
# Runs a command the way the tests expect their machine: a throwaway HOME and runtime folder,
# an offscreen Qt platform, a private session bus with an unlocked throwaway keyring (the auth
# token lives there), and a private null-sink audio server.
#
#   tests/support/test_env.sh <command> [args...]
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${TAVRELLO_TEST_ENV_INNER:-}" != "1" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrello-test.XXXXXX") || exit 1
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/run"
  chmod 700 "$scratch/run"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
  export TAVRELLO_TEST_ENV_INNER=1
  if command -v dbus-run-session >/dev/null 2>&1; then
    dbus-run-session -- "$0" "$@"
  else
    echo "test_env: dbus-run-session is missing; keychain tests will skip" >&2
    "$0" "$@"
  fi
  exit $?
fi

# Inside the session bus: an unlocked keyring with an empty password.
if command -v gnome-keyring-daemon >/dev/null 2>&1 && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # A fresh keyring is created with this (throwaway) password and left unlocked.
  eval "$(printf 'tavrello-tests' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
  export TAVRELLO_TEST_KEYRING=1
fi

exec "$here/audio_env.sh" "$@"
