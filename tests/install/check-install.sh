#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as a packager does, and checks what a system would
# get: exactly the expected files, a daemon that runs, a unit that points at it, a manual page
# that names every option of --help. The paths come from the build (see tests/install/CMakeLists.txt).
set -euo pipefail

fail() { echo "check-install: $*" >&2; exit 1; }

destdir=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install.XXXXXX")
trap 'rm -rf "$destdir"' EXIT

DESTDIR="$destdir" cmake --install "$VEXA_BUILD_DIR" >"$destdir.log" 2>&1 || { cat "$destdir.log" >&2; rm -f "$destdir.log"; fail "cmake --install failed"; }
rm -f "$destdir.log"

# Exactly these files, nothing of the tests, tools or benchmarks.
expected=(
  "$VEXA_BINDIR/vexa-relayd"
  "$VEXA_UNITDIR/vexa-relayd.service"
  "$VEXA_DEFAULTS_FILE"
  "$VEXA_DAEMON_DOCDIR/README.md"
)
[[ "$VEXA_MANPAGES" == ON ]] && expected+=("$VEXA_MANDIR/man8/vexa-relayd.8")
if [[ "$VEXA_GUI" == ON ]]; then
  expected+=(
    "$VEXA_BINDIR/vexa-relay"
    "$VEXA_DATADIR/applications/vexa-relay.desktop"
    "$VEXA_DATADIR/icons/hicolor/32x32/apps/vexa-relay.png"
    "$VEXA_MANDIR/man1/vexa-relay.1"
    "$VEXA_DESKTOP_DOCDIR/README.md"
    "$VEXA_DESKTOP_DOCDIR/docs/window.png"
    "$VEXA_DESKTOP_DOCDIR/docs/window-peers.png"
  )
fi
got=$(cd "$destdir" && find . -type f -o -type l | sed 's|^\.||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ "$got" == "$want" ]] || fail "installed files differ from the expected ones:
$(diff <(echo "$want") <(echo "$got") || true)"

daemon="$destdir$VEXA_BINDIR/vexa-relayd"
[[ -x "$daemon" ]] || fail "$VEXA_BINDIR/vexa-relayd is not executable"
"$daemon" --version | grep -q '^vexa-relayd [0-9]' || fail "the installed daemon does not run"

unit="$destdir$VEXA_UNITDIR/vexa-relayd.service"
! grep -n '@[A-Za-z_]*@' "$unit" || fail "the unit has unreplaced placeholders"
grep -q "^ExecStart=$VEXA_BINDIR/vexa-relayd " "$unit" || fail "the unit does not start $VEXA_BINDIR/vexa-relayd"
grep -q "^EnvironmentFile=-$VEXA_DEFAULTS_FILE\$" "$unit" || fail "the unit does not read $VEXA_DEFAULTS_FILE"
grep -q '^ExecStart=.*\$VEXA_RELAYD_OPTS' "$unit" || fail "the unit does not pass \$VEXA_RELAYD_OPTS"
grep -q '^VEXA_RELAYD_OPTS=' "$destdir$VEXA_DEFAULTS_FILE" || fail "the defaults file does not set VEXA_RELAYD_OPTS"

# The manual page is made from --help: every long option there must be in it (roff writes "-" as "\-").
if [[ "$VEXA_MANPAGES" == ON ]]; then
  man="$destdir$VEXA_MANDIR/man8/vexa-relayd.8"
  for option in $("$daemon" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    grep -qF -- "${option//-/\\-}" "$man" || fail "the manual page lacks $option"
  done
fi

if [[ "$VEXA_GUI" == ON ]]; then
  entry="$destdir$VEXA_DATADIR/applications/vexa-relay.desktop"
  grep -q '^Exec=vexa-relay$' "$entry" || fail "the desktop entry does not start vexa-relay"
  grep -q '^Icon=vexa-relay$' "$entry" || fail "the desktop entry names another icon"
fi
# Another prefix at install time would leave the unit pointing at the configured one: refused,
# with the way to do it, before anything is installed.
elsewhere=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install.XXXXXX")
trap 'rm -rf "$destdir" "$elsewhere"' EXIT
if DESTDIR="$elsewhere" cmake --install "$VEXA_BUILD_DIR" --prefix /opt/vexa-elsewhere >"$elsewhere.log" 2>&1; then
  rm -f "$elsewhere.log"; fail "an install with another --prefix went through"
fi
grep -q -- "-DCMAKE_INSTALL_PREFIX=/opt/vexa-elsewhere" "$elsewhere.log" ||
  { cat "$elsewhere.log" >&2; rm -f "$elsewhere.log"; fail "a refused --prefix does not say what to do"; }
rm -f "$elsewhere.log"
[[ -z "$(find "$elsewhere" -type f)" ]] || fail "a refused --prefix installed files"

echo "check-install: ${#expected[@]} files installed into a DESTDIR as expected"
