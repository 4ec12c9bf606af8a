#!/usr/bin/env bash
# A relay of three nodes behind one address, on this machine's loopback, from the files in
# deploy/cluster: three NATS servers (one JetStream cluster), three vexa-relayd nodes and HAProxy
# in front of them. Peers connect to HAProxy's port as to one relay. Ctrl-C stops everything and
# removes the scratch folder.
#
#   scripts/cluster-demo.sh [--build DIR] [--port N] [--nodes N] [--check] [--nats-only] [--keep]
#   scripts/cluster-demo.sh --as-relay [--build DIR] [--nodes N] --port N [vexa-relayd options]
#
#   --build DIR   the build with src/host/vexa-relayd (default: build)
#   --port N      HAProxy's port, the relay's one address (default 8370)
#   --nodes N     relay nodes behind HAProxy, 1..3 (default 3)
#   --check       stop once everything is up and healthy (exit status 0), instead of waiting
#   --nats-only   only the three NATS servers, with a bucket of three replicas when the build has
#                 bench/vexa-nats-bench
#   --keep        keep the scratch folder (logs, configuration) when stopping
#   --standalone  no NATS, nodes without --cluster: separate relays behind HAProxy, as without
#                 the cluster (a baseline, and a check of the HAProxy half)
#   --as-relay    stand in for one vexa-relayd (scripts/bench-cluster.sh hands it to vexa-load):
#                 --password-file is the nodes' password, --profile is ignored (each node has its
#                 own), other options go to every node, the nodes' logs go to standard error, and
#                 SIGTERM stops everything
# VEXA_NATS_BENCH names another vexa-nats-bench. Every other port is a free one the kernel picks. "listening on port N" on standard output says
# that HAProxy's port takes peers, as the daemon's line does.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
front_port=8370
check=0
nats_only=0
keep=0
nodes=3
as_relay=0
standalone=0
password_file=
node_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --port) front_port=$2; shift 2 ;;
    --nodes) nodes=$2; shift 2 ;;
    --check) check=1; shift ;;
    --nats-only) nats_only=1; shift ;;
    --keep) keep=1; shift ;;
    --as-relay) as_relay=1; shift ;;
    --standalone) standalone=1; shift ;;
    --password-file) password_file=$2; shift 2 ;;
    --profile) shift 2 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *)
      if [[ $as_relay -eq 1 ]]; then node_args+=("$1"); shift
      else echo "cluster-demo: unknown option $1 (see --help)" >&2; exit 2; fi ;;
  esac
done
[[ "$nodes" =~ ^[123]$ ]] || { echo "cluster-demo: --nodes takes 1, 2 or 3" >&2; exit 2; }

say() { echo "cluster-demo: $*" >&2; }
# A failure keeps the scratch folder with the logs.
fail() { say "$*"; keep=1; exit 1; }

deploy="$here/deploy/cluster"
relayd="$build/src/host/vexa-relayd"
nats_bench=${VEXA_NATS_BENCH:-$build/bench/vexa-nats-bench}
command -v nats-server >/dev/null || fail "no nats-server (scripts/bootstrap.sh installs it)"
command -v curl >/dev/null || fail "no curl (scripts/bootstrap.sh installs it)"
if [[ $nats_only -eq 0 ]]; then
  command -v haproxy >/dev/null || fail "no haproxy (scripts/bootstrap.sh installs it)"
  command -v socat >/dev/null || fail "no socat (scripts/bootstrap.sh installs it)"
  [[ -x "$relayd" ]] || fail "no $relayd: make build first (or --build DIR)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-cluster.XXXXXX")
pids=()
declare -a node_port=() node_admin=()
stop() {
  local pid i
  # The nodes' metrics as they were at the end, for scripts/bench-cluster.sh.
  if [[ -n "${VEXA_CLUSTER_METRICS_DIR:-}" && ${#node_admin[@]} -gt 0 ]]; then
    mkdir -p "$VEXA_CLUSTER_METRICS_DIR"
    for i in $(seq "$nodes"); do
      curl -s --max-time 2 "http://127.0.0.1:${node_admin[$i]}/metrics" >"$VEXA_CLUSTER_METRICS_DIR/node-$i" || true
    done
  fi
  for pid in "${pids[@]}"; do [[ $pid -eq 0 ]] || kill "$pid" 2>/dev/null || true; done
  # Within a second, then for certain: vexa-load gives its relay two seconds.
  local deadline=$((SECONDS + 1)) running
  while :; do
    running=0
    for pid in "${pids[@]}"; do [[ $pid -ne 0 ]] && kill -0 "$pid" 2>/dev/null && running=1; done
    [[ $running -eq 1 && $SECONDS -lt $deadline ]] || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do [[ $pid -eq 0 ]] || kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do [[ $pid -eq 0 ]] || wait "$pid" 2>/dev/null || true; done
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
    [[ $SECONDS -lt $deadline ]] || fail "$what not ready within ${seconds} s"
    sleep 0.2
  done
}
healthy() { [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$1/healthz")" == 200 ]]; }
alive() { kill -0 "$1" 2>/dev/null || fail "$2 exited: $(tail -n 5 "$3")"; }
node_healthy() {
  alive "${pids[$((2 + $1))]}" "node-$1" "$work/node-$1/log"
  healthy "${node_admin[$1]}"
}

cluster_args=()
if [[ $standalone -eq 1 ]]; then
  pids+=(0 0 0) # no NATS servers: the nodes' places in pids stay where they are
else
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
  # Waiting on a sleep in the background lets a signal's trap run at once.
  while :; do sleep 1 & wait $!; done
fi
# The nodes create their bucket when it is missing, with one replica: made first with three, one
# on each server, it survives a server down.
if [[ -x "$nats_bench" ]]; then
  "$nats_bench" --kv-create vexa-names --replicas 3 --url "$nats_urls" >"$work/kv-create.log" 2>&1 ||
    fail "NATS: cannot create the bucket vexa-names: $(cat "$work/kv-create.log")"
  say "NATS: $(tail -n 1 "$work/kv-create.log")"
fi
cluster_args=(--cluster "$nats_urls" --cluster-secret-file "$work/cluster-secret")
fi

# The relay nodes, each with its own port, profile and admin endpoint; their node links listen
# where the defaults put them (an ephemeral port, advertised with the NATS connection's address).
if [[ -n "$password_file" ]]; then
  cp "$password_file" "$work/password"
else
  echo 'demo password' >"$work/password"
fi
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/cluster-secret"
chmod 0600 "$work/password" "$work/cluster-secret"
for i in $(seq "$nodes"); do
  node_port[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
  node_admin[$i]=${ports[$next_port]}; next_port=$((next_port + 1))
done
for i in $(seq "$nodes"); do
  mkdir -p "$work/node-$i"
  (cd "$work/node-$i" && exec "$relayd" --port "${node_port[$i]}" --listen 127.0.0.1 \
    --profile "$work/node-$i/vexa-relayd.INI" --password-file "$work/password" \
    --admin-listen "127.0.0.1:${node_admin[$i]}" --accept-pacing per-source --max-pending-per-source 128 \
    --proxy-protocol-from 127.0.0.1 \
    "${cluster_args[@]}" ${cluster_args[0]:+--node-name "node-$i"} \
    "${node_args[@]}" >"$work/node-$i/out" 2>"$work/node-$i/log") &
  pids+=($!)
done
for i in $(seq "$nodes"); do
  await "relay node node-$i" 30 node_healthy "$i"
done
# Fewer nodes than HAProxy's three servers: the missing ones are the first node again.
for i in 1 2 3; do
  if [[ $i -gt $nodes ]]; then node_port[$i]=${node_port[1]}; node_admin[$i]=${node_admin[1]}; fi
done
say "nodes: $nodes on ports $(printf '%s ' "${node_port[@]:1:$nodes}")(admin $(printf '%s ' "${node_admin[@]:1:$nodes}"| sed 's/ $//'))"

# HAProxy in front, round robin as in the benchmark, its health checks on each node's /healthz.
mkdir -p "$work/haproxy"
VEXA_FRONTEND=127.0.0.1:$front_port VEXA_BALANCE=roundrobin VEXA_HAPROXY_LOG=stdout VEXA_HAPROXY_MAXCONN=2000 \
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
await "HAProxy with its three servers up" 30 servers_up
echo "listening on port $front_port"
if [[ $as_relay -eq 1 ]]; then
  for i in $(seq "$nodes"); do tail -n +1 -F "$work/node-$i/log" >&2 & pids+=($!); done
else
  say "a relay of $nodes nodes at 127.0.0.1:$front_port (password: $(head -n 1 "$work/password")); for example:"
  say "  $build/tools/vexa-peer --help"
  say "status of a node: curl -s 127.0.0.1:${node_admin[1]}/status"
fi
if [[ $check -eq 1 ]]; then exit 0; fi
[[ $as_relay -eq 1 ]] || say "Ctrl-C stops it"
while :; do
  for i in $(seq "$nodes"); do alive "${pids[$((2 + i))]}" "node-$i" "$work/node-$i/log"; done
  sleep 1 & wait $!
done
