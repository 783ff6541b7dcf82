#!/bin/sh
# Runs a command with a private PulseAudio server whose only output is a null sink, so that speech
# and sound tests have a device to play to on machines without sound hardware.
#
#   tests/support/audio_env.sh <command> [args...]
#
# The server gets its own runtime folder; the command's exit status is returned. When PulseAudio
# cannot be started the command still runs (audio tests then skip themselves).
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

# A server the caller already provides (tests/support/test_env.sh starts one for a whole run) is used
# as it is: a second one on the same session bus could not take PulseAudio's bus name and would fail.
if [ -n "${PULSE_SERVER:-}" ] && command -v pactl >/dev/null 2>&1 && pactl info >/dev/null 2>&1; then
  exec "$@"
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/tavrello-audio.XXXXXX") || exit 1
mkdir -p "$runtime/pulse" "$runtime/home"
chmod 700 "$runtime" "$runtime/pulse"
pulse_pid=""

cleanup() {
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null
    wait "$pulse_pid" 2>/dev/null
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if command -v pulseaudio >/dev/null 2>&1; then
  # The server's own state (cookie, config) stays in the throwaway folder; clients connect
  # anonymously over the socket, so they need no cookie.
  env HOME="$runtime/home" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime/home/.config" \
    PULSE_RUNTIME_PATH="$runtime/pulse" PULSE_STATE_PATH="$runtime/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit \
      --log-target=stderr --log-level=error \
      --load="module-null-sink sink_name=nullsink" \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$runtime/pulse/native" \
      >"$runtime/pulseaudio.log" 2>&1 &
  pulse_pid=$!

  # Wait (at most 10 s) until the socket answers.
  tries=0
  while [ "$tries" -lt 100 ]; do
    if ! kill -0 "$pulse_pid" 2>/dev/null; then
      echo "audio_env: PulseAudio did not start:" >&2
      cat "$runtime/pulseaudio.log" >&2
      pulse_pid=""
      break
    fi
    if [ -S "$runtime/pulse/native" ] &&
       PULSE_SERVER="unix:$runtime/pulse/native" pactl info >/dev/null 2>&1; then
      break
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  if [ -n "$pulse_pid" ]; then
    export PULSE_SERVER="unix:$runtime/pulse/native"
    export PULSE_SINK=nullsink
    # Some clients complain without a runtime folder; keep the caller's when it has one.
    if [ -z "${XDG_RUNTIME_DIR:-}" ]; then export XDG_RUNTIME_DIR="$runtime"; fi
  fi
else
  echo "audio_env: pulseaudio is not installed; running without an audio server" >&2
fi

"$@"
status=$?
exit "$status"
