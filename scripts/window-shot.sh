#!/usr/bin/env bash
# Renders the operator's window under Xvfb and saves a screenshot.
#   scripts/window-shot.sh BUILD_DIR OUTPUT.png
set -euo pipefail
build=${1:-build}
out=${2:-docs/window.png}
program=$(realpath "$build/src/host/vexa-relay")
out=$(realpath -m "$out")
work=$(mktemp -d)
display=:$(( 90 + RANDOM % 100 ))
cleanup() { kill "${app:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

Xvfb "$display" -screen 0 640x480x24 -nolisten tcp &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# A profile with a port of its own, so the shot never depends on the machine's settings.
printf '[Connection]\nIP=localhost\nPort=8370\nPwd=\nAlias=Vexa Server\nColors=0\n' > "$work/vexa-relay.INI"
(cd "$work" && exec "$program") &
app=$!
for _ in $(seq 100); do
  id=$(xdotool search --name '^Vexa$' 2>/dev/null | head -n1) && [[ -n "$id" ]] && break
  sleep 0.1
done
[[ -n "${id:-}" ]] || { echo "window-shot: the window did not appear" >&2; exit 1; }
sleep 0.5
mkdir -p "$(dirname "$out")"
import -window "$id" "$out"
echo "window-shot: wrote $out"
