"""Runs as root inside the booted Debian 12 container that
tools/nspawn-discoveryd.sh makes: installs the discovery daemon with the
README's command and checks it as systemd runs it. Prints one PASS or FAIL
line a check and "N passed, N failed" at the end; exits 1 on any failure.

    python3 check_discoveryd.py SOURCE_DIR [PROGRAM]

PROGRAM, when given, is installed instead of building one (--binary)."""
import contextlib
import os
import pwd
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svip  # noqa: E402

SOCKET = "/run/sonvale/com.quillmark.sonvale.discoveryd.sock"
SERVICE = "sonvale-discoveryd.service"
SOCKET_UNIT = "sonvale-discoveryd.socket"
USER = "sonvale-discoveryd"
TXT = {"codec": "opus", "channels": "2", "sampleRate": "48000", "hasPin": "false", "sessionId": "s3ss10n"}
IDLE_S = 60
passed, failed = [], []


def check(what, ok, detail=""):
    (passed if ok else failed).append(what)
    print(("PASS " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + str(detail).strip()),
          flush=True)
    return ok


def run(*argv, timeout=120, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def active(unit):
    return run("systemctl", "is-active", unit).stdout.strip()


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.5)
    return predicate()


def journal(since):
    return run("journalctl", "-q", "-o", "cat", "--since", since, "-u", SERVICE).stdout


def listener():
    """A loopback TCP port that listens, as a plug-in's stream server does."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


def browse():
    """Names and TXT records avahi shows for _sonvale._tcp."""
    out = run("avahi-browse", "-rpt", "_sonvale._tcp", timeout=30).stdout
    seen = {}
    for line in out.splitlines():
        f = line.split(";")
        if len(f) >= 10 and f[0] == "=":
            seen.setdefault(f[3].replace("\\032", " "), set()).update(
                t.strip('"') for t in ";".join(f[9:]).split('" "'))
    return seen


# A client run as another user: registers, says what it got, then holds the
# registration until its standard input closes.
AS_USER = r'''
import socket, sys
sys.path.insert(0, %r)
import svip
try:
    c = svip.Client(%r)
except OSError as e:
    print("connect failed", e, flush=True); sys.exit(0)
c.try_send(svip.hello())
try:
    got = c.receive(10)
except (TimeoutError, ConnectionResetError):
    got = None
if got is None:
    print("closed", flush=True); sys.exit(0)
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(8)
print("register", c.request(svip.register(1, sys.argv[1], l.getsockname()[1], %r)), flush=True)
sys.stdin.read()
'''


def as_user(name, service_name):
    script = AS_USER % (os.path.dirname(os.path.abspath(__file__)), SOCKET, TXT)
    p = subprocess.Popen(["setpriv", "--reuid", name, "--regid", name, "--init-groups",
                          "/usr/bin/python3", "-c", script, service_name],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p, p.stdout.readline().strip()


# A member of audio looping connect, hello, register, close for some seconds;
# prints how many rounds it made.
LOOP = r'''
import socket, sys, time
sys.path.insert(0, %r)
import svip
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(8)
rounds, end = 0, time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    with svip.Client(%r) as c:
        c.request(svip.hello())
        c.request(svip.register(1, "Nspawn Loop", l.getsockname()[1], %r))
    rounds += 1
print(rounds, flush=True)
'''


def avahi_away_while_a_client_loops():
    """avahi stopped and masked (so D-Bus cannot start it): its absence is one
    journal line however often a client registers, and its return one more."""
    units = ("avahi-daemon.socket", "avahi-daemon.service")
    since = time.strftime("%Y-%m-%d %H:%M:%S")
    time.sleep(1)
    run("systemctl", "mask", "--now", *units)
    try:
        script = LOOP % (os.path.dirname(os.path.abspath(__file__)), SOCKET, TXT)
        out = run("setpriv", "--reuid", "member", "--regid", "member", "--init-groups", "/usr/bin/python3", "-c",
                  script, "5")
        rounds = int(out.stdout.strip() or 0)
        time.sleep(2)
        away = journal(since).count("avahi unavailable")
        print("avahi masked, a member looping for 5 s: %d rounds, %d 'avahi unavailable' lines" % (rounds, away),
              flush=True)
        check("avahi away: one line for %d registers" % rounds, rounds >= 5 and away == 1, out.stdout + out.stderr)
    finally:
        run("systemctl", "unmask", *units)
        run("systemctl", "start", *units)
    wait_for(lambda: run("avahi-browse", "-at", timeout=10).returncode == 0, 30)
    with listener() as held, svip.Client(SOCKET) as c:
        c.request(svip.register(1, "Nspawn Back", held.getsockname()[1], TXT))
        back = wait_for(lambda: "avahi is back" in journal(since), 20)
    log = journal(since)
    check("avahi back: one line", back and log.count("avahi is back") == 1 and log.count("avahi unavailable") == 1,
          log[-800:])
    run("systemctl", "stop", SERVICE)


def starts_since(since):
    return journal(since).count("unknown key colour")


def result(unit):
    return "%s (%s)" % (active(unit), run("systemctl", "show", "-P", "Result", unit).stdout.strip())


def broken_configuration():
    """A broken configuration file: what systemd does with the daemon, and
    whether the journal line's recovery command brings it back."""
    conf = "/etc/sonvale/discoveryd.conf"
    with open(conf) as f:
        good = f.read()

    def write(broken):
        with open(conf, "w") as f:
            f.write(good + ("colour = red\n" if broken else ""))
    run("systemctl", "stop", SERVICE)
    since = time.strftime("%Y-%m-%d %H:%M:%S")
    time.sleep(1)
    write(True)
    try:
        # One client waiting: its connection starts the daemon.
        with svip.Client(SOCKET) as c:
            t0 = time.monotonic()
            time.sleep(20)
            starts = starts_since(since)
            took = time.monotonic() - t0
            state = active(SOCKET_UNIT)
            print("broken configuration, one client: %d starts in %.0f s, socket %s" % (starts, took, state),
                  flush=True)
            check("broken configuration: started again every 2 s (%d starts in %.0f s)" % (starts, took),
                  took / 2.6 <= starts <= took / 2 + 1)
            check("broken configuration: the socket still listens", state == "active", state)
            write(False)
            check("the file fixed: the next start runs the daemon",
                  wait_for(lambda: active(SERVICE) == "active", 5), result(SERVICE))
            check("and the waiting client is answered", c.request(svip.hello()).get("ok") is True)
        log = journal(since)
        said = [line for line in log.splitlines() if "unknown key colour" in line]
        check("the journal line names the line and the recovery command", said and re.search(
            r"line \d+: unknown key colour; fix the file, then run: systemctl reset-failed sonvale-discoveryd.service "
            r"sonvale-discoveryd.socket; systemctl restart sonvale-discoveryd.socket$", said[-1]),
            said[-1:] or log[-500:])
        recovery = said[-1].split("then run: ", 1)[1] if said else ""

        # Starts faster than RestartSec: systemd's start limit stops them
        # and fails the socket.
        write(True)
        for _ in range(6):
            run("systemctl", "restart", SERVICE)
        with contextlib.suppress(OSError), svip.Client(SOCKET):
            time.sleep(1)
        print("after six quick restarts: socket %s, service %s" % (result(SOCKET_UNIT), result(SERVICE)), flush=True)
        check("starts faster than that fail the socket", active(SOCKET_UNIT) == "failed", result(SOCKET_UNIT))
        write(False)
        # The file fixed, the socket restarted alone, a plug-in connecting.
        plain = run("systemctl", "restart", SOCKET_UNIT)
        with contextlib.suppress(OSError), svip.Client(SOCKET):
            time.sleep(1)
        print("the file fixed, plain socket restart: exit %d %s; then a client: socket %s, service %s" % (
            plain.returncode, (plain.stdout + plain.stderr).strip()[:200], result(SOCKET_UNIT), result(SERVICE)),
            flush=True)
        check("a plain socket restart fails again at the next client", active(SOCKET_UNIT) == "failed",
              result(SOCKET_UNIT))
    finally:
        write(False)
    # The journal's own commands, as an admin pastes them.
    results = [run(*command.split()) for command in recovery.split("; ") if command]
    check("the journal's recovery command runs", len(results) == 2 and all(r.returncode == 0 for r in results),
          [(r.args, r.stdout + r.stderr) for r in results])
    if check("and the socket listens again", wait_for(lambda: active(SOCKET_UNIT) == "active", 10),
             result(SOCKET_UNIT)):
        with svip.Client(SOCKET) as c:
            check("and the next client is answered", c.request(svip.hello()).get("ok") is True)
    else:
        # Brought back all the same, so that the checks after this one run.
        run("systemctl", "reset-failed", SERVICE, SOCKET_UNIT)
        run("systemctl", "restart", SOCKET_UNIT)
    run("systemctl", "stop", SERVICE)


def main():
    source = sys.argv[1]
    program = sys.argv[2] if len(sys.argv) > 2 else None
    start = time.strftime("%Y-%m-%d %H:%M:%S")

    # An advertisable interface: a veth pair in the container's own network
    # namespace, avahi on one end only.
    run("ip", "link", "add", "sv0", "type", "veth", "peer", "name", "sv1")
    run("sysctl", "-qw", "net.ipv6.conf.sv1.disable_ipv6=1")
    run("ip", "addr", "add", "192.0.2.1/24", "dev", "sv0")
    run("ip", "link", "set", "sv1", "up")
    run("ip", "link", "set", "sv0", "up")
    check("avahi-daemon runs", wait_for(lambda: run("avahi-browse", "-at", timeout=10).returncode == 0, 30))

    before = {p: os.path.exists(p) for p in ("/usr/local/libexec", "/usr/local/lib/sysusers.d", "/etc/sonvale")}
    argv = ["bash", "tools/install-discoveryd.sh"] + (["--binary", program] if program else [])
    t0 = time.monotonic()
    out = run(*argv, cwd=source, timeout=1800)
    check("install with the README's command (%s, %.0f s)" % (" ".join(argv), time.monotonic() - t0),
          out.returncode == 0, out.stdout + out.stderr)
    check("system user %s made by systemd-sysusers" % USER, run("getent", "passwd", USER).returncode == 0)
    check("socket listening before the first client", active(SOCKET_UNIT) == "active" and os.path.exists(SOCKET))
    check("service inactive before the first client", active(SERVICE) == "inactive", active(SERVICE))

    run("useradd", "-M", "-G", "audio", "member")
    run("useradd", "-M", "outsider")

    port_holder = listener()
    root_client = svip.Client(SOCKET)
    check("root: hello answered", root_client.request(svip.hello()).get("ok") is True)
    reply = root_client.request(svip.register(1, "Nspawn Root", port_holder.getsockname()[1], TXT))
    check("root: register ok", reply.get("ok") is True, reply)
    check("service started by the first client", wait_for(lambda: active(SERVICE) == "active", 10))
    pid = run("systemctl", "show", "-P", "MainPID", SERVICE).stdout.strip()
    try:
        uid = os.stat("/proc/%s" % pid).st_uid
        runs_as = pwd.getpwuid(uid).pw_name
    except (OSError, KeyError) as e:
        runs_as = str(e)
    check("daemon runs as %s" % USER, runs_as == USER, runs_as)

    member, said = as_user("member", "Nspawn Member")
    check("member of audio: register ok", said.startswith("register {'ok': True"), said)

    seen = {}

    def both_seen():
        seen.update(browse())
        return "Nspawn Root" in seen and "Nspawn Member" in seen
    check("avahi-browse shows both names", wait_for(both_seen, 30), seen)
    for name in ("Nspawn Root", "Nspawn Member"):
        want = {"%s=%s" % kv for kv in TXT.items()}
        check("avahi-browse shows the TXT of %s" % name, want <= seen.get(name, set()), seen.get(name))

    outsider, said = as_user("outsider", "Nspawn Outsider")
    outsider.wait(30)
    check("outsider refused without reply", said == "closed", said)
    log = journal(start)
    check("refusal logged", "not root and not in group audio" in log, log[-500:])
    check("avahi reached (no client error logged)", "avahi client not available" not in log, log[-500:])

    member.stdin.close()
    member.wait(30)
    root_client.close()
    port_holder.close()
    t0 = time.monotonic()
    stopped = wait_for(lambda: active(SERVICE) != "active", IDLE_S + 30)
    elapsed = time.monotonic() - t0
    check("idle exit %.0f s after the last client left" % elapsed, stopped and elapsed >= IDLE_S - 5,
          active(SERVICE))
    check("idle exit logged and the socket still listening",
          "idle, exiting" in journal(start) and active(SOCKET_UNIT) == "active")
    with svip.Client(SOCKET) as c:
        check("the next client is answered", c.request(svip.hello()).get("ok") is True)
        check("and the service runs again", wait_for(lambda: active(SERVICE) == "active", 10))

    # IPAddressDeny=any is in force: without its loopback exception the
    # check that a registered port listens fails, and every register with it.
    dropin = "/etc/systemd/system/%s.d" % SERVICE
    os.makedirs(dropin, exist_ok=True)
    with open(dropin + "/no-loopback.conf", "w") as f:
        f.write("[Service]\nIPAddressAllow=\n")
    run("systemctl", "daemon-reload")
    run("systemctl", "stop", SERVICE)
    with listener() as held, svip.Client(SOCKET) as c:
        reply = c.request(svip.register(1, "Nspawn Denied", held.getsockname()[1], TXT))
    check("IP traffic denied: without the loopback exception a register is refused",
          reply.get("error") == "port not listening", reply)
    os.remove(dropin + "/no-loopback.conf")
    os.rmdir(dropin)
    run("systemctl", "daemon-reload")
    run("systemctl", "stop", SERVICE)

    broken_configuration()
    avahi_away_while_a_client_loops()

    security = run("systemd-analyze", "security", SERVICE).stdout.strip().splitlines()
    print("systemd-analyze security: " + (security[-1] if security else "no output"), flush=True)

    out = run("bash", "tools/install-discoveryd.sh", "--uninstall", cwd=source)
    check("uninstall", out.returncode == 0, out.stdout + out.stderr)
    left = [p for p in ("/usr/local/libexec/sonvale", "/etc/systemd/system/" + SOCKET_UNIT,
                        "/etc/systemd/system/" + SERVICE, "/usr/local/lib/sysusers.d/sonvale-discoveryd.conf",
                        SOCKET) if os.path.exists(p)]
    left += [p for p, was in before.items() if not was and p != "/etc/sonvale" and os.path.exists(p)]
    check("uninstall leaves nothing but the configuration", not left, left)
    check("the configuration is kept", os.path.exists("/etc/sonvale/discoveryd.conf"))
    check("units gone from systemd", active(SOCKET_UNIT) != "active" and active(SERVICE) != "active")

    print("%d passed, %d failed" % (len(passed), len(failed)), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
