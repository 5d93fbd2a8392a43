#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and fetches the UI face; with --daemon only the packages that building and
# running sonvale-discoveryd need (the install script's case), nothing else.
# Idempotent: does nothing (and says nothing) when all are present.
set -euo pipefail

daemon_packages=(
  build-essential cmake ninja-build pkg-config libavahi-client-dev avahi-daemon dbus systemd
)
packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  juce-modules-source patch  # patch: the build patches a copy of the framework's VST3 wrapper
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libxtst-dev libasound2-dev libflac-dev libvorbis-dev libogg-dev
  libboost1.81-dev libssl-dev libopus-dev libavcodec-dev libavutil-dev
  nlohmann-json3-dev libavahi-client-dev avahi-daemon avahi-utils dbus
  libqrencode-dev libicu-dev libharfbuzz-dev
  libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
  python3 python3-pytest python3-websockets zbar-tools xvfb xauth iproute2 util-linux systemd nftables
  ufw iptables  # the connection check reads ufw over iptables-nft; its tests load ufw in namespaces only
  mount procps  # mount --bind in the namespace rigs; sysctl, ps and pgrep (not in a minbase tree)
  libnss-myhostname  # "localhost" resolves where /etc/hosts is missing, as in a debootstrap tree
  libpng-dev libjpeg-dev
  imagemagick fonts-dejavu-core openssl
  fonts-jetbrains-mono fonts-noto-core fonts-noto-cjk fonts-symbola
  ca-certificates curl  # the face download below
  systemd-container debootstrap
  ardour
)

daemon_only=0
case "${1:-}" in
  "") ;;
  --daemon) packages=("${daemon_packages[@]}"); daemon_only=1 ;;
  *) echo "setup: unknown argument $1" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The daemon needs no face (and a fresh system has no curl).
[ $daemon_only -eq 0 ] || exit 0

# Outfit (OFL), the UI face: Debian does not package it. The npm package's
# tarball at a pinned version, checked against its hash before anything is
# unpacked; only the three TrueType files are kept. The build embeds them from
# here (CMake: SONVALE_OUTFIT_DIR).
outfit_version=0.4.3
outfit_sha256=98579f90ee3f10db86acd26dbd29e18dec66695452cca5056d95425fc837a803
outfit_dir=/usr/local/share/sonvale/outfit-$outfit_version
if [ ! -f "$outfit_dir/Outfit-Bold.ttf" ]; then
  echo "setup: fetching Outfit $outfit_version"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  curl -fsSL --retry 3 -o "$tmp/outfit.tgz" \
    "https://registry.npmjs.org/@expo-google-fonts/outfit/-/outfit-$outfit_version.tgz"
  echo "$outfit_sha256  $tmp/outfit.tgz" | sha256sum -c --quiet -
  tar -xzf "$tmp/outfit.tgz" -C "$tmp" package/400Regular/Outfit_400Regular.ttf \
    package/600SemiBold/Outfit_600SemiBold.ttf package/700Bold/Outfit_700Bold.ttf package/LICENSE_FONT
  "${sudo_cmd[@]}" mkdir -p "$outfit_dir"
  "${sudo_cmd[@]}" cp "$tmp/package/400Regular/Outfit_400Regular.ttf" "$outfit_dir/Outfit-Regular.ttf"
  "${sudo_cmd[@]}" cp "$tmp/package/600SemiBold/Outfit_600SemiBold.ttf" "$outfit_dir/Outfit-SemiBold.ttf"
  "${sudo_cmd[@]}" cp "$tmp/package/LICENSE_FONT" "$outfit_dir/OFL.txt"
  "${sudo_cmd[@]}" cp "$tmp/package/700Bold/Outfit_700Bold.ttf" "$outfit_dir/Outfit-Bold.ttf"
fi
