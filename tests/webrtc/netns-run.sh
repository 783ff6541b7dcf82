#!/bin/sh
# Runs a command inside a fresh network namespace whose only interface is loopback, so that
# nothing a peer-connection test sends can leave this machine (not even to its own LAN address).
set -eu
if [ "${TAVRELLO_NETNS:-}" = "inside" ]; then
  ip link set lo up
  exec "$@"
fi
export TAVRELLO_NETNS=inside
if [ "$(id -u)" = 0 ]; then
  exec unshare --net -- "$0" "$@"
fi
exec unshare --map-root-user --net -- "$0" "$@"
