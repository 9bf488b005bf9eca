#!/usr/bin/env bash
# Sets up a Debian machine for building Kastelo, then configures and builds it.
#   ./setup.sh              install packages (as root, or through sudo), configure, build
#   ./setup.sh --deps-only  install the packages only
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  clang clang-format libclang-rt-14-dev
  libssl-dev openssl zlib1g-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nettle-dev
  xvfb xauth xclip xsel gir1.2-gtk-3.0
  poppler-utils
  locales
  dbus libdbus-1-dev python3-dbus python3-gi libglib2.0-bin
  at-spi2-core libatspi2.0-dev xdotool
  procps
  slapd ldap-utils libldap-dev
  chromium firefox-esr
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # The tests run a private directory server of their own: the package sets up none.
  echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "${1:-}" = "--deps-only" ] && exit 0

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
echo "Built into build/. Run all tests with ./test.sh; start the stand-in server with ./build/tests/peer/kastelo-peer (see README.md)."
