#!/usr/bin/env bash
# The cluster's benchmark, for once the daemon clusters: vexa-load against HAProxy's round robin
# over three relay nodes (relay B) and against HAProxy in front of one node (relay A), the two
# taking turns, each a NATS cluster of three and nodes from scripts/cluster-demo.sh --as-relay:
#   capacity   16 sessions x 2 viewers, 64 KiB, flat out: B against A is the capacity ratio
#   latency    round trips of one session; through round robin its server and viewer land on
#              different nodes, so B's figures are cross-node and A's same-node
#   peers      idle logged-in peers: the time to admit them gives admissions per second
# After each relay's run the nodes' /metrics (claim latency among them) are kept in the output
# folder. vexa-load's CPU and memory figures are those of the stand-in script, not of the nodes.
#
#   scripts/bench-cluster.sh [--build DIR] [--load PATH] [--out DIR] [--rounds N] [-- more vexa-load options]
# --load names the vexa-load to run (default: the build's).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
out=
load=
rounds=2
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-cluster: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
out=${out:-$build/bench-cluster}
load=${load:-$build/bench/vexa-load}
[[ -x "$load" ]] || { echo "bench-cluster: no $load: make build first" >&2; exit 1; }
"$build/src/host/vexa-relayd" --help | grep -q -- '--cluster ' ||
  { echo "bench-cluster: this vexa-relayd has no --cluster" >&2; exit 1; }
mkdir -p "$out/metrics"

# The two stand-ins vexa-load starts as "relays", one node and three.
wrappers=$(mktemp -d "${TMPDIR:-/tmp}/vexa-bench-cluster.XXXXXX")
trap 'rm -rf "$wrappers"' EXIT
for nodes in 1 3; do
  cat >"$wrappers/relay-$nodes-node" <<WRAPPER
#!/usr/bin/env bash
export VEXA_CLUSTER_METRICS_DIR="$out/metrics/$nodes-node.\$\$"
exec "$here/scripts/cluster-demo.sh" --as-relay --build "$build" --nodes $nodes "\$@"
WRAPPER
  chmod +x "$wrappers/relay-$nodes-node"
done

"$load" --relay "$wrappers/relay-1-node" --compare-relay "$wrappers/relay-3-node" --rounds "$rounds" \
  --scenario capacity,latency,peers --capacity 16x2:64k --idle-peers 0,1000 --out "$out/bench.json" "$@"
echo "bench-cluster: table in $out/bench.json, the nodes' metrics in $out/metrics"
grep -h 'claim' "$out"/metrics/*/* 2>/dev/null | grep -v '^#' | sort | uniq -c | sort -rn | head -20 || true
