#!/usr/bin/env bash
# A call between two hosts behind their own home routers (NAT), over the simulated internet of
# netsim.sh, with tavrello-server and coturn on the public side. Both ends are call_driver with
# the production ICE settings (no loopback candidates, STUN from STUN_URL).
#
#   nat-call.sh <case> <tavrello-server> <call_driver>
#
#   srflx    the NATs can reach each other: the call connects through server-reflexive
#            candidates and words flow both ways
#   relay    direct UDP between the NATs dropped, TURN configured: it connects through the relay
#   blocked  direct UDP dropped, no TURN: the link never comes up and both conversations end
#            through their connection-loss path, in bounded time
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=netsim.sh
. "$here/netsim.sh"

if [ "$#" -ne 3 ]; then
  echo "usage: nat-call.sh srflx|relay|blocked <tavrello-server> <call_driver>" >&2
  exit 2
fi
netsim_enter "$0" "$@"

case_name=$1
server_bin=$2
driver_bin=$3
case "$case_name" in srflx|relay|blocked) ;; *) echo "unknown case $case_name" >&2; exit 2 ;; esac
for tool in turnserver iptables ip curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/tavrello-nat.XXXXXX)"
pids=()
cleanup() {
  local status=$?
  # Whatever happens to the output (a closed pipe), the clean-up runs to its end.
  set +e
  trap '' PIPE
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  netsim_down
  if [ "$status" -ne 0 ]; then
    echo "---- logs of the failed run ($case_name) ----"
    for f in "$work"/*.out "$work"/*.log; do
      [ -f "$f" ] || continue
      echo "== $(basename "$f")"
      # The TURN secret never appears in these logs; the config file that holds it is not shown.
      tail -n 80 "$f"
    done
  fi
  if [ -n "${TAVRELLO_NAT_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

# Polls `test` every 0.1 s for at most `limit` seconds.
wait_for() {
  local limit=$1
  shift
  local rounds=$((limit * 10)) i
  for ((i = 0; i < rounds; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

netsim_up

# ---- the public side: STUN/TURN and the backend, sharing one secret for TURN credentials ----
umask 077
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$work/turn-secret"
turn_url="turn:$NETSIM_PUBLIC:3478?transport=udp"
cat > "$work/turnserver.conf" <<EOF
listening-ip=$NETSIM_PUBLIC
relay-ip=$NETSIM_PUBLIC
listening-port=3478
min-port=49152
max-port=49999
realm=tavrello.test
use-auth-secret
static-auth-secret=$(cat "$work/turn-secret")
fingerprint
no-tls
no-dtls
no-tcp-relay
no-cli
no-multicast-peers
no-software-attribute
userdb=$work/turndb
pidfile=$work/turnserver.pid
log-file=stdout
simple-log
EOF
# Started with `ip netns exec` itself (it execs the program), so $! is the program's own id.
ip netns exec pub turnserver -c "$work/turnserver.conf" > "$work/turnserver.log" 2>&1 &
pids+=($!)

ip netns exec pub "$server_bin" --listen "$NETSIM_PUBLIC:8080" --data-dir "$work/data" --mail log \
  --turn-secret-file "$work/turn-secret" --turn-url "$turn_url" > "$work/server.log" 2>&1 &
pids+=($!)

api="http://$NETSIM_PUBLIC:8080/api"
server_ready() { netsim_in pub curl -s -o /dev/null --max-time 1 "$api/turn/credentials"; }
turn_ready() { grep -q "Total General servers" "$work/turnserver.log" 2>/dev/null || grep -qi "listener opened on.*$NETSIM_PUBLIC:3478" "$work/turnserver.log"; }
wait_for 10 server_ready || fail "tavrello-server did not start"
wait_for 10 turn_ready || fail "coturn did not start"

# register -> e-mailed (logged) code -> validate; prints "<token> <userId>".
account() {
  local name=$1 code reply token id
  netsim_in pub curl -s --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"username\":\"$name\",\"email\":\"$name@example.org\"}" "$api/users/register" > /dev/null
  code_seen() { grep -q "mail: to=$name code=" "$work/server.log"; }
  wait_for 5 code_seen || fail "no validation code for $name"
  code="$(grep -o "mail: to=$name code=[0-9]*" "$work/server.log" | tail -n 1 | sed 's/.*code=//')"
  reply="$(netsim_in pub curl -s --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"username\":\"$name\",\"code\":\"$code\"}" "$api/users/validate")"
  token="$(printf '%s' "$reply" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')"
  id="$(printf '%s' "$reply" | sed -n 's/.*"userId":\([0-9]*\).*/\1/p')"
  [ -n "$token" ] && [ -n "$id" ] || fail "could not validate $name"
  echo "$token $id"
}
read -r alice_token alice_id < <(account alice)
read -r bob_token bob_id < <(account bob)

# ---- the two ends ----
if [ "$case_name" != srflx ]; then netsim_block_direct_udp; fi
options=(--host="$NETSIM_PUBLIC" --stun="stun:$NETSIM_PUBLIC:3478" --chat)
if [ "$case_name" = relay ]; then options+=(--turn="$turn_url"); fi

ip netns exec hostB "$driver_bin" "${options[@]}" 8080 bob "$bob_token" "$bob_id" answer alice \
  > "$work/bob.out" 2> "$work/bob.log" &
pids+=($!)
bob_pid=$!
bob_registered() { grep -q "^REGISTERED$" "$work/bob.out"; }
bob_settled() { bob_registered || ! kill -0 "$bob_pid" 2>/dev/null; }
wait_for 15 bob_settled
bob_registered || fail "bob did not register"

ip netns exec hostA "$driver_bin" "${options[@]}" 8080 alice "$alice_token" "$alice_id" call bob \
  > "$work/alice.out" 2> "$work/alice.log" &
pids+=($!)
alice_pid=$!

# Both drivers bound every wait of their own; this only catches a driver that hangs regardless.
both_done() { ! kill -0 "$alice_pid" 2>/dev/null && ! kill -0 "$bob_pid" 2>/dev/null; }
wait_for 150 both_done || fail "a driver did not finish within 150 s"
wait "$alice_pid" || fail "alice's driver failed"
wait "$bob_pid" || fail "bob's driver failed"

# ---- what each side saw ----
has() { grep -qx -- "$2" "$work/$1.out"; }
pair() { grep -m1 '^PAIR ' "$work/$1.out" || true; }

for side in alice bob; do
  has "$side" DONE || fail "$side did not finish"
done
case "$case_name" in
  srflx|relay)
    has alice "WORD hello-from-bob" || fail "alice got no word"
    has bob "WORD hello-from-alice" || fail "bob got no word"
    for side in alice bob; do
      p="$(pair "$side")"
      [ -n "$p" ] || fail "$side reported no candidate pair"
      echo "$side: $p"
      read -r _ local_type remote_type _ <<< "$p"
      if [ "$case_name" = srflx ]; then
        # Host addresses sit behind different NATs: any working pair crosses them through a
        # mapping learnt from STUN (srflx), or its peer-reflexive twin when a NAT re-maps.
        [ "$local_type" != relay ] && [ "$remote_type" != relay ] || fail "$side went through the relay: $p"
        [ "$local_type" = srflx ] || [ "$remote_type" = srflx ] || fail "$side's pair has no srflx side: $p"
      else
        [ "$local_type" = relay ] || [ "$remote_type" = relay ] || fail "$side's pair has no relay side: $p"
      fi
    done
    grep -q "TURN credentials unavailable" "$work/alice.log" && fail "alice had no TURN credentials"
    ;;
  blocked)
    for side in alice bob; do
      has "$side" CONNECTION_LOST || fail "$side did not end through the connection-loss path"
      has "$side" CONVERSATION_ENDED || fail "$side's conversation did not end"
      has "$side" "SOUND finished.wav" || fail "$side did not play the end tone"
      has "$side" "STATE idle" || fail "$side is not back to idle"
      grep -q "^WORD " "$work/$side.out" && fail "$side received words over a link that cannot exist"
      grep -q "ICE Connection lost, initiating hangup" "$work/$side.log" || fail "$side logged no ICE loss"
    done
    ;;
esac

# The TURN secret and the credentials derived from it stay out of every log.
secret="$(cat "$work/turn-secret")"
for f in "$work"/*.out "$work"/alice.log "$work"/bob.log "$work"/server.log; do
  grep -qF -- "$secret" "$f" && fail "the TURN secret appears in $(basename "$f")"
done
# A credential is a Base64 HMAC-SHA1: 27 characters and one '='.
for f in "$work"/*.out "$work"/alice.log "$work"/bob.log "$work"/server.log; do
  grep -qE -- '[A-Za-z0-9+/]{27}=' "$f" && fail "something like a TURN credential appears in $(basename "$f")"
done
echo "PASS ($case_name)"
