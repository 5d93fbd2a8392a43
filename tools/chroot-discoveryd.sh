#!/usr/bin/env bash
# CI's check that the daemon's install command works on a pristine Debian 12:
# in a fresh copy of a debootstrap minbase tree, `bash
# tools/install-discoveryd.sh` (the README's command: tools/setup.sh --daemon,
# the daemon-only build, the install) must succeed, and the installed program
# must start. Needs root, debootstrap and the Debian mirror apt uses here
# (tools/debian-mirror.sh); fails, saying why, when any is missing.
#
#   sudo bash tools/chroot-discoveryd.sh [--cache DIR]
#
# --cache (default /var/cache/sonvale/daemon-chroot, or
# SONVALE_CHROOT_CACHE): the pristine tree and the downloaded packages, kept
# between runs; each run works in a copy, removed at its end. A tree whose
# debootstrap did not finish is never used: it is made again. Every mount
# lives in a private mount namespace, so none outlives the run, however it
# ends. Runs wait for each other (a lock in the cache). SIGINT, SIGTERM or
# SIGHUP end a run at once: its processes are killed with their namespaces.
# The source is copied from the working folder as it is (no git needed),
# without build folders and caches.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

cache=${SONVALE_CHROOT_CACHE:-/var/cache/sonvale/daemon-chroot}
while [ $# -gt 0 ]; do
  case "$1" in
    --cache)
      [ $# -ge 2 ] || { echo "chroot-discoveryd: --cache needs a folder" >&2; exit 2; }
      cache=$2; shift 2 ;;
    *) echo "chroot-discoveryd: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$cache" in /*) ;; *) cache=$caller/$cache ;; esac

fail() { echo "chroot-discoveryd: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (CI runs as root)"
for tool in debootstrap unshare chroot flock setsid tar; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash tools/setup.sh installs it)"
done
mirror=$(bash tools/debian-mirror.sh) || fail "no Debian mirror to fetch from"

base=$cache/base
tree=$cache/run
debs=$cache/debs

# Removes a tree of ours; refuses one with something mounted in it (mounts
# of ours never leave their namespace, so that is someone else's).
remove_tree() {
  [ -e "$1" ] || return 0
  if awk -v t="$1" '$5 == t || index($5, t "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    fail "something is mounted under $1: unmount it first"
  fi
  rm -rf --one-file-system "$1"
}

started=$SECONDS
# The long steps run in a session of their own, waited for in the
# background: bash runs a trap only between commands, and the first process
# of a new PID namespace ignores signals from outside. A signal kills the
# step's whole session; its namespaces, and every mount in them, end with it.
step=
end_step() {
  trap '' INT TERM HUP
  if [ -n "$step" ]; then
    kill -KILL -- "-$step" 2>/dev/null || true
    wait "$step" 2>/dev/null || true
  fi
  echo "chroot-discoveryd: interrupted" >&2
  exit "$1"
}
trap 'end_step 130' INT
trap 'end_step 143' TERM
trap 'end_step 129' HUP
# Runs "$@" as the current step; its exit status.
run_step() {
  setsid "$@" &
  step=$!
  local s=0
  wait "$step" || s=$?
  step=
  return $s
}

mkdir -p "$cache"
exec 9>"$cache/lock"
run_step flock -w 3600 9 || fail "another run held $cache/lock for an hour"

if [ ! -e "$base/etc/os-release" ]; then
  # A half-built tree (an interrupted run) is made anew; the packages
  # debootstrap fetched before stay in its cache.
  remove_tree "$base.new"
  remove_tree "$base"
  mkdir -p "$cache/debootstrap-debs"
  echo "chroot-discoveryd: debootstrap of Debian 12 (minbase) from $mirror"
  if ! run_step unshare --mount debootstrap --variant=minbase --cache-dir="$cache/debootstrap-debs" \
      bookworm "$base.new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log" >&2
    remove_tree "$base.new"
    fail "debootstrap did not finish (log: $cache/debootstrap.log)"
  fi
  mv "$base.new" "$base"
  echo "chroot-discoveryd: debootstrap took $((SECONDS - started)) s"
fi
# Only an empty mount point stays on disk: the run's tree is a tmpfs.
remove_tree "$tree"
mkdir -p "$tree" "$debs/partial"

# Inside: its own mount and process namespaces (every mount and process ends
# with them), /proc, /dev and the package cache bound in; the README's
# command, then the installed program must start.
inside_script='
set -euo pipefail
cd /root/sonvale
bash tools/install-discoveryd.sh
# Packages of versions the mirror no longer has leave the kept cache.
apt-get -qq autoclean
program=/usr/local/libexec/sonvale/sonvale-discoveryd
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
"$program" --log-stderr --config /nonexistent --socket /root/check.sock 2>/tmp/daemon.log &
daemon=$!
for _ in $(seq 300); do
  grep -q "started uid 0" /tmp/daemon.log && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
grep -q "started uid 0" /tmp/daemon.log || { echo "the installed daemon did not start:" >&2; cat /tmp/daemon.log >&2; exit 1; }
echo "chroot-discoveryd: installed; $(dpkg-query -W -f="\${db:Status-Abbrev}\n" | grep -c "^ii") packages in the tree"
'
status=0
run_step unshare --mount --pid --fork --kill-child -- bash -c '
  set -euo pipefail
  base=$1 tree=$2 debs=$3 mirror=$4 script=$5 cache=$6
  # A fresh copy of the pristine tree, in memory: it ends with this namespace.
  mount -t tmpfs -o size=4g,mode=0755 sonvale-chroot "$tree"
  cp -a "$base/." "$tree/"
  # apt in the tree uses the same mirror as here, and the resolver of this machine.
  echo "deb $mirror bookworm main" > "$tree/etc/apt/sources.list"
  rm -f "$tree/etc/resolv.conf"
  cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
  # The working copy as it is now, without git, build folders and caches.
  mkdir -p "$tree/root/sonvale"
  # (A cache kept inside the checkout stays out too.)
  tar --exclude=./.git --exclude="./build*" --exclude=./.ccache --exclude=__pycache__ --exclude="*.pyc" \
    --exclude=.pytest_cache --exclude="./${cache#"$PWD"/}" -cf - . | tar -xf - -C "$tree/root/sonvale"
  mount -t proc proc "$tree/proc"
  mount --rbind /dev "$tree/dev"
  mount --bind "$debs" "$tree/var/cache/apt/archives"
  exec chroot "$tree" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive bash -c "$script"
 ' chroot-discoveryd "$base" "$tree" "$debs" "$mirror" "$inside_script" "$cache" || status=$?

if [ $status -ne 0 ]; then
  fail "the install in a fresh Debian 12 tree exited $status"
fi
echo "chroot-discoveryd: passed in $((SECONDS - started)) s"
