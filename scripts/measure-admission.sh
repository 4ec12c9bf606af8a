#!/bin/sh
# Admission while another address keeps idle connections open, with each accept pacing: starts
# vexa-relayd on its factory timers for every pacing and every count of idle connections, and runs
# bench/vexa-admission against it (a viewer from 127.0.0.1 every 5 s for 60 s; the idle
# connections come from 127.0.0.2). Not part of `make test`.
#
#   scripts/measure-admission.sh [BUILD_DIR]     PACINGS="global per-source" IDLE="1 5" to choose
set -eu
BUILD=${1:-build}
PACINGS=${PACINGS:-"global per-source"}
IDLE=${IDLE:-"1 5"}
[ -x "$BUILD/src/host/vexa-relayd" ] && [ -x "$BUILD/bench/vexa-admission" ] ||
  { echo "build first: cmake --build $BUILD" >&2; exit 2; }
BUILD=$(cd "$BUILD" && pwd)
RELAYD=$BUILD/src/host/vexa-relayd
TOOL=$BUILD/bench/vexa-admission

WORK=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT INT TERM
PID=
printf 'admission\n' > "$WORK/password"

for PACING in $PACINGS; do
  for N in $IDLE; do
    # A port nobody listens on; tried again when taken meanwhile.
    for TRY in 1 2 3 4 5; do
      PORT=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000 ))
      : > "$WORK/out"
      (cd "$WORK" && exec "$RELAYD" --port "$PORT" --password-file password \
         --accept-pacing "$PACING" > out 2> err) &
      PID=$!
      for _ in $(seq 50); do grep -q "listening on port" "$WORK/out" && break; sleep 0.1; done
      grep -q "listening on port" "$WORK/out" && break
      kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true
    done
    "$TOOL" --port "$PORT" --password-file "$WORK/password" --idle "$N" --label "$PACING"
    kill "$PID"; wait "$PID" 2>/dev/null || true
    PID=
  done
done
