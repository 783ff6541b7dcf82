#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, reachable only through a Unix socket in DIR.
#   pg-cluster.sh start DIR   initdb + pg_ctl start (no TCP listener); prints nothing on success
#   pg-cluster.sh stop DIR    immediate stop, DIR removed
# PostgreSQL refuses to run as root: as root the programs run as `nobody`, and DIR falls back to a
# folder under /tmp when `nobody` cannot reach the one asked for. The directory actually used is
# written to DIR.where (read it back after start).
set -euo pipefail
cmd="$1"
dir="$2"
bin="${TAVRELLO_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}"
as_pg=()
if [ "$(id -u)" -eq 0 ]; then as_pg=(runuser -u nobody --); fi

case "$cmd" in
start)
  mkdir -p "$dir"
  where="$dir"
  if [ "${#as_pg[@]}" -gt 0 ]; then
    chown nobody: "$dir"
    if ! "${as_pg[@]}" test -w "$dir" -a -x "$dir" 2>/dev/null; then
      rmdir "$dir"
      where="$(mktemp -d /tmp/tavrello-pg-XXXXXX)"
      chmod 755 "$where"
      chown nobody: "$where"
    fi
  fi
  echo "$where" >"$dir.where"
  "${as_pg[@]}" "$bin/initdb" -D "$where/data" -A trust -U tavrello --no-sync -E UTF8 --locale=C >"$where/initdb.log" 2>&1 \
    || { cat "$where/initdb.log" >&2; exit 1; }
  # No TCP at all; durability is not what the tests test.
  "${as_pg[@]}" "$bin/pg_ctl" -D "$where/data" -l "$where/log" -w -t 60 \
    -o "-c listen_addresses='' -k $where -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null || { cat "$where/log" >&2; exit 1; }
  ;;
stop)
  where="$dir"
  [ -f "$dir.where" ] && where="$(cat "$dir.where")"
  if [ -d "$where/data" ]; then
    "${as_pg[@]}" "$bin/pg_ctl" -D "$where/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$where" "$dir" "$dir.where"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
