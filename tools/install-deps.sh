#!/usr/bin/env bash
# Installs every Debian package this project needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git make
  # libraries
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev brotli zlib1g-dev
  libarchive-dev woff2
  # window shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 minisign curl procps tar gzip xz-utils
  xvfb xauth x11-utils x11-apps xdotool imagemagick dbus-x11 at-spi2-core libx11-dev
  chromium fonts-dejavu-core fontconfig
)

missing=()
# Node.js and npm may come from outside Debian's archive (with npm bundled); only ask for Debian's when
# neither command is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
