#!/usr/bin/env bash
# Installs sonvale-discoveryd and its systemd units and enables the socket,
# so systemd starts the daemon on the first connection:
#
#   sudo bash tools/install-discoveryd.sh              build, install, enable
#   sudo bash tools/install-discoveryd.sh --uninstall  disable and remove
#
# DESTDIR=/some/stage installs into a staging folder instead (no root, no
# systemctl); --binary PATH installs that program instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."

destdir=${DESTDIR:-}
binary=""
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary=$2; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    *) echo "install-discoveryd: unknown argument $1" >&2; exit 2 ;;
  esac
done

libexec=$destdir/usr/local/libexec/sonvale
units=$destdir/etc/systemd/system
conf=$destdir/etc/sonvale/discoveryd.conf
have_systemd=0
[ -z "$destdir" ] && [ -d /run/systemd/system ] && have_systemd=1

if [ -z "$destdir" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install-discoveryd: run as root (or set DESTDIR to stage the files)" >&2
  exit 1
fi

if [ $uninstall -eq 1 ]; then
  if [ $have_systemd -eq 1 ]; then
    systemctl disable --now sonvale-discoveryd.socket sonvale-discoveryd.service || true
  fi
  rm -f "$units/sonvale-discoveryd.socket" "$units/sonvale-discoveryd.service" "$libexec/sonvale-discoveryd"
  rmdir "$libexec" 2>/dev/null || true
  [ $have_systemd -eq 1 ] && systemctl daemon-reload
  echo "install-discoveryd: removed (kept $conf)"
  exit 0
fi

if [ -z "$binary" ]; then
  bash tools/setup.sh
  cmake -S . -B build-install -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSONVALE_BUILD_PLUGIN=OFF -DSONVALE_BUILD_TESTS=OFF -DSONVALE_BUILD_BENCH=OFF >/dev/null
  cmake --build build-install --target sonvale-discoveryd -j "$(nproc)" >/dev/null
  binary=build-install/discoveryd/sonvale-discoveryd
fi

install -D -m 0755 "$binary" "$libexec/sonvale-discoveryd"
install -D -m 0644 discoveryd/sonvale-discoveryd.socket "$units/sonvale-discoveryd.socket"
install -D -m 0644 discoveryd/sonvale-discoveryd.service "$units/sonvale-discoveryd.service"
# An edited configuration is the administrator's: never overwritten.
[ -e "$conf" ] || install -D -m 0644 discoveryd/discoveryd.conf "$conf"

if [ $have_systemd -eq 1 ]; then
  systemctl daemon-reload
  systemctl enable --now sonvale-discoveryd.socket
  echo "install-discoveryd: listening on /run/sonvale/com.quillmark.sonvale.discoveryd.sock"
elif [ -z "$destdir" ]; then
  echo "install-discoveryd: files installed; systemd is not running here, so nothing was enabled"
else
  echo "install-discoveryd: staged in $destdir"
fi
