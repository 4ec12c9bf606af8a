#!/usr/bin/env bash
# A relay of three nodes behind one address, on this machine's loopback, from the files in
# deploy/cluster: three NATS servers (one JetStream cluster), three vexa-relayd nodes and HAProxy
# in front of them. Peers connect to HAProxy's port as to one relay. Ctrl-C stops everything and
# removes the scratch folder.
#
#   scripts/cluster-demo.sh [--build DIR] [--port N] [--check] [--nats-only] [--keep]
#
#   --build DIR   the build with src/host/vexa-relayd (default: build)
#   --port N      HAProxy's port, the relay's one address (default 8370)
#   --check       stop once everything is up and healthy (exit status 0), instead of waiting
#   --nats-only   only the three NATS servers, with a bucket of three replicas when the build has
#                 bench/vexa-nats-bench
#   --keep        keep the scratch folder (logs, configuration) when stopping
# Every other port is a free one the kernel picks.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
front_port=8370
check=0
nats_only=0
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --port) front_port=$2; shift 2 ;;
    --check) check=1; shift ;;
    --nats-only) nats_only=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "cluster-demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

say() { echo "cluster-demo: $*" >&2; }
fail() { say "$*"; exit 1; }

deploy="$here/deploy/cluster"
relayd="$build/src/host/vexa-relayd"
nats_bench="$build/bench/vexa-nats-bench"
command -v nats-server >/dev/null || fail "no nats-server (scripts/bootstrap.sh installs it)"
command -v curl >/dev/null || fail "no curl (scripts/bootstrap.sh installs it)"
if [[ $nats_only -eq 0 ]]; then
  command -v haproxy >/dev/null || fail "no haproxy (scripts/bootstrap.sh installs it)"
  command -v socat >/dev/null || fail "no socat (scripts/bootstrap.sh installs it)"
  [[ -x "$relayd" ]] || fail "no $relayd: make build first (or --build DIR)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-cluster.XXXXXX")
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ $keep -eq 1 ]]; then say "logs and configuration kept in $work"; else rm -rf "$work"; fi
}
trap stop EXIT
trap 'exit 130' INT TERM

# Free loopback ports, all different (the kernel's pick, released again at once).
ports=($(python3 - <<'EOF'
import socket
held = []
for _ in range(16):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
))
next_port=0

# Waits up to $2 seconds for the command $3... to succeed; $1 names what is awaited.
await() {
  local what=$1 seconds=$2; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [[ $SECONDS -lt $deadline ]] || fail "$what not ready within ${seconds} s (logs: $work, --keep keeps them)"
    sleep 0.2
  done
}
healthy() { [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$1/healthz")" == 200 ]]; }
alive() { kill -0 "$1" 2>/dev/null || fail "$2 exited: $(tail -n 5 "$3")"; }
node_healthy() {
  alive "${pids[$((2 + $1))]}" "node-$1" "$work/node-$1/log"
  healthy "${node_admin[$1]}"
}

# Three NATS servers, one JetStream cluster.
declare -a nats_client nats_route nats_monitor
for i in 1 2 3; do
  nats_client[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
  nats_route[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
  nats_monitor[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
done
for i in 1 2 3; do
  mkdir -p "$work/nats-$i"
  VEXA_NATS_NAME=nats-$i VEXA_NATS_LISTEN=127.0.0.1:${nats_client[$i]} \
    VEXA_NATS_MONITOR=127.0.0.1:${nats_monitor[$i]} VEXA_NATS_CLUSTER_LISTEN=127.0.0.1:${nats_route[$i]} \
    VEXA_NATS_ROUTE_1=nats-route://127.0.0.1:${nats_route[1]} VEXA_NATS_ROUTE_2=nats-route://127.0.0.1:${nats_route[2]} \
    VEXA_NATS_ROUTE_3=nats-route://127.0.0.1:${nats_route[3]} VEXA_NATS_STORE="$work/nats-$i/store" \
    nats-server -c "$deploy/nats-server.conf" >"$work/nats-$i/log" 2>&1 &
  pids+=($!)
done
# /healthz answers 200 once JetStream is ready on the server, which in a cluster needs a leader.
for i in 1 2 3; do
  await "NATS server nats-$i" 30 healthy "${nats_monitor[$i]}"
done
nats_urls="nats://127.0.0.1:${nats_client[1]},nats://127.0.0.1:${nats_client[2]},nats://127.0.0.1:${nats_client[3]}"
say "NATS: three JetStream servers at $nats_urls"
if [[ -x "$nats_bench" ]]; then
  "$nats_bench" --kv-check --replicas 3 --url "$nats_urls" >"$work/kv-check.log" 2>&1 ||
    fail "NATS: no bucket of three replicas: $(cat "$work/kv-check.log")"
  say "NATS: $(tail -n 1 "$work/kv-check.log")"
fi
if [[ $nats_only -eq 1 ]]; then
  if [[ $check -eq 1 ]]; then exit 0; fi
  say "Ctrl-C stops it"
  while :; do sleep 3600; done
fi

# Three relay nodes, each with its own port, profile and admin endpoint; their node links listen
# where the defaults put them (an ephemeral port, advertised with the NATS connection's address).
echo 'demo password' >"$work/password"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/cluster-secret"
chmod 0600 "$work/password" "$work/cluster-secret"
declare -a node_port node_admin
for i in 1 2 3; do
  node_port[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
  node_admin[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
done
for i in 1 2 3; do
  mkdir -p "$work/node-$i"
  (cd "$work/node-$i" && exec "$relayd" --port "${node_port[$i]}" --listen 127.0.0.1 \
    --profile "$work/node-$i/vexa-relayd.INI" --password-file "$work/password" \
    --admin-listen "127.0.0.1:${node_admin[$i]}" --accept-pacing per-source --max-pending-per-source 128 \
    --cluster "$nats_urls" --node-name "node-$i" --cluster-secret-file "$work/cluster-secret" \
    >"$work/node-$i/out" 2>"$work/node-$i/log") &
  pids+=($!)
done
for i in 1 2 3; do
  await "relay node node-$i" 30 node_healthy "$i"
done
say "nodes: node-1..3 on ports ${node_port[1]}, ${node_port[2]}, ${node_port[3]} (admin ${node_admin[1]}, ${node_admin[2]}, ${node_admin[3]})"

# HAProxy in front, round robin as in the benchmark, its health checks on each node's /healthz.
mkdir -p "$work/haproxy"
VEXA_FRONTEND=127.0.0.1:$front_port VEXA_BALANCE=roundrobin VEXA_HAPROXY_LOG=stdout \
  VEXA_HAPROXY_STATS="$work/haproxy/stats.sock" \
  VEXA_NODE_1=127.0.0.1:${node_port[1]} VEXA_NODE_2=127.0.0.1:${node_port[2]} VEXA_NODE_3=127.0.0.1:${node_port[3]} \
  VEXA_CHECK_PORT_1=${node_admin[1]} VEXA_CHECK_PORT_2=${node_admin[2]} VEXA_CHECK_PORT_3=${node_admin[3]} \
  haproxy -db -f "$deploy/haproxy.cfg" >"$work/haproxy/log" 2>&1 &
pids+=($!)
haproxy_pid=$!
servers_up() {
  alive "$haproxy_pid" haproxy "$work/haproxy/log"
  [[ $(echo "show stat" | socat - "UNIX-CONNECT:$work/haproxy/stats.sock" 2>/dev/null |
    awk -F, '$1 == "vexa-relay-nodes" && $2 ~ /^node-/ && $18 == "UP"' | wc -l) -eq 3 ]]
}
await "HAProxy with three nodes up" 30 servers_up
say "a relay of three nodes at 127.0.0.1:$front_port (password: demo password); for example:"
say "  $build/tools/vexa-peer --help"
say "status of a node: curl -s 127.0.0.1:${node_admin[1]}/status"
if [[ $check -eq 1 ]]; then exit 0; fi
say "Ctrl-C stops it"
while :; do
  for i in 1 2 3; do alive "${pids[$((2 + i))]}" "node-$i" "$work/node-$i/log"; done
  sleep 1
done
