#!/usr/bin/env bash
# Installs sonvale-discoveryd, its system user and its systemd units and
# enables the socket, so systemd starts the daemon on the first connection:
#
#   sudo bash tools/install-discoveryd.sh              build, install, enable
#   sudo bash tools/install-discoveryd.sh --uninstall  disable and remove
#
# Building installs only the Debian packages the daemon needs and compiles
# only the daemon. DESTDIR=/some/stage installs into a staging folder instead
# (no root, no systemctl, no user made); --binary PATH installs that program
# instead of building one. --uninstall keeps the configuration and the system
# user (files it may own outlive it), and removes the folders the install
# made once they are empty.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

# Paths given relative to where the script was called from.
from_caller() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}

destdir=${DESTDIR:-}
[ -z "$destdir" ] || destdir=$(from_caller "$destdir")
binary=""
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --binary)
      [ $# -ge 2 ] || { echo "install-discoveryd: --binary needs a path" >&2; exit 2; }
      binary=$(from_caller "$2"); shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    *) echo "install-discoveryd: unknown argument $1" >&2; exit 2 ;;
  esac
done

libexec=$destdir/usr/local/libexec/sonvale
units=$destdir/etc/systemd/system
sysusers=$destdir/usr/local/lib/sysusers.d
conf=$destdir/etc/sonvale/discoveryd.conf
# The folders this script made, so --uninstall removes only those.
made_list=$libexec/installed-folders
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
  made=()
  [ -f "$made_list" ] && mapfile -t made < "$made_list"
  rm -f "$units/sonvale-discoveryd.socket" "$units/sonvale-discoveryd.service" \
    "$sysusers/sonvale-discoveryd.conf" "$libexec/sonvale-discoveryd" "$made_list"
  # Deepest first; a folder someone else put files in stays.
  if [ ${#made[@]} -gt 0 ]; then
    printf '%s\n' "${made[@]}" | LC_ALL=C sort -r | while IFS= read -r folder; do
      rmdir "$folder" 2>/dev/null || true
    done
  fi
  rmdir "$libexec" 2>/dev/null || true
  [ $have_systemd -eq 1 ] && systemctl daemon-reload
  echo "install-discoveryd: removed (kept $conf and the user sonvale-discoveryd)"
  exit 0
fi

if [ -z "$binary" ]; then
  bash tools/setup.sh --daemon
  cmake -S . -B build-install -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVALE_DAEMON_ONLY=ON >/dev/null
  cmake --build build-install --target sonvale-discoveryd -j "$(nproc)" >/dev/null
  binary=$PWD/build-install/discoveryd/sonvale-discoveryd
fi
[ -f "$binary" ] || { echo "install-discoveryd: no program at $binary" >&2; exit 1; }

made=()
make_folder() {
  local folder=$1
  while [ ! -d "$folder" ]; do
    made+=("$folder")
    folder=$(dirname "$folder")
  done
  mkdir -p "$1"
}
for folder in "$libexec" "$units" "$sysusers" "$(dirname "$conf")"; do
  make_folder "$folder"
done
# A reinstall keeps what the first install made on the list.
[ -f "$made_list" ] && mapfile -t -O ${#made[@]} made < "$made_list"
if [ ${#made[@]} -gt 0 ]; then
  printf '%s\n' "${made[@]}" | LC_ALL=C sort -u > "$made_list.new"
  mv "$made_list.new" "$made_list"
fi

install -m 0755 "$binary" "$libexec/sonvale-discoveryd"
install -m 0644 discoveryd/sonvale-discoveryd.socket "$units/sonvale-discoveryd.socket"
install -m 0644 discoveryd/sonvale-discoveryd.service "$units/sonvale-discoveryd.service"
install -m 0644 discoveryd/sonvale-discoveryd.sysusers "$sysusers/sonvale-discoveryd.conf"
# An edited configuration is the administrator's: never overwritten.
[ -e "$conf" ] || install -m 0644 discoveryd/discoveryd.conf "$conf"

if [ -z "$destdir" ]; then
  if command -v systemd-sysusers >/dev/null; then
    systemd-sysusers "$sysusers/sonvale-discoveryd.conf"
  else
    echo "install-discoveryd: systemd-sysusers is missing: the user sonvale-discoveryd was not made" >&2
  fi
fi

if [ $have_systemd -eq 1 ]; then
  systemctl daemon-reload
  systemctl enable --now sonvale-discoveryd.socket
  echo "install-discoveryd: listening on /run/sonvale/com.quillmark.sonvale.discoveryd.sock"
elif [ -z "$destdir" ]; then
  echo "install-discoveryd: files installed; systemd is not running here, so nothing was enabled"
else
  echo "install-discoveryd: staged in $destdir"
fi
