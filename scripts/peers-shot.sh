#!/usr/bin/env bash
# Renders the operator's window under Xvfb while test peers use the relay (two servers, viewers
# attached to them and one attached to none) and saves a screenshot of its peer view.
#   scripts/peers-shot.sh BUILD_DIR OUTPUT.png
set -euo pipefail
build=${1:-build}
out=${2:-docs/window-peers.png}
program=$(realpath -m "$build/src/host/vexa-relay")
peer=$(realpath -m "$build/tools/vexa-peer")
for built in "$program" "$peer"; do
  [[ -x "$built" ]] || { echo "peers-shot: no $built: build it first (make build)" >&2; exit 1; }
done
out=$(realpath -m "$out")
# The desktop tools come from `scripts/bootstrap.sh --desktop`, which `make window-shot` runs.
missing=()
for tool in Xvfb xdpyinfo xdotool import convert; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [[ ${#missing[@]} -ne 0 ]]; then
  echo "peers-shot: missing ${missing[*]}: run scripts/bootstrap.sh --desktop (or make window-shot) first" >&2
  exit 1
fi
work=$(mktemp -d)
display=:$(( 90 + RANDOM % 100 ))
port=$(( 20000 + RANDOM % 20000 ))
pids=()
cleanup() { kill "${pids[@]}" "${app:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

printf '[Connection]\nIP=localhost\nPort=%d\nPwd=\nAlias=Vexa Server\nColors=0\n' "$port" > "$work/vexa-relay.INI"
printf 'wemb\n' > "$work/pw"
(cd "$work" && exec "$program") &
app=$!
for _ in $(seq 100); do
  id=$(xdotool search --name '^Vexa$' 2>/dev/null | head -n1) && [[ -n "$id" ]] && break
  sleep 0.1
done
[[ -n "${id:-}" ]] || { echo "peers-shot: the window did not appear" >&2; exit 1; }
sleep 0.5
# Start (the top-left button); without a notification area the window is minimised, and mapped
# again for the picture.
xdotool mousemove --window "$id" 30 20 click 1
sleep 0.5

run_peer() { "$peer" --port "$port" --password-file "$work/pw" "$@" >/dev/null 2>&1 & pids+=($!); }
# The desktop program paces accepting as the factory relay does, one connection per 10 s, so
# each peer comes once the one before it is in; the servers send once every viewer is there.
pace=10.3
run_peer --name Reception --role server --sleep-ms 52000 --send-data Reception:250000 --send-text Reception:hello \
  --send-data Reception:40000 --wait-ms 90000
sleep "$pace"
run_peer --name Lab-PC --role server --sleep-ms 42000 --send-data Lab-PC:1200000 --wait-ms 90000
sleep "$pace"
run_peer --name alice --role viewer --control request:Reception:alice --control join:Reception:alice \
  --send-events Reception:40 --wait-ms 90000
sleep "$pace"
run_peer --name bob --role viewer --control join:Reception:bob --control join:Lab-PC:bob --wait-ms 90000
sleep "$pace"
run_peer --name carol --role viewer --control join:Lab-PC:carol --send-events Lab-PC:5 --wait-ms 90000
sleep "$pace"
run_peer --name dave --role viewer --wait-ms 90000
sleep 3

xdotool windowmap "$id" 2>/dev/null || true
xdotool windowactivate "$id" 2>/dev/null || true
sleep 1.5
mkdir -p "$(dirname "$out")"
import -window "$id" "$out"
echo "peers-shot: wrote $out"
