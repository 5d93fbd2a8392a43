#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need;
# with --daemon only what building and running sonvale-discoveryd needs (the
# install script's case). Idempotent: does nothing (and says nothing) when
# all are present.
set -euo pipefail

daemon_packages=(
  build-essential cmake ninja-build pkg-config libavahi-client-dev avahi-daemon dbus systemd
)
packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  juce-modules-source
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libasound2-dev libflac-dev libvorbis-dev libogg-dev
  libboost1.81-dev libssl-dev libopus-dev libavcodec-dev libavutil-dev
  nlohmann-json3-dev libavahi-client-dev avahi-daemon avahi-utils dbus
  libqrencode-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
  python3 python3-pytest python3-websockets zbar-tools xvfb xauth iproute2 util-linux systemd
  libpng-dev libjpeg-dev
  imagemagick fonts-dejavu-core openssl
  ca-certificates curl
  systemd-container debootstrap
  ardour
)

case "${1:-}" in
  "") ;;
  --daemon) packages=("${daemon_packages[@]}") ;;
  *) echo "setup: unknown argument $1" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
