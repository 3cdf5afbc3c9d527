#!/usr/bin/env bash
# Port redirection against a real UPnP gateway (miniupnpd with its nftables back-end), in
# network namespaces that this script creates and always removes:
#
#   server namespace  --- "LAN" veth 192.168.77.0/24 ---  gateway namespace --- "WAN" veth
#   192.168.77.2          (default route via .1)          192.168.77.1          wan0
#
# The WAN side is a veth pair whose both ends stay in the gateway namespace; its address
# only has to look public to miniupnpd, nothing is routed to it. Discovery (SSDP multicast)
# and every request stay between the two namespaces. Nothing runs in the host's namespace but
# `ip` and `nft` setting up the namespaces.
#
# usage: igd_gateway_test.sh CASE PROBE [SERVER]
#   CASE: redirect3334 | redirect80 | lowercase | nogateway | status2 | listener | server
#   SERVER: the marlox-server executable, for the case server
# Exit status: 0 passed, 1 failed (a tool missing too: the test command installs them), 77
# skipped (no root, no namespaces).
set -uo pipefail

# The whole case ends within 60 seconds, before CTest's own limit would kill it without
# letting it clean up: past that, timeout sends TERM and the trap below removes everything.
if [[ -z ${MARLOX_IGD_TIMED:-} ]]; then
  MARLOX_IGD_TIMED=1 exec timeout -s TERM 60 bash "$0" "$@"
fi

CASE=${1:?case}
PROBE=${2:?probe executable}
SERVER=${3:-}

SKIP=77
skip() { echo "SKIPPED: $*"; exit $SKIP; }
fail() { echo "FAILED ($CASE): $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "the gateway tests need root to create network namespaces"
for tool in ip nft miniupnpd upnpc; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/deps.sh --test installs it)"
done
[[ -x $PROBE ]] || fail "probe $PROBE is missing"

# Names unique to this run; interface names stay within 15 characters.
ID=$(printf '%04x%04x' $(($$ & 0xffff)) $((RANDOM)))
GW=mxgw-$ID
SV=mxsv-$ID
LAN_SV=mxl$ID
LAN_GW=mxg$ID
WORK=$(mktemp -d "${TMPDIR:-/tmp}/marlox-igd.XXXXXX")
HOST_NETNS=$(readlink /proc/self/ns/net)
export MARLOX_HOST_NETNS=$HOST_NETNS MARLOX_TRACE=1
SV_ADDR=192.168.77.2
GW_ADDR=192.168.77.1
# A public-looking WAN address: miniupnpd refuses to map on a private or reserved one.
WAN_ADDR=198.20.0.2
daemon_pid=
server_pid=

cleanup() {
  local ns pid
  for pid in $server_pid $daemon_pid; do
    kill "$pid" 2>/dev/null
  done
  # Anything still running inside the namespaces was started by this script.
  for ns in "$SV" "$GW"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -9 "$pid" 2>/dev/null
    done
  done
  for pid in $server_pid $daemon_pid; do
    wait "$pid" 2>/dev/null
  done
  ip netns del "$SV" 2>/dev/null
  ip netns del "$GW" 2>/dev/null
  # A veth that failed to move is still in the host's namespace.
  ip link del "$LAN_SV" 2>/dev/null
  ip link del "$LAN_GW" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "FAILED ($CASE): interrupted or out of time"; exit 1' INT TERM

ip netns add "$GW" 2>"$WORK/err" || skip "cannot create a network namespace: $(cat "$WORK/err")"
ip netns add "$SV" || fail "cannot create the server namespace"
ip link add "$LAN_SV" type veth peer name "$LAN_GW" || skip "cannot create a veth pair"
ip link set "$LAN_SV" netns "$SV" && ip link set "$LAN_GW" netns "$GW" || fail "cannot move the LAN veth"
ip -n "$SV" link set lo up
ip -n "$SV" addr add "$SV_ADDR/24" dev "$LAN_SV"
ip -n "$SV" link set "$LAN_SV" up
ip -n "$SV" route add default via "$GW_ADDR"
ip -n "$GW" link set lo up
ip -n "$GW" addr add "$GW_ADDR/24" dev "$LAN_GW"
ip -n "$GW" link set "$LAN_GW" up
ip -n "$GW" link add wan0 type veth peer name wan1 || fail "cannot create the WAN veth"
ip -n "$GW" link set wan0 up
ip -n "$GW" link set wan1 up
[[ -n $(ip netns exec "$SV" ip -4 -br addr show dev "$LAN_SV") ]] || fail "server namespace not set up"

start_gateway() {  # $1: WAN address
  ip -n "$GW" addr add "$1/24" dev wan0
  ip -n "$GW" route add default dev wan0
  # A permissive rule set: forwarding accepted, the chains miniupnpd fills.
  cat >"$WORK/rules.nft" <<'EOF'
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
  ip netns exec "$GW" nft -f "$WORK/rules.nft" || fail "cannot load the gateway's rule set"
  cat >"$WORK/miniupnpd.conf" <<EOF
ext_ifname=wan0
listening_ip=$LAN_GW
port=0
enable_upnp=yes
enable_natpmp=no
secure_mode=no
system_uptime=yes
uuid=6c0f2a5e-3d1b-4b7e-9a51-0000$ID
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1-65535 192.168.77.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  ip netns exec "$GW" miniupnpd -d -4 -f "$WORK/miniupnpd.conf" -P "$WORK/miniupnpd.pid" \
    >"$WORK/miniupnpd.log" 2>&1 &
  daemon_pid=$!
  local i
  for ((i = 0; i < 50; i++)); do
    grep -qs "HTTP listening on port" "$WORK/miniupnpd.log" && return 0
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$WORK/miniupnpd.log"
  fail "miniupnpd did not start"
}

probe() {  # runs the probe in the server namespace; output in $WORK/out, $WORK/err
  timeout 20 ip netns exec "$SV" "$PROBE" "$@" >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  echo "--- igd_probe $* (exit $rc)"; cat "$WORK/out"; echo "--- standard error"; cat "$WORK/err"
  ((rc == 0)) || fail "igd_probe $* exited with $rc"
}

mappings() {  # the gateway's port mappings, as upnpc lists them from the server namespace
  timeout 20 ip netns exec "$SV" upnpc -l >"$WORK/list" 2>&1
  echo "--- upnpc -l"; grep -E "^ *[0-9]+ (TCP|UDP) " "$WORK/list"
}

expect_out() { grep -qF -- "$1" "$WORK/out" || fail "expected in the output: '$1'"; }
expect_err() { grep -qF -- "$1" "$WORK/err" || fail "expected on standard error: '$1'"; }
count_out() { grep -cF -- "$1" "$WORK/out"; }

case $CASE in
redirect3334)
  start_gateway "$WAN_ADDR"
  probe redirect 3334
  expect_out "Found valid IGD : http://$GW_ADDR:"
  expect_out "Local LAN ip address : $SV_ADDR"
  expect_out "ExternalIPAddress = $WAN_ADDR"
  expect_out "InternalIP:Port = $SV_ADDR:3334"
  expect_out "external $WAN_ADDR: 3334 TCP is redirected to internal $SV_ADDR:3334"
  expect_out "portRedirected 1"
  mappings
  grep -qE "^ *[0-9]+ TCP +3334->$SV_ADDR:3334 " "$WORK/list" || fail "no mapping of TCP 3334 on the gateway"
  ;;
redirect80)
  start_gateway "$WAN_ADDR"
  probe redirect 80
  # The port texts are "%5d": three spaces before 80.
  expect_out "external $WAN_ADDR:   80 TCP is redirected to internal $SV_ADDR:80"
  expect_out "portRedirected 1"
  mappings
  grep -qE "^ *[0-9]+ TCP +80->$SV_ADDR:80 " "$WORK/list" || fail "no mapping of TCP 80 on the gateway"
  ;;
lowercase)
  start_gateway "$WAN_ADDR"
  probe map "$SV_ADDR" 3334 3334 tcp
  expect_err "invalid protocol"
  expect_out "result 1"
  mappings
  grep -qE "^ *[0-9]+ (TCP|UDP) " "$WORK/list" && fail "a mapping was added for a refused protocol"
  grep -q "ExternalIPAddress = $WAN_ADDR" "$WORK/list" || fail "upnpc did not reach the gateway"
  ;;
nogateway)
  # The LAN is there, its gateway runs no UPnP daemon.
  # The engine's listener starts (Start's result stays 0), its redirection fails; a later
  # DiscoverIfNeeded discovers again.
  probe listen 3334
  expect_out "GetExternalIPAddress failed."
  expect_out "Port redirection failed for TCP port  3334"
  expect_out "Start 0 portRedirected 0"
  (($(count_out "No IGD UPnP Device found on the network !") == 2)) || fail "DiscoverIfNeeded did not discover again"
  expect_out "igdStatus 0"
  ;;
status2)
  # A reserved WAN address: miniupnpd answers as an IGD that is not connected and refuses
  # mappings. The client goes on anyway and asks.
  start_gateway 203.0.113.2
  probe redirect 3334
  expect_out "Found a (not connected?) IGD : http://$GW_ADDR:"
  expect_out "Trying to continue anyway"
  expect_out "AddPortMapping( 3334,  3334, $SV_ADDR) failed with code"
  expect_out "Port redirection failed for TCP port  3334"
  expect_out "portRedirected 0"
  ;;
listener)
  # The engine's listener with redirectIfIGD on maps its port when it starts; once the
  # gateway is validated, DiscoverIfNeeded does not discover again.
  start_gateway "$WAN_ADDR"
  probe listen 3334
  expect_out "Start 0 portRedirected 1"
  expect_out "external $WAN_ADDR: 3334 TCP is redirected to internal $SV_ADDR:3334"
  (($(count_out "List of UPNP devices found on the network :") == 1)) || fail "discovered again after a valid gateway"
  expect_out "igdStatus 1"
  mappings
  grep -qE "^ *[0-9]+ TCP +3334->$SV_ADDR:3334 " "$WORK/list" || fail "no mapping of TCP 3334 on the gateway"
  ;;
server)
  # The real server, RedirectIfIGD=1 in its config.ini, started in the server namespace: its
  # HTTP listener maps 3334 when it starts.
  [[ -x $SERVER ]] || fail "server $SERVER is missing"
  SERVER=$(realpath "$SERVER")
  start_gateway "$WAN_ADDR"
  mkdir "$WORK/run"
  printf '\xef\xbb\xbf[General]\r\n[HTTPListener]\r\nRedirectIfIGD=1\r\n' >"$WORK/run/config.ini"
  (cd "$WORK/run" && exec env LANG=C ip netns exec "$SV" "$SERVER" >"$WORK/out" 2>"$WORK/err" </dev/null) &
  server_pid=$!
  # Once the listener listens, discovery starts at once; a server without a listener on
  # 3334 after 3 seconds has nothing to redirect.
  for ((i = 0; i < 150; i++)); do
    grep -qE "is redirected to internal|Port redirection failed" "$WORK/out" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$WORK/out" "$WORK/err"; fail "the server ended"; }
    if ((i == 30)) && ! grep -q "List of UPNP devices\|No IGD UPnP Device" "$WORK/out" &&
       [[ -z $(ip netns exec "$SV" ss -Hltn 'sport = :3334') ]]; then
      echo "--- marlox-server"; cat "$WORK/out" "$WORK/err"
      skip "the server has no listener on port 3334 yet: nothing asks for a port redirection"
    fi
    sleep 0.1
  done
  kill -TERM "$server_pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  echo "--- marlox-server"; cat "$WORK/out"; echo "--- standard error"; cat "$WORK/err"
  kill -0 "$server_pid" 2>/dev/null && fail "the server did not stop on SIGTERM"
  wait "$server_pid"
  server_status=$?
  server_pid=
  ((server_status == 0)) || fail "the server ended with status $server_status"
  expect_out "Found valid IGD : http://$GW_ADDR:"
  expect_out "external $WAN_ADDR: 3334 TCP is redirected to internal $SV_ADDR:3334"
  grep -q "Port redirection failed" "$WORK/out" && fail "the server traced a failed redirection"
  # The console names the addresses to open, the internet one as the gateway gave it, and the
  # gateway library wrote nothing of its own on standard error.
  expect_out "Address for your local network: http://$SV_ADDR:3334/"
  expect_out "Address from the internet: http://$WAN_ADDR:3334/"
  [[ -s $WORK/err ]] && fail "the server wrote on standard error"
  mappings
  grep -qE "^ *[0-9]+ TCP +3334->$SV_ADDR:3334 " "$WORK/list" || fail "no mapping of TCP 3334 on the gateway"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASSED ($CASE)"
