#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as a packager does, and checks what a system would
# get: exactly the expected files, a daemon that runs, a unit that points at it and at its
# configuration file, a configuration file with every setting at its factory value, a manual page
# that names every option of --help. The paths come from the build (see tests/install/CMakeLists.txt).
set -euo pipefail

fail() { echo "check-install: $*" >&2; exit 1; }

destdir=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install.XXXXXX")
trap 'rm -rf "$destdir"' EXIT

DESTDIR="$destdir" cmake --install "$VEXA_BUILD_DIR" >"$destdir.log" 2>&1 || { cat "$destdir.log" >&2; rm -f "$destdir.log"; fail "cmake --install failed"; }
rm -f "$destdir.log"

# Exactly these files, nothing of the tests, tools or benchmarks.
expected=(
  "$VEXA_SBINDIR/vexa-relayd"
  "$VEXA_UNITDIR/vexa-relayd.service"
  "$VEXA_CONFIG_FILE"
  "$VEXA_DEFAULTS_FILE"
  "$VEXA_MANDIR/man5/vexa-relayd.conf.5"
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

daemon="$destdir$VEXA_SBINDIR/vexa-relayd"
[[ -x "$daemon" ]] || fail "$VEXA_SBINDIR/vexa-relayd is not executable"
"$daemon" --version | grep -q '^vexa-relayd [0-9]' || fail "the installed daemon does not run"

unit="$destdir$VEXA_UNITDIR/vexa-relayd.service"
! grep -n '@[A-Za-z_]*@' "$unit" || fail "the unit has unreplaced placeholders"
grep -q "^ExecStart=$VEXA_SBINDIR/vexa-relayd " "$unit" || fail "the unit does not start $VEXA_SBINDIR/vexa-relayd"
grep -q "^ExecStart=.* --config $VEXA_CONFIG_FILE " "$unit" || fail "the unit does not pass --config $VEXA_CONFIG_FILE"
# One stem for the daemon's folders, the one of its name.
grep -q "^LoadCredential=password:$VEXA_PASSWORD_FILE\$" "$unit" || fail "the unit does not load $VEXA_PASSWORD_FILE"
grep -q "^StateDirectory=${VEXA_STATE_DIR#/var/lib/}\$" "$unit" || fail "the unit's state folder is not $VEXA_STATE_DIR"
grep -q "^WorkingDirectory=$VEXA_STATE_DIR\$" "$unit" || fail "the unit does not work in $VEXA_STATE_DIR"
grep -q "^RuntimeDirectory=${VEXA_RUNTIME_DIR#/run/}\$" "$unit" || fail "the unit's runtime folder is not $VEXA_RUNTIME_DIR"
! grep -n 'vexa-relay/\|vexa-relay$' "$unit" || fail "the unit names a folder vexa-relay"
grep -q "^EnvironmentFile=-$VEXA_DEFAULTS_FILE\$" "$unit" || fail "the unit does not read $VEXA_DEFAULTS_FILE"
grep -q '^ExecStart=.*\$VEXA_RELAYD_OPTS' "$unit" || fail "the unit does not pass \$VEXA_RELAYD_OPTS"
grep -q '^VEXA_RELAYD_OPTS=' "$destdir$VEXA_DEFAULTS_FILE" || fail "the defaults file does not set VEXA_RELAYD_OPTS"

# The configuration file: every setting the daemon has (those of --print-config), each at its
# factory value, commented out but for accept-pacing = per-source; the values it shows, taken in,
# are accepted by the daemon. Settings without a value to show (no allow list, the admin endpoint
# off) are examples, not compared.
config="$destdir$VEXA_CONFIG_FILE"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install.XXXXXX")
trap 'rm -rf "$destdir" "$scratch"' EXIT
setting_lines() { sed -n 's/^#\{0,1\} *\([a-z][a-z0-9-]*\) *= *\(.*\)$/\1 \2/p' "$1" | sed 's/ *#.*$//'; }
factory=$(cd "$scratch" && env -i PATH="$PATH" "$daemon" --profile "$scratch/p.INI" --print-config) ||
  fail "vexa-relayd --print-config fails on the factory settings"
declare -A want_value shipped
while read -r name value; do
  [[ "$name" == config ]] || want_value[$name]=$value
done < <(echo "$factory" | setting_lines /dev/stdin)
[[ ${#want_value[@]} -gt 20 ]] || fail "vexa-relayd --print-config shows no settings"
# The cluster's settings are shipped ahead of a daemon that has them: not checked against one
# without --cluster.
clusters=0
"$daemon" --help | grep -q -- '--cluster ' && clusters=1
while read -r name value; do
  [[ $clusters -eq 0 && ( "$name" == cluster || "$name" == cluster-* || "$name" == node-name ) ]] && continue
  [[ -v "want_value[$name]" ]] || fail "$VEXA_CONFIG_FILE has a setting the daemon does not know: $name"
  shipped[$name]=$value
done < <(setting_lines "$config")
taken_in="$scratch/taken-in.conf"
: >"$taken_in"
for name in "${!want_value[@]}"; do
  [[ -v "shipped[$name]" ]] ||
    fail "$VEXA_CONFIG_FILE lacks the setting $name (packaging/vexa-relayd.conf: add it, commented, at its factory value)"
  factory_value=${want_value[$name]}
  [[ -z "$factory_value" || "$factory_value" == "("* || "$name" == profile ]] && continue
  if [[ "$name" == accept-pacing ]]; then
    grep -qx 'accept-pacing = per-source' "$config" || fail "$VEXA_CONFIG_FILE does not pace per source"
    continue
  fi
  [[ "${shipped[$name]}" == "$factory_value" ]] ||
    fail "$VEXA_CONFIG_FILE has $name = ${shipped[$name]}, the factory value is $factory_value"
  grep -qx "#$name = $factory_value" "$config" || fail "$VEXA_CONFIG_FILE sets $name instead of showing it commented"
  echo "$name = $factory_value" >>"$taken_in"
done
(cd "$scratch" && env -i PATH="$PATH" "$daemon" --profile "$scratch/p.INI" --config "$taken_in" --print-config >/dev/null) ||
  fail "the daemon refuses the values $VEXA_CONFIG_FILE shows"
(cd "$scratch" && env -i PATH="$PATH" "$daemon" --profile "$scratch/p.INI" --config "$config" --print-config) |
  grep -q '^accept-pacing = per-source ' || fail "the daemon does not read accept-pacing from $VEXA_CONFIG_FILE"
! grep -n '@[A-Za-z_]*@' "$destdir$VEXA_MANDIR/man5/vexa-relayd.conf.5" || fail "vexa-relayd.conf(5) has unreplaced placeholders"

# The manual page is made from --help: every long option there must be in it (roff writes "-" as "\-").
if [[ "$VEXA_MANPAGES" == ON ]]; then
  man="$destdir$VEXA_MANDIR/man8/vexa-relayd.8"
  for option in $("$daemon" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    grep -qF -- "${option//-/\\-}" "$man" || fail "the manual page lacks $option"
  done
  for section in 'CONFIGURATION FILE' 'ADMIN ENDPOINT' 'EXIT STATUS'; do
    grep -q "^\.SH \"\{0,1\}$section" "$man" || fail "the manual page has no section $section"
  done
  grep -qF '/healthz' "$man" || fail "the manual page does not describe the admin endpoint's pages"
fi

if [[ "$VEXA_GUI" == ON ]]; then
  entry="$destdir$VEXA_DATADIR/applications/vexa-relay.desktop"
  grep -q '^Exec=vexa-relay$' "$entry" || fail "the desktop entry does not start vexa-relay"
  grep -q '^Icon=vexa-relay$' "$entry" || fail "the desktop entry names another icon"
fi
# Another prefix at install time would leave the unit pointing at the configured one: refused,
# with the way to do it, before anything is installed.
elsewhere=$(mktemp -d "${TMPDIR:-/tmp}/vexa-install.XXXXXX")
trap 'rm -rf "$destdir" "$scratch" "$elsewhere"' EXIT
if DESTDIR="$elsewhere" cmake --install "$VEXA_BUILD_DIR" --prefix /opt/vexa-elsewhere >"$elsewhere.log" 2>&1; then
  rm -f "$elsewhere.log"; fail "an install with another --prefix went through"
fi
grep -q -- "-DCMAKE_INSTALL_PREFIX=/opt/vexa-elsewhere" "$elsewhere.log" ||
  { cat "$elsewhere.log" >&2; rm -f "$elsewhere.log"; fail "a refused --prefix does not say what to do"; }
rm -f "$elsewhere.log"
[[ -z "$(find "$elsewhere" -type f)" ]] || fail "a refused --prefix installed files"

echo "check-install: ${#expected[@]} files installed into a DESTDIR as expected"
