#!/usr/bin/env bash
# Checks the Debian packages of `make package` (the folder with the .deb files is the argument):
#  - lintian reports no error and no warning on any of them (the informational tags it reports are
#    printed; the README's install section says which stay and why);
#  - the programs are stripped and hardened (PIE, relro, bindnow, stack protector, fortified
#    functions), with their debug symbols in the -dbgsym packages;
#  - the daemon's files are where they belong, its configuration files are conffiles;
#  - the package installed, upgraded, removed and purged by dpkg in a scratch root (--root; the
#    maintainer scripts and deb-systemd-helper honour DPKG_ROOT): a purge leaves no link of an
#    enabled service behind, an old password file and state folder are carried over, and the
#    postinst restarts the service after an upgrade.
set -euo pipefail

fail() { echo "check-package: $*" >&2; exit 1; }

packages=${1:?usage: check-package.sh FOLDER-WITH-DEBS}
daemon_deb=$(ls "$packages"/vexa-relayd_*.deb 2>/dev/null | head -n 1)
desktop_deb=$(ls "$packages"/vexa-relay_*.deb 2>/dev/null | head -n 1)
[[ -n "$daemon_deb" ]] || fail "no vexa-relayd package in $packages"
[[ -n "$desktop_deb" ]] || fail "no vexa-relay package in $packages"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Lintian, once for all packages (it takes most of this check's time).
if ! lintian --fail-on error,warning --display-info --tag-display-limit 0 "$packages"/*.deb >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  fail "lintian reports errors or warnings"
fi
grep -q '^[EW]: ' "$work/lintian" && { cat "$work/lintian" >&2; fail "lintian reports errors or warnings"; }
sed 's/^/check-package: lintian: /' "$work/lintian"

# The version: the program's own with a Debian revision, so that it replaces the first packages
# (made with CPack, version 0.1.0 without a revision) on an upgrade.
version=$(dpkg-deb -f "$daemon_deb" Version)
[[ "$version" == *-* ]] || fail "the package version $version has no Debian revision"
dpkg --compare-versions "$version" gt 0.1.0 || fail "the package version $version does not replace 0.1.0"

# The programs: stripped, hardened, their symbols in the -dbgsym package.
for deb in "$daemon_deb" "$desktop_deb"; do
  package=$(dpkg-deb -f "$deb" Package)
  root="$work/$package"
  dpkg-deb -x "$deb" "$root"
  dbgsym=$(ls "$packages/$package-dbgsym_"*.deb 2>/dev/null | head -n 1)
  [[ -n "$dbgsym" ]] || fail "no $package-dbgsym package"
  dpkg-deb -x "$dbgsym" "$work/$package-dbgsym"
  for program in "$root"/usr/sbin/* "$root"/usr/bin/*; do
    [[ -e "$program" ]] || continue
    name=${program#"$root"}
    file -b "$program" | grep -q ', stripped' || fail "$name is not stripped"
    readelf -h "$program" | grep -q 'Type:.*DYN' || fail "$name is not position independent"
    readelf -l "$program" | grep -q 'GNU_RELRO' || fail "$name has no relro"
    readelf -d "$program" | grep -q 'FLAGS.*\bNOW\b' || fail "$name is not linked with -z now"
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
    grep -q '__[a-z]*_chk@' <<<"$symbols" || fail "$name calls no fortified function (-D_FORTIFY_SOURCE)"
    if [[ "$(basename "$program")" == vexa-relayd ]]; then
      program_version=$("$program" --version | sed -n 's/^vexa-relayd \([^ ]*\).*/\1/p')
      [[ "${version%-*}" == "$program_version" ]] ||
        fail "the package version $version is not the program's $program_version (packaging/debian/changelog)"
    fi
    build_id=$(readelf -n "$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    [[ -f "$work/$package-dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ]] ||
      fail "$package-dbgsym has no debug symbols for $name"
  done
done

# Where the daemon's files are, and which are conffiles.
root="$work/vexa-relayd"
for path in /usr/sbin/vexa-relayd /lib/systemd/system/vexa-relayd.service /etc/vexa-relayd.conf \
  /etc/default/vexa-relayd /usr/share/man/man8/vexa-relayd.8.gz /usr/share/man/man5/vexa-relayd.conf.5.gz \
  /usr/share/doc/vexa-relayd/copyright /usr/share/doc/vexa-relayd/changelog.Debian.gz /usr/share/doc/vexa-relayd/README.md; do
  [[ -e "$root$path" ]] || fail "vexa-relayd does not install $path"
done
links=$(find "$root" "$work/vexa-relay" -type l)
[[ -z "$links" ]] || fail "the packages hold links: $links"
[[ ! -e "$root/usr/bin/vexa-relayd" ]] || fail "vexa-relayd still installs /usr/bin/vexa-relayd"
dpkg-deb -e "$daemon_deb" "$work/control"
[[ "$(sort "$work/control/conffiles")" == "$(printf '%s\n' /etc/default/vexa-relayd /etc/vexa-relayd.conf)" ]] ||
  fail "the conffiles of vexa-relayd are not its two files in /etc: $(cat "$work/control/conffiles")"
[[ ! -e "$work/control/prerm" ]] || ! grep -n '^[^#]*\bsystemctl\b' "$work/control/prerm" ||
  fail "the prerm calls systemctl itself"
grep -q 'deb-systemd-helper purge .vexa-relayd.service' "$work/control/postrm" ||
  fail "the postrm does not purge the unit's links with deb-systemd-helper"
grep -q 'deb-systemd-invoke \$_dh_action .vexa-relayd.service' "$work/control/postinst" ||
  fail "the postinst does not (re)start the service with deb-systemd-invoke"
grep -q '_dh_action=restart' "$work/control/postinst" || fail "the postinst does not restart the service after an upgrade"

# The life of the package in a scratch root, by dpkg itself (--root, its scripts run with
# DPKG_ROOT): installed over what an older package left, the service enabled by the operator
# (systemctl enable makes this link), upgraded, removed, purged.
sandbox="$work/root"
mkdir -p "$sandbox/var/lib/dpkg/info" "$sandbox/var/lib/dpkg/updates" "$sandbox/var/lib/dpkg/triggers"
touch "$sandbox/var/lib/dpkg/status" "$sandbox/var/lib/dpkg/available"
wants="$sandbox/etc/systemd/system/multi-user.target.wants/vexa-relayd.service"
# On a machine that runs systemd the scripts would tell it about the unit: stand-ins keep the
# machine's own systemd out of this.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
dpkg_in_sandbox() {
  PATH="$work/bin:$PATH" dpkg --root="$sandbox" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $* failed"; }
}
# An older package's password file and state folder (of a dynamic user) are there already.
mkdir -p "$sandbox/etc/vexa-relay" "$sandbox/var/lib/private/vexa-relay"
echo 'old password' >"$sandbox/etc/vexa-relay/password"
echo '[Connection]' >"$sandbox/var/lib/private/vexa-relay/vexa-relayd.INI"
ln -s private/vexa-relay "$sandbox/var/lib/vexa-relay"
dpkg_in_sandbox -i "$daemon_deb"
[[ -x "$sandbox/usr/sbin/vexa-relayd" ]] || fail "dpkg -i did not install /usr/sbin/vexa-relayd"
[[ "$(readlink "$sandbox/etc/vexa-relayd/password")" == /etc/vexa-relay/password ]] ||
  fail "the password file of an older package is not read at /etc/vexa-relayd/password"
[[ -f "$sandbox/var/lib/private/vexa-relayd/vexa-relayd.INI" && ! -e "$sandbox/var/lib/private/vexa-relay" ]] ||
  fail "the state folder of an older package is not moved to /var/lib/private/vexa-relayd"
[[ ! -L "$sandbox/var/lib/vexa-relay" ]] || fail "the link of the old state folder stays"
[[ ! -e "$wants" ]] || fail "installing enabled the service (it needs its password file first)"
[[ -s "$sandbox/var/lib/systemd/deb-systemd-helper-enabled/vexa-relayd.service.dsh-also" ]] ||
  fail "the postinst does not record the unit's links for deb-systemd-helper"
mkdir -p "$(dirname "$wants")"
ln -s /lib/systemd/system/vexa-relayd.service "$wants"
# An upgrade (the same package again) keeps an enabled service enabled.
dpkg_in_sandbox -i "$daemon_deb"
[[ -L "$wants" ]] || fail "an upgrade disabled the enabled service"
dpkg_in_sandbox -r vexa-relayd
[[ ! -e "$sandbox/usr/sbin/vexa-relayd" && -f "$sandbox/etc/vexa-relayd.conf" ]] ||
  fail "dpkg -r did not remove the program and keep the configuration"
dpkg_in_sandbox -P vexa-relayd
[[ ! -e "$wants" && ! -L "$wants" ]] || fail "a purge leaves $(basename "$wants") in multi-user.target.wants"
[[ -z "$(find "$sandbox/etc/systemd" "$sandbox/var/lib/systemd" -type l 2>/dev/null)" ]] ||
  fail "a purge leaves links: $(find "$sandbox/etc/systemd" "$sandbox/var/lib/systemd" -type l)"
[[ ! -e "$sandbox/var/lib/systemd/deb-systemd-helper-enabled/vexa-relayd.service.dsh-also" ]] ||
  fail "a purge leaves deb-systemd-helper's record of the unit"
[[ ! -e "$sandbox/etc/vexa-relayd.conf" && ! -e "$sandbox/etc/default/vexa-relayd" ]] ||
  fail "a purge leaves the configuration files"
[[ ! -e "$sandbox/var/lib/private/vexa-relayd" ]] || fail "a purge leaves the state folder"
[[ ! -L "$sandbox/etc/vexa-relayd/password" ]] || fail "a purge leaves the link to the old password file"
[[ -f "$sandbox/etc/vexa-relay/password" ]] || fail "a purge removed the operator's own password file"

# An upgrade from the first packages (CPack, 0.1.0: the daemon in /usr/bin, the unit in
# /usr/lib/systemd/system, no systemd bookkeeping) on a merged-/usr system, where /lib is
# /usr/lib: the unit, now in /lib/systemd/system, is the old path's file too and must survive
# dpkg's removal of the old package's paths; the operator's defaults file stays; a purge then
# removes the link of the service the operator enabled.
first="$work/first"
mkdir -p "$first/DEBIAN" "$first/usr/bin" "$first/usr/lib/systemd/system" "$first/etc/default"
cp "$root/usr/sbin/vexa-relayd" "$first/usr/bin/vexa-relayd"
cp "$root/lib/systemd/system/vexa-relayd.service" "$first/usr/lib/systemd/system/"
cp "$root/etc/default/vexa-relayd" "$first/etc/default/vexa-relayd"
printf '%s\n' 'Package: vexa-relayd' 'Version: 0.1.0' 'Architecture: amd64' \
  'Maintainer: Vexa Relay team <vexa-relay@localhost>' 'Description: the first package' >"$first/DEBIAN/control"
echo /etc/default/vexa-relayd >"$first/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$first" "$work/first.deb" >/dev/null
sandbox="$work/merged"
mkdir -p "$sandbox/var/lib/dpkg/info" "$sandbox/var/lib/dpkg/updates" "$sandbox/var/lib/dpkg/triggers" \
  "$sandbox/usr/lib" "$sandbox/usr/bin" "$sandbox/usr/sbin"
for dir in lib bin sbin; do ln -s "usr/$dir" "$sandbox/$dir"; done
touch "$sandbox/var/lib/dpkg/status" "$sandbox/var/lib/dpkg/available"
wants="$sandbox/etc/systemd/system/multi-user.target.wants/vexa-relayd.service"
dpkg_in_sandbox -i "$work/first.deb"
mkdir -p "$(dirname "$wants")"
ln -s /usr/lib/systemd/system/vexa-relayd.service "$wants"
echo 'VEXA_RELAYD_OPTS="--port 9000"' >"$sandbox/etc/default/vexa-relayd"
dpkg_in_sandbox -i --force-confold "$daemon_deb"
[[ -f "$sandbox/lib/systemd/system/vexa-relayd.service" ]] || fail "an upgrade from the first package lost the unit"
[[ -x "$sandbox/usr/sbin/vexa-relayd" && ! -e "$sandbox/usr/bin/vexa-relayd" ]] ||
  fail "an upgrade from the first package did not move the daemon to /usr/sbin"
grep -q -- '--port 9000' "$sandbox/etc/default/vexa-relayd" || fail "an upgrade replaced the operator's defaults file"
dpkg_in_sandbox -P vexa-relayd
[[ ! -e "$wants" && ! -L "$wants" ]] || fail "a purge after an upgrade from the first package leaves the unit's link"

echo "check-package: $(ls "$packages"/*.deb | wc -l) packages: lintian clean of errors and warnings, programs" \
  "stripped and hardened, files and maintainer scripts as expected"
