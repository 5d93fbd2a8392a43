"""Two network namespaces joined by veth, each with its own dbus-daemon and
avahi-daemon, for tests of DNS-SD and the discovery daemon.

Usage (pytest):

    from netns_rig import Rig
    with Rig() as rig:
        proc = rig.spawn("a", ["./my-program"], stdout=subprocess.PIPE)
        rig.wait_for(lambda: rig.browse("b"), "service seen")

Each namespace has a state folder holding its bus socket, avahi's runtime
folder and configuration. Everything that talks to avahi in a namespace runs
through `wrap()`: `ip netns exec` into the namespace, then `unshare -m` with
the namespace's folders bind-mounted over /run/dbus and /run/avahi-daemon, so
the host's own bus and avahi (running or not) are never seen or disturbed.

Every namespace name starts with PREFIX and carries the creating process id;
a new Rig removes the namespaces (and kills the processes) of rigs whose
process has died, so a killed test run leaves nothing behind for long.
Teardown runs on every exit path of the `with` block, at interpreter exit and
on SIGTERM.
"""

import atexit
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

PREFIX = "sonvt-"
SERVICE_TYPE = "_sonvale._tcp"


class RigError(RuntimeError):
    pass


class BrowseIncomplete(RigError):
    """avahi-browse was cut off before it finished resolving."""


def require_root():
    """Raises RigError with a clear message when namespaces cannot be made."""
    if os.geteuid() != 0:
        raise RigError("network-namespace tests need root (CI runs them as root)")
    for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            raise RigError(f"{tool} is missing: run tools/setup.sh")


def _run(argv, check=True, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if check and r.returncode != 0:
        raise RigError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return r


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _kill_namespace_processes(ns):
    r = _run(["ip", "netns", "pids", ns], check=False)
    pids = [int(p) for p in r.stdout.split() if p.isdigit()]
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if _pid_alive(p)]
            time.sleep(0.05)


def remove_stale():
    """Deletes namespaces of earlier rigs whose process is gone."""
    r = _run(["ip", "netns", "list"], check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        parts = name[len(PREFIX):].split("-")
        if parts and parts[0].isdigit() and _pid_alive(int(parts[0])) and int(parts[0]) != os.getpid():
            continue
        _kill_namespace_processes(name)
        _run(["ip", "netns", "del", name], check=False)


_DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""

_AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=yes
allow-interfaces={interfaces}
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
[rlimits]
"""


class Namespace:
    def __init__(self, rig, key, name, state):
        self.rig = rig
        self.key = key
        self.name = name
        self.state = state
        self.run_dbus = os.path.join(state, "run-dbus")
        self.run_avahi = os.path.join(state, "run-avahi")
        self.services = os.path.join(state, "avahi-services")
        self.dbus_conf = os.path.join(state, "dbus.conf")
        self.avahi_conf = os.path.join(state, "avahi-daemon.conf")
        self.interfaces = []  # veth names avahi may use (including future ones)
        self.dbus = None
        self.avahi = None
        self.address = None


class Rig:
    """Namespaces "a" and "b" joined by veth va0 (10.231.N.1/24) -- vb0 (.2)."""

    def __init__(self, extra_links=2, log_dir=None):
        require_root()
        remove_stale()
        self.id = f"{os.getpid()}-{int(time.time() * 1000) % 100000}"
        self.base = tempfile.mkdtemp(prefix="sonvale-rig-")
        self.log_dir = log_dir or self.base
        self.extra_links = extra_links
        self.ns = {}
        self.procs = []
        self.subnet = 231
        self._closed = False
        atexit.register(self.close)
        _install_sigterm()
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    # ---- construction ----

    def _build(self):
        # The mount points of the per-namespace folders. A machine where the
        # host's bus or avahi never ran may lack them; an empty folder in its
        # usual place changes nothing for them.
        for d in ("/run/dbus", "/run/avahi-daemon"):
            os.makedirs(d, mode=0o755, exist_ok=True)
        for key in ("a", "b"):
            name = f"{PREFIX}{self.id}-{key}"
            state = os.path.join(self.base, key)
            ns = Namespace(self, key, name, state)
            for d in (state, ns.run_dbus, ns.run_avahi, ns.services):
                os.makedirs(d, exist_ok=True)
            r = _run(["ip", "netns", "add", name], check=False)
            if r.returncode != 0:
                raise RigError(f"cannot create network namespace {name}: {r.stderr.strip()} "
                               "(network-namespace tests need root and namespace support)")
            self.ns[key] = ns
            _run(["ip", "-n", name, "link", "set", "lo", "up"])
            ns.interfaces = [f"v{key}{i}" for i in range(self.extra_links + 1)]
        self.add_link(0)
        for ns in self.ns.values():
            with open(ns.dbus_conf, "w") as f:
                f.write(_DBUS_CONF.format(socket=os.path.join(ns.run_dbus, "system_bus_socket")))
            with open(ns.avahi_conf, "w") as f:
                f.write(_AVAHI_CONF.format(host=f"sonvt-{ns.key}", interfaces=",".join(ns.interfaces)))
            self.start_dbus(ns.key)
            self.start_avahi(ns.key)

    def add_link(self, index):
        """veth va<index> in "a" -- vb<index> in "b", 10.231+index.x/24, up."""
        a, b = self.ns["a"], self.ns["b"]
        va, vb = f"va{index}", f"vb{index}"
        _run(["ip", "link", "add", f"{va}-{self.id}"[:15], "type", "veth",
              "peer", "name", f"{vb}-{self.id}"[:15]])
        for ns, tmp, final, host in ((a, f"{va}-{self.id}"[:15], va, 1), (b, f"{vb}-{self.id}"[:15], vb, 2)):
            _run(["ip", "link", "set", tmp, "netns", ns.name])
            _run(["ip", "-n", ns.name, "link", "set", tmp, "name", final])
            _run(["ip", "-n", ns.name, "addr", "add", f"10.{self.subnet + index}.0.{host}/24", "dev", final])
            _run(["ip", "-n", ns.name, "link", "set", final, "up"])
            if index == 0:
                ns.address = f"10.{self.subnet}.0.{host}"

    def remove_link(self, index):
        _run(["ip", "-n", self.ns["a"].name, "link", "del", f"va{index}"], check=False)

    # ---- running things inside ----

    def wrap(self, key, argv):
        """argv that runs `argv` inside namespace `key` with its bus and avahi folders."""
        ns = self.ns[key]
        script = ("set -e; "
                  f"mount --bind {shlex.quote(ns.run_dbus)} /run/dbus; "
                  f"mount --bind {shlex.quote(ns.run_avahi)} /run/avahi-daemon; "
                  f"if [ -d /etc/avahi/services ]; then mount --bind {shlex.quote(ns.services)} /etc/avahi/services; fi; "
                  'exec "$@"')
        return ["ip", "netns", "exec", ns.name, "unshare", "-m", "--propagation", "private",
                "sh", "-c", script, "sh", *argv]

    def spawn(self, key, argv, log_name=None, **kw):
        """Starts a process inside a namespace; it is killed at teardown."""
        if log_name and "stdout" not in kw:
            kw["stdout"] = open(os.path.join(self.log_dir, log_name), "w")
            kw["stderr"] = subprocess.STDOUT
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(self.wrap(key, argv), start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def run(self, key, argv, timeout=30, check=True):
        r = subprocess.run(self.wrap(key, argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RigError(f"{argv} in {key} failed ({r.returncode}): {r.stderr.strip()}")
        return r

    # ---- daemons ----

    def start_dbus(self, key):
        ns = self.ns[key]
        sock = os.path.join(ns.run_dbus, "system_bus_socket")
        if os.path.exists(sock):
            os.unlink(sock)
        ns.dbus = self.spawn(key, ["dbus-daemon", f"--config-file={ns.dbus_conf}", "--nofork", "--nopidfile"],
                             log_name=f"dbus-{key}.log")
        self.wait_for(lambda: os.path.exists(sock), f"bus socket of {key}", timeout=20)

    def start_avahi(self, key):
        ns = self.ns[key]
        for f in os.listdir(ns.run_avahi):
            os.unlink(os.path.join(ns.run_avahi, f))
        ns.avahi = self.spawn(key, ["avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits",
                                    "-f", ns.avahi_conf], log_name=f"avahi-{key}.log")
        # Ready once it answers on the bus.
        self.wait_for(lambda: self.run(key, ["avahi-browse", "-at"], timeout=10, check=False).returncode == 0,
                      f"avahi-daemon of {key}", timeout=30)

    def _stop(self, proc, sig=signal.SIGTERM):
        if proc and proc.poll() is None:
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)

    def kill_avahi(self, key, sig=signal.SIGTERM):
        self._stop(self.ns[key].avahi, sig)

    def kill_dbus(self, key):
        self._stop(self.ns[key].dbus)

    # ---- looking from the peer ----

    def browse(self, key, service_type=SERVICE_TYPE):
        """Resolved services seen from namespace `key`: dicts with interface,
        protocol, name, type, domain, host, address, port, txt (list)."""
        # avahi-browse -t waits for every resolve to end; one for a record that
        # a killed daemon left in the peer's cache can hang. A cut-off listing
        # proves neither presence nor absence, so wait_for asks again.
        try:
            r = self.run(key, ["avahi-browse", "-rpt", service_type], timeout=15, check=False)
        except subprocess.TimeoutExpired as e:
            raise BrowseIncomplete(f"avahi-browse in {key} did not finish") from e
        found = []
        for line in r.stdout.splitlines():
            f = line.split(";")
            if len(f) < 10 or f[0] != "=":
                continue
            found.append({
                "interface": f[1], "protocol": f[2], "name": _unescape(f[3]), "type": f[4],
                "domain": f[5], "host": f[6], "address": f[7], "port": int(f[8]),
                "txt": _parse_txt(";".join(f[9:])),
            })
        return found

    def wait_for(self, predicate, what, timeout=60, interval=0.2):
        """Polls `predicate` until it returns something true; fails after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = predicate()
            except BrowseIncomplete:
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise RigError(f"timed out waiting for {what}")
            time.sleep(interval)

    # ---- teardown ----

    def close(self):
        if self._closed:
            return
        self._closed = True
        for p in reversed(self.procs):
            try:
                self._stop(p)
            except Exception:
                pass
        for ns in self.ns.values():
            _kill_namespace_processes(ns.name)
            _run(["ip", "netns", "del", ns.name], check=False)
        shutil.rmtree(self.base, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _unescape(text):
    """avahi-browse -p writes some bytes of names as \\DDD (decimal)."""
    out = bytearray()
    i = 0
    raw = text.encode()
    while i < len(raw):
        if raw[i] == 0x5C and i + 3 < len(raw) and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i] == 0x5C and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode(errors="replace")


def _parse_txt(field):
    """avahi-browse -p TXT field: "k=v" "k2=v2" (quoted, space separated)."""
    items, cur, inside = [], [], False
    for ch in field:
        if ch == '"':
            if inside:
                items.append("".join(cur))
                cur = []
            inside = not inside
        elif inside:
            cur.append(ch)
    return items


_sigterm_installed = False


def _install_sigterm():
    """A SIGTERM (ctest's timeout) unwinds like an exception so teardown runs."""
    global _sigterm_installed
    if _sigterm_installed:
        return
    try:
        signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt("SIGTERM")))
        _sigterm_installed = True
    except ValueError:
        pass  # not the main thread
