#!/usr/bin/env bash
# Opt-in check of sonvale-discoveryd as a Debian 12 machine runs it: boots a
# minimal Debian 12 tree with systemd-nspawn, installs the daemon with the
# README's command and checks socket activation, the peer check, publishing
# through avahi, the idle exit and the uninstall (tools/nspawn/
# check_discoveryd.py). Needs root, Debian's systemd-container and
# debootstrap, and the Debian mirror apt uses (tools/debian-mirror.sh). CI
# does not run it (tools/chroot-discoveryd.sh checks the install there).
#
#   sudo bash tools/nspawn-discoveryd.sh [--work DIR] [--binary PATH]
#
# --work: where the base tree is kept between runs (default
# /var/tmp/sonvale-nspawn); each run boots a fresh copy of it, removed at the
# end (the container's console stays in console.log there).
# --binary: install this program instead of building one in the container.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
source_dir=$PWD

work=/var/tmp/sonvale-nspawn
binary=""
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    *) echo "nspawn-discoveryd: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$work" in /*) ;; *) work=$caller/$work ;; esac
case "$binary" in /* | "") ;; *) binary=$caller/$binary ;; esac

[ "$(id -u)" -eq 0 ] || { echo "nspawn-discoveryd: run as root" >&2; exit 1; }
for tool in systemd-nspawn debootstrap nsenter unshare tar; do
  command -v "$tool" >/dev/null || {
    echo "nspawn-discoveryd: $tool is missing (apt-get install systemd-container debootstrap)" >&2; exit 1; }
done

base=$work/base
if [ ! -e "$base/etc/os-release" ]; then
  # The mirror apt uses here, and no other host.
  mirror=$(bash tools/debian-mirror.sh)
  echo "nspawn-discoveryd: debootstrap of Debian 12 into $base from $mirror"
  # An interrupted one is made anew; its mounts ended with its namespace.
  rm -rf --one-file-system "$base.new"
  mkdir -p "$work"
  unshare --mount debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,avahi-daemon,avahi-utils,iproute2,python3,passwd,util-linux,procps \
    bookworm "$base.new" "$mirror" > "$work/debootstrap.log"
  mv "$base.new" "$base"
fi

tree=$work/run
rm -rf --one-file-system "$tree"
cp -a "$base" "$tree"
# The working copy as it is now (no git needed), without build folders and caches.
mkdir -p "$tree/root/sonvale" "$tree/opt/sonvale-check"
tar --exclude=./.git --exclude="./build*" --exclude=./.ccache --exclude=__pycache__ --exclude="*.pyc" \
  --exclude=.pytest_cache --exclude="./${work#"$PWD"/}" -cf - . | tar -xf - -C "$tree/root/sonvale"
cp tests/discoveryd/svip.py tools/nspawn/check_discoveryd.py "$tree/opt/sonvale-check/"
program=()
if [ -n "$binary" ]; then
  cp "$binary" "$tree/opt/sonvale-check/sonvale-discoveryd"
  program=(/opt/sonvale-check/sonvale-discoveryd)
else
  # The packages the install script asks for, fetched now: the booted
  # container's network is its own, with no way out.
  systemd-nspawn -q -D "$tree" --register=no --keep-unit --pipe \
    bash -c 'cd /root/sonvale && bash tools/setup.sh --daemon' </dev/null
fi
# avahi on the one end of the container's veth pair that has an address.
sed -i 's/^#*allow-interfaces=.*/allow-interfaces=sv0/' "$tree/etc/avahi/avahi-daemon.conf"

console=$work/console.log
# As Debian 12 boots: the unified cgroup hierarchy, and bpf() for the IP
# firewall of IPAddressDeny= (nspawn refuses it by default, and systemd
# would then quietly run the service without one).
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -q -D "$tree" --boot --private-network \
  --register=no --keep-unit --system-call-filter=bpf \
  --machine="sonvale-check-$$" >"$console" 2>&1 </dev/null &
nspawn=$!
leader=""
stop() {
  if kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null || true  # nspawn asks the container's systemd to power off
    for _ in $(seq 60); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  wait "$nspawn" 2>/dev/null || true
  rm -rf --one-file-system "$tree"
}
trap stop EXIT

# The container's systemd: the process named systemd below nspawn.
for _ in $(seq 60); do
  for child in $(pgrep -P "$nspawn"); do
    for grandchild in $(pgrep -P "$child") "$child"; do
      [ "$(cat "/proc/$grandchild/comm" 2>/dev/null)" = systemd ] && leader=$grandchild
    done
  done
  [ -n "$leader" ] && break
  sleep 0.5
done
if [ -z "$leader" ]; then
  echo "nspawn-discoveryd: the container did not boot; its console:" >&2
  tail -30 "$console" >&2
  exit 1
fi
inside() { nsenter -t "$leader" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Until systemd answers on its private socket, then until it has booted.
state=""
for _ in $(seq 120); do
  state=$(inside systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && break
  sleep 0.5
done
echo "nspawn-discoveryd: Debian $(cat "$tree/etc/debian_version") booted ($state)"
status=0
inside /usr/bin/python3 /opt/sonvale-check/check_discoveryd.py /root/sonvale "${program[@]}" || status=$?
exit $status
