#!/usr/bin/env bash
# The link-through between two NATs of their own, in network namespaces:
#
#  cli 192.0.2.2 - natc 192.0.2.1|203.0.113.2 - wan 203.0.113.1 + .5 - natd 203.0.113.6|198.51.100.1 - dev 198.51.100.2
#                                               signalling 203.0.113.100, relay 203.0.113.101 (on wan's lo)
#
# Scenarios: routed without NAT gives a direct link; both sides behind
# MASQUERADE give a working link; symmetric NATs (--random-fully) and a
# blocked direct path fall back to the relay. Each prints the time from the
# start of the link-through to its decision.
#
# With a map probe and the device program as well, the same topologies carry
# a whole mapped port: data through the port behind two MASQUERADE NATs, and
# over the relay when the NATs are symmetric.
#
# Usage: link-scenarios.sh <link-probe> <signalling-standin> <relay-standin> <scripted-device>
#                          [<map-probe> <device-program>]
# Exits 77 (skipped) with a line saying why when namespaces or NAT rules are
# not allowed here. Nothing leaves the namespaces; only documentation
# addresses are used.
set -u
probe="$1" signalling="$2" relay="$3" device="$4"
mapProbe="${5:-}" deviceProgram="${6:-}"

skip() {
    echo "SKIPPED: $*"
    exit 77
}

if [ -z "${KORVEL_NETNS_INNER:-}" ]; then
    command -v unshare >/dev/null || skip "unshare is not installed"
    command -v ip >/dev/null || skip "ip (iproute2) is not installed"
    command -v iptables >/dev/null || skip "iptables is not installed"
    unshare -rnmp --fork true 2>/dev/null ||
        skip "this machine does not allow user, network and PID namespaces (unshare -rnmp refused)"
    # A PID namespace of its own as well: when the script ends, however it
    # ends, the kernel ends every process it started, so none can outlive the
    # run (and hold descriptors the test runner gave it).
    exec unshare -rnmp --fork env KORVEL_NETNS_INNER=1 bash "$0" "$@"
fi

# Inside our own user, network and mount namespaces: a private /run/netns.
mount -t tmpfs none /run 2>/dev/null || skip "cannot mount a private /run"
mkdir -p /run/netns
ip netns add probe-ns 2>/dev/null || skip "ip netns add refused"
ip netns exec probe-ns iptables -t nat -A POSTROUTING -o lo -j MASQUERADE --random-fully 2>/dev/null ||
    skip "NAT rules are refused (the nat/conntrack modules are not loaded)"
ip netns del probe-ns

logs="$(mktemp -d "${TMPDIR:-/tmp}/korvel-netns.XXXXXX")"
pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    pids=()
    for ns in cli natc wan natd dev; do
        ip netns del "$ns" 2>/dev/null
    done
}
trap 'stop_all; rm -rf "$logs"' EXIT

in_ns() {
    local ns="$1"
    shift
    ip netns exec "$ns" "$@"
}

link() { # link <nsA> <ifA> <addrA> <nsB> <ifB> <addrB>
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    in_ns "$1" ip addr add "$3" dev "$2"
    in_ns "$4" ip addr add "$6" dev "$5"
    in_ns "$1" ip link set "$2" up
    in_ns "$4" ip link set "$5" up
}

# nat: none | masq | symmetric
topology() {
    local nat="$1"
    for ns in cli natc wan natd dev; do
        ip netns add "$ns"
        in_ns "$ns" ip link set lo up
        in_ns "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0
    done
    link cli c0 192.0.2.2/24 natc c1 192.0.2.1/24
    link natc c2 203.0.113.2/30 wan w1 203.0.113.1/30
    link wan w2 203.0.113.5/30 natd d2 203.0.113.6/30
    link natd d1 198.51.100.1/24 dev d0 198.51.100.2/24
    in_ns cli ip route add default via 192.0.2.1
    in_ns dev ip route add default via 198.51.100.1
    in_ns natc ip route add default via 203.0.113.1
    in_ns natd ip route add default via 203.0.113.5
    for ns in natc wan natd; do
        in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
    done
    in_ns wan ip addr add 203.0.113.100/32 dev lo
    in_ns wan ip addr add 203.0.113.101/32 dev lo
    case "$nat" in
    none)
        in_ns wan ip route add 192.0.2.0/24 via 203.0.113.2
        in_ns wan ip route add 198.51.100.0/24 via 203.0.113.6
        ;;
    masq)
        in_ns natc iptables -t nat -A POSTROUTING -o c2 -j MASQUERADE
        in_ns natd iptables -t nat -A POSTROUTING -o d2 -j MASQUERADE
        ;;
    symmetric)
        in_ns natc iptables -t nat -A POSTROUTING -o c2 -j MASQUERADE --random-fully
        in_ns natd iptables -t nat -A POSTROUTING -o d2 -j MASQUERADE --random-fully
        ;;
    esac
}

start_servers() { # start_servers <device command...>
    # Not through in_ns: backgrounded functions run in a subshell, and $!
    # would name the subshell rather than the program.
    ip netns exec wan "$signalling" --bind 203.0.113.100 --port 7000 --relay 203.0.113.101:7001 >"$logs/signalling.log" 2>&1 &
    pids+=($!)
    ip netns exec wan "$relay" --bind 203.0.113.101 --port 7001 >"$logs/relay.log" 2>&1 &
    pids+=($!)
    sleep 0.3
    ip netns exec dev "$@" >"$logs/device.log" 2>&1 &
    pids+=($!)
    sleep 0.5
}

# report <PASS|FAIL line>: a failure comes with the servers' last lines.
report() {
    echo "$1"
    if [[ "$1" == FAIL* ]]; then
        for f in signalling relay device; do
            echo "--- $f"
            tail -n 15 "$logs/$f.log"
        done
        failures=$((failures + 1))
    fi
}

failures=0
# scenario <name> <nat> <relay> <block-direct> <accepted types>
scenario() {
    local name="$1" nat="$2" relayOn="$3" block="$4" accept="$5"
    topology "$nat"
    if [ "$block" = 1 ]; then
        in_ns wan iptables -A FORWARD -s 203.0.113.2 -d 203.0.113.6 -j DROP
        in_ns wan iptables -A FORWARD -s 203.0.113.6 -d 203.0.113.2 -j DROP
    fi
    start_servers "$device" --server 203.0.113.100:7000 --bind 198.51.100.2 --stun
    local out
    out="$(in_ns cli "$probe" --server 203.0.113.100:7000 --relay "$relayOn" --link-switch 0 --limit 20000)"
    local rc=$?
    local type ms
    type="$(sed -n 's/.* type=\([0-9-]*\) .*/\1/p' <<<"$out")"
    ms="$(sed -n 's/.* ms=\([0-9]*\) .*/\1/p' <<<"$out")"
    if [ $rc -eq 0 ] && [[ " $accept " == *" $type "* ]]; then
        report "PASS  $name: link type $type decided in ${ms} ms ($out)"
    else
        report "FAIL  $name: expected type in {$accept} ($out)"
    fi
    stop_all
}

# map_scenario <name> <nat> <block-direct> <remote prefix>: the device program on its own
# network serves an echo port; the client maps it and sends a mebibyte.
map_scenario() {
    local name="$1" nat="$2" block="$3" remote="$4"
    topology "$nat"
    if [ "$block" = 1 ]; then
        in_ns wan iptables -A FORWARD -s 203.0.113.2 -d 203.0.113.6 -j DROP
        in_ns wan iptables -A FORWARD -s 203.0.113.6 -d 203.0.113.2 -j DROP
    fi
    start_servers "$deviceProgram" --server 203.0.113.100:7000 --id D1 --key key --echo-port 7100 \
        --local-ip 198.51.100.2 --seconds 60
    local i
    for i in $(seq 1 50); do
        grep -q '^state 3' "$logs/device.log" && break
        sleep 0.1
    done
    local out
    out="$(in_ns cli "$mapProbe" --server 203.0.113.100:7000 --relay 1 --link-switch 0 --target-port 7100 --limit 20000)"
    local rc=$?
    if [ $rc -eq 0 ] && [[ "$out" == *" remote=$remote"* ]]; then
        report "PASS  mapped port, $name: $out"
    else
        report "FAIL  mapped port, $name: ($out)"
    fi
    stop_all
}

scenario "routed, no NAT" none 0 0 "1"
scenario "both behind MASQUERADE" masq 1 0 "1 2"
scenario "symmetric NATs (--random-fully)" symmetric 1 0 "2"
scenario "direct path blocked" masq 1 1 "2"
if [ -n "$mapProbe" ] && [ -n "$deviceProgram" ]; then
    map_scenario "both behind MASQUERADE" masq 0 ""
    map_scenario "symmetric NATs (over the relay's agent)" symmetric 0 "203.0.113.101:"
fi
[ $failures -eq 0 ]
