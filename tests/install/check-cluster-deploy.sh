#!/usr/bin/env bash
# The cluster's deployment files (deploy/cluster) as their programs read them: HAProxy's
# configuration passes `haproxy -c` with its defaults and with the addresses of the demo, and sees
# three relays healthy through their admin endpoints (scripts/cluster-demo.sh --standalone); the NATS
# configuration starts three servers that form one JetStream cluster holding a bucket of three
# replicas (scripts/cluster-demo.sh --nats-only). Once the daemon has --cluster, the node's
# settings file must read and the whole demo (NATS, three nodes, HAProxy) must come up healthy.
set -euo pipefail

fail() { echo "check-cluster-deploy: $*" >&2; exit 1; }

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
deploy="$source_dir/deploy/cluster"
relayd="$VEXA_BUILD_DIR/src/host/vexa-relayd"

haproxy -c -q -f "$deploy/haproxy.cfg" || fail "haproxy -c refuses deploy/cluster/haproxy.cfg"
VEXA_FRONTEND=127.0.0.1:18370 VEXA_BALANCE=roundrobin VEXA_HAPROXY_LOG=stdout VEXA_HAPROXY_STATS=/tmp/unused.sock \
  VEXA_NODE_1=127.0.0.1:1 VEXA_NODE_2=127.0.0.1:2 VEXA_NODE_3=127.0.0.1:3 \
  VEXA_CHECK_PORT_1=4 VEXA_CHECK_PORT_2=5 VEXA_CHECK_PORT_3=6 haproxy -c -q -f "$deploy/haproxy.cfg" ||
  fail "haproxy -c refuses deploy/cluster/haproxy.cfg with the demo's addresses"

"$source_dir/scripts/cluster-demo.sh" --build "$VEXA_BUILD_DIR" --nats-only --check ||
  fail "the three NATS servers of deploy/cluster/nats-server.conf do not form a JetStream cluster"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# HAProxy with its health checks in front of three relays, each asked /healthz on its admin endpoint.
"$source_dir/scripts/cluster-demo.sh" --build "$VEXA_BUILD_DIR" --standalone --port "$(free_port)" --check >/dev/null ||
  fail "HAProxy of deploy/cluster/haproxy.cfg does not see three healthy relays"

if "$relayd" --help | grep -q -- '--cluster '; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-cluster-deploy.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  (cd "$scratch" && "$relayd" --profile "$scratch/p.INI" --config "$deploy/vexa-relayd-cluster.conf" --print-config \
    >/dev/null) || fail "the daemon refuses deploy/cluster/vexa-relayd-cluster.conf"
  "$source_dir/scripts/cluster-demo.sh" --build "$VEXA_BUILD_DIR" --port "$(free_port)" --check >/dev/null ||
    fail "scripts/cluster-demo.sh does not bring up three healthy nodes behind HAProxy"
  echo "check-cluster-deploy: HAProxy's and NATS's configurations hold; the demo's cluster comes up"
else
  echo "check-cluster-deploy: HAProxy's and NATS's configurations hold (the daemon has no --cluster yet)"
fi
