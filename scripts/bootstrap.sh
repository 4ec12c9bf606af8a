#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Runs `apt-get update` at most once, and installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins
  nettle-dev libicu-dev libcli11-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  socat gnuplot-nox
  # the release build with the second compiler, the manual page, the Debian packages (built by
  # debhelper, checked by lintian)
  clang help2man file dpkg-dev debhelper lintian
  # the cluster: NATS with JetStream and its C client; HAProxy in front of the nodes in the tests;
  # curl for the health checks of scripts/cluster-demo.sh
  nats-server libnats-dev haproxy curl
  # the code's format (make format, checked by make test)
  clang-format-14
)
for option in "$@"; do
  case "$option" in
    # Extra packages for trying the window by hand and for its screenshot script.
    --desktop) packages+=(xvfb xauth x11-apps trayer xdotool imagemagick) ;;
    # clang with libFuzzer and the sanitizer run-times (compiler-rt), and the symbolizer for
    # readable reports: what `make fuzz` needs.
    --fuzz) packages+=(clang-14 libclang-rt-14-dev llvm-14) ;;
    *) echo "bootstrap: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
