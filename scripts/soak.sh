#!/bin/sh
# Soak: 20,000 short peer lives (connect, greeting, login as server or viewer in turn, a few
# messages, close; every second one with a reset) against the daemon with no accept pause. The
# daemon's descriptors and resident memory must be flat, and at the end its profile must hold only
# its Connection section (stored at start, as --save-settings asks). Not part of `make test`; takes a minute or two.
#
#   scripts/soak.sh [BUILD_DIR] [CYCLES]      SOAK_WORKERS=N: peers living at once (default 4)
set -eu

BUILD=${1:-build}
CYCLES=${2:-20000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
nice cmake --build "$BUILD" --target vexa-relayd vexa-soak >/dev/null

WORK=$(mktemp -d)
DAEMON_PID=
cleanup() {
    [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

printf 'soak pw\n' > "$WORK/password"
mkfifo "$WORK/out"
# A port that another program holds makes the daemon exit at once; then the next one is tried.
TRY=0
while :; do
    PORT=$(( 20000 + ($$ + TRY * 7919) % 40000 ))
    ( cd "$WORK" && exec "$ROOT/$BUILD/src/host/vexa-relayd" --port "$PORT" --password-file "$WORK/password" \
          --accept-pause-ms 0 --save-settings > "$WORK/out" 2> "$WORK/err" ) &
    DAEMON_PID=$!
    exec 3< "$WORK/out"
    if read -r LINE <&3 && [ "$LINE" = "listening on port $PORT" ]; then
        break
    fi
    wait "$DAEMON_PID" 2>/dev/null || true
    DAEMON_PID=
    exec 3<&-
    TRY=$((TRY + 1))
    if [ "$TRY" -ge 5 ] || ! grep -q "in use" "$WORK/err"; then
        echo "soak: the daemon did not start:"; cat "$WORK/err"; exit 1
    fi
done
# The daemon prints the server list as it changes; keep draining it.
cat <&3 > "$WORK/stdout" &

STATUS=0
"$ROOT/$BUILD/tools/vexa-soak" --port "$PORT" --pid "$DAEMON_PID" --password-file "$WORK/password" \
    --cycles "$CYCLES" ${SOAK_WORKERS:+--workers "$SOAK_WORKERS"} || STATUS=1

sections() { grep -o '^\[[^]]*\]' "$WORK/vexa-relayd.INI" | tr '\n' ' '; }
echo "profile sections while running: $(sections)"
[ "$(sections)" = "[Connection] " ] || { echo "soak: presence sections left behind"; STATUS=1; }
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID" || { echo "soak: the daemon did not exit cleanly"; STATUS=1; }
DAEMON_PID=
echo "profile sections after stop: $(sections)"
[ "$(sections)" = "[Connection] " ] || STATUS=1
# Every connection has its info lines in the log; only what went wrong is shown.
echo "daemon's log: $(wc -l < "$WORK/err") lines; its warnings and errors:"
if grep -qE ' (warn|error): ' "$WORK/err"; then grep -E ' (warn|error): ' "$WORK/err" | head -50; else echo "(none)"; fi
[ "$STATUS" = 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit "$STATUS"
