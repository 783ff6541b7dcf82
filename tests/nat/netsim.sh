# A simulated internet of network namespaces, sourced by the NAT tests (bash).
#
#   hostA 192.0.2.10 ── routerA (NAT) 203.0.113.11 ──┐
#                                                    ├── pub: bridge 203.0.113.1 (server, STUN/TURN)
#   hostB 198.51.100.10 ── routerB (NAT) 203.0.113.22 ┘
#
# Only documentation ranges are used; NETSIM_UPSTREAM below answers nothing. The caller runs inside its own network and mount namespace
# (netsim_enter), so the namespaces below are invisible to the machine, none of them has a path
# out of it, and they all vanish with the caller even if it is killed.

NETSIM_PUBLIC=203.0.113.1
NETSIM_WAN_A=203.0.113.11
NETSIM_WAN_B=203.0.113.22
NETSIM_NAMESPACES="hostA routerA hostB routerB pub"
# The "rest of the internet": an address on the public segment that nobody holds. Default routes
# of the public side point at it, so traffic to unroutable addresses vanishes as it does out
# there, instead of failing at once with "network unreachable" (which makes coturn drop relays).
NETSIM_UPSTREAM=203.0.113.254

# Re-runs the calling script in a fresh network + mount namespace (as root, or as a mapped root
# in a user namespace like the loopback-only peer tests).
netsim_enter() {
  if [ "${TAVRELLO_NETSIM:-}" = inside ]; then return 0; fi
  export TAVRELLO_NETSIM=inside
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net --mount --propagation private -- "$@"
  fi
  exec unshare --map-root-user --net --mount --propagation private -- "$@"
}

netsim_in() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# One router: its WAN end on the public bridge, its LAN end facing its host, masquerade outward.
netsim_router() {
  local router=$1 host=$2 wan=$3 lan_net=$4 bridge_port=$5
  ip -n "$router" link add wan0 type veth peer name "$bridge_port" netns pub
  ip -n pub link set "$bridge_port" master br0 up
  ip -n "$router" addr add "$wan/24" dev wan0
  ip -n "$router" link set wan0 up
  ip -n "$router" route add default via "$NETSIM_UPSTREAM"
  ip -n "$host" link add eth0 type veth peer name lan0 netns "$router"
  ip -n "$router" addr add "$lan_net.1/24" dev lan0
  ip -n "$router" link set lan0 up
  ip -n "$host" addr add "$lan_net.10/24" dev eth0
  ip -n "$host" link set eth0 up
  ip -n "$host" route add default via "$lan_net.1"
  netsim_in "$router" sysctl -qw net.ipv4.ip_forward=1
  netsim_in "$router" iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE
  # Like a home router, nothing from outside reaches the router itself. Dropping here also keeps
  # an early probe from the other peer from claiming the port the NAT wants to keep for its host.
  netsim_in "$router" iptables -A INPUT -i wan0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
  netsim_in "$router" iptables -A INPUT -i wan0 -j DROP
}

netsim_up() {
  mkdir -p /run/netns
  mount -t tmpfs netsim /run/netns
  local ns
  for ns in $NETSIM_NAMESPACES; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n pub link add br0 type bridge
  ip -n pub addr add "$NETSIM_PUBLIC/24" dev br0
  ip -n pub link set br0 up
  ip -n pub route add default via "$NETSIM_UPSTREAM"
  netsim_router routerA hostA "$NETSIM_WAN_A" 192.0.2 wanA
  netsim_router routerB hostB "$NETSIM_WAN_B" 198.51.100 wanB
}

# Drops every UDP datagram between the two routers' public addresses, in both directions: the
# NATs can reach the server but never each other directly.
netsim_block_direct_udp() {
  netsim_in routerA iptables -A FORWARD -p udp -d "$NETSIM_WAN_B" -j DROP
  netsim_in routerA iptables -A FORWARD -p udp -s "$NETSIM_WAN_B" -j DROP
  netsim_in routerB iptables -A FORWARD -p udp -d "$NETSIM_WAN_A" -j DROP
  netsim_in routerB iptables -A FORWARD -p udp -s "$NETSIM_WAN_A" -j DROP
}

# Ends whatever still runs inside the namespaces (only processes this test started live there),
# then removes them.
netsim_down() {
  local ns pid round
  for round in 1 2 3 4 5 6 7 8 9 10; do
    local left=""
    for ns in $NETSIM_NAMESPACES; do left="$left $(ip netns pids "$ns" 2>/dev/null)"; done
    [ -z "${left// /}" ] && break
    for pid in $left; do
      if [ "$round" -lt 10 ]; then kill "$pid" 2>/dev/null || true; else kill -9 "$pid" 2>/dev/null || true; fi
    done
    sleep 0.2
  done
  for ns in $NETSIM_NAMESPACES; do
    ip netns del "$ns" 2>/dev/null || true
  done
  umount /run/netns 2>/dev/null || true
}
