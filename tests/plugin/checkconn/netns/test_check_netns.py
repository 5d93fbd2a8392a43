"""The whole Wi-Fi connection check in network namespaces of the test's own.

The stream (the check probe: a LAN server, its DNS-SD registration, then the
gathering with lookups, the report and the blocker) runs in namespace "a" of
the rig, which gets a default route over its veth so that it has a Wi-Fi
address. Namespace "b" is the phones' side; nothing dials outside the rig.
"""

import json
import os
import subprocess
import tempfile

import pytest

from netns_rig import Rig, RigError, _run

PROBE = os.environ.get("SONVALE_CHECK_PROBE", "")
PORT = 47310

# Worst case of a Wi-Fi streaming check with lookups (ms): two self-tests,
# nft (and iptables-save, ip6tables-save under ufw), the dials, the mDNS
# self-check, browse + 12 resolves + one address lookup. The scenes here
# resolve one instance at most.
LIMITS_MS = 2000 + 2000 + 2000 + 2 * 2000 + 2000 + 2000 + 1200 + 12 * 1500 + 1500


def run_probe(rig, args=()):
    r = rig.run("a", [PROBE, "--port", str(PORT), *args], timeout=120)
    line = r.stdout.strip().splitlines()[-1]
    return json.loads(line)


def row(result, label):
    for r in result["rows"]:
        if r["label"] == label:
            return r
    raise AssertionError(f"no row {label!r} in {result['rows']}")


@pytest.fixture
def rig():
    with Rig(extra_links=0) as r:
        _run(["ip", "-n", r.ns["a"].name, "route", "add", "default", "via", r.ns["b"].address])
        yield r


def copied_line(result, label):
    """One "label: value" line of the copied report."""
    for line in result["copied"].splitlines():
        if line.startswith(label + ": "):
            return line
    raise AssertionError(f"no line {label!r} in the copied report:\n{result['copied']}")


def report(name, result):
    print(f"\nscene {name}: whole check {result['ms']} ms (sum of limits {LIMITS_MS} ms); "
          f"status {result['status']} {result['title']!r}, blocker {result['blocker']}")
    said = [f"{r['label']} = {r['value']!r} ({r['state']})" for r in result.get("rows", [])
            if r["label"] in ("Incoming connections allowed", "Found automatically (mDNS / DNS-SD)")]
    said += [line for line in result["copied"].splitlines()
             if line.startswith(("Incoming connections:", "Firewall for"))]
    print("  " + "\n  ".join(said + [f"detail {result['detail']!r}"]))


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"]

USER_RULES_DENYING_THE_PORT = f"""*filter
:ufw-user-input - [0:0]
### RULES ###

### tuple ### deny tcp {PORT} 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport {PORT} -j DROP

### END RULES ###
COMMIT
"""


def copy_probe(folder):
    """The probe copied into `folder` with the command runner's keeper beside
    it, as the plug-in's bundle holds it; the copy's path."""
    probe = os.path.join(folder, "check_probe")
    keeper = os.path.join(folder, "sonvale-command-keeper")
    subprocess.run(["cp", PROBE, probe], check=True)
    subprocess.run(["cp", os.path.join(os.path.dirname(PROBE), "sonvale-command-keeper"), keeper], check=True)
    os.chmod(probe, 0o755)
    os.chmod(keeper, 0o755)
    return probe


def run_scene(rig, user, etc=None, args=("--advertise",)):
    """The probe in namespace "a" as root or as uid 65534 without capabilities
    (as a DAW runs it). `etc` maps paths under /etc to (text or None for a
    FIFO, mode); they are laid over the real /etc in the probe's own mount
    namespace, so the host's files stay as they are."""
    work = tempfile.mkdtemp(prefix="sonvale-scene-")
    try:
        os.chmod(work, 0o755)
        probe = copy_probe(work)
        argv = [probe, "--port", str(PORT), *args]
        if user == "nobody":
            argv = NOBODY + argv
        if etc:
            upper = os.path.join(work, "etc")
            for path, (text, mode) in etc.items():
                target = os.path.join(upper, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if text is None:
                    os.mkfifo(target)
                else:
                    with open(target, "w") as f:
                        f.write(text)
                os.chmod(target, mode)
            # The overlay's own layers live on a tmpfs: whatever /tmp is here.
            layers = os.path.join(work, "layers")
            os.makedirs(layers)
            script = (f"set -e; mount -t tmpfs tmpfs {layers}; cp -a {upper} {layers}/upper; "
                      f"mkdir {layers}/work; "
                      f"mount -t overlay overlay -o lowerdir=/etc,upperdir={layers}/upper,workdir={layers}/work /etc; "
                      'exec "$@"')
            argv = ["sh", "-c", script, "sh", *argv]
        r = rig.run("a", argv, timeout=120)
        result = json.loads(r.stdout.strip().splitlines()[-1])
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    assert result["uid"] == (65534 if user == "nobody" else 0)
    return result


def assert_copied_report_tells_the_headline_truth(result):
    """The whole clipboard: nothing in it says phones get in while the head
    does not, and the test of the own address is not called a reach from
    the network."""
    copied = result["copied"]
    assert "Reachable from network" not in copied, copied
    if result["status"] != 5 or result["title"] != "Ready on this computer":
        assert "Nothing wrong found" not in copied, copied
        assert " allowed" not in copied.split("-- Diagnostic checks --")[1], copied
    if result["title"] == "Couldn't check the firewall":
        assert "  UNKNOWN  Firewall" in copied, copied
        assert "Incoming connections: unknown" in copied, copied


def test_advertised_stream_whose_self_tests_pass_has_no_blocker(rig):
    result = run_probe(rig, ["--advertise"])
    report("passing", result)
    assert result["advertisedAtStart"]
    assert result["wifiAddress"] == rig.ns["a"].address
    assert result["portAnswersLocally"] == 1
    assert result["selfConnectWifi"] == 1
    assert result["advertised"] == 1
    assert result["bonjourSelfLookup"] == 1
    # The machine's own name comes from avahi, and resolves to the veth's IPv4 address.
    assert result["ownName"] == "sonvt-a.local"
    assert result["selfCheck"].startswith("mdns self-check: ipv4=1 ")
    assert not result["advertNoIpv4"]
    assert result["blocker"] == 0
    assert result["status"] == 5  # ready on this computer
    assert row(result, "Found automatically (mDNS / DNS-SD)")["value"] == "OK"
    # nft read as root, nothing filters: off, and the report says so.
    assert result["firewallUnread"] is False
    assert copied_line(result, "Firewall on") == "Firewall on: no"
    assert result["ms"] < LIMITS_MS


def drop_the_port_from_the_lan(rig):
    rules = tempfile.NamedTemporaryFile("w", suffix=".nft", delete=False)
    # Phones (not loopback) are dropped on the stream's port.
    rules.write("table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                f"  iif \"lo\" accept\n  tcp dport {PORT} drop\n }}\n}}\n")
    rules.close()
    try:
        _run(["ip", "netns", "exec", rig.ns["a"].name, "nft", "-f", rules.name])
    finally:
        os.unlink(rules.name)


def test_nft_rule_dropping_the_port_names_the_firewall(rig):
    drop_the_port_from_the_lan(rig)
    result = run_probe(rig, ["--advertise"])
    report("nft drop", result)
    assert result["portAnswersLocally"] == 1
    # The machine's own address is reached over loopback: only the firewall's facts tell.
    assert result["firewallOn"] is True
    assert result["incoming"] == 2
    assert result["appBlocked"] is True
    assert result["status"] == 2  # "Your firewall is blocking Ardour"
    assert result["title"] == "Your firewall is blocking Ardour"
    assert row(result, "Incoming connections allowed")["value"] == "Blocked"
    assert "Ardour BLOCKED by firewall" in result["legacy"]
    assert copied_line(result, "Firewall on") == "Firewall on: yes"
    assert_copied_report_tells_the_headline_truth(result)
    assert result["ms"] < LIMITS_MS


def test_a_drop_rule_on_the_lan_interface_is_read(rig):
    """The commonest home rule: new connections from the LAN interface to the
    high ports are dropped. Root reads it as blocking (it used to be
    "couldn't read"); a DAW without CAP_NET_ADMIN cannot list it and says so."""
    rules = tempfile.NamedTemporaryFile("w", suffix=".nft", delete=False)
    rules.write("table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                "  ct state established,related accept\n  iif \"lo\" accept\n"
                "  iifname \"va0\" tcp dport 1024-65535 drop\n }\n}\n")
    rules.close()
    try:
        _run(["ip", "netns", "exec", rig.ns["a"].name, "nft", "-f", rules.name])
    finally:
        os.unlink(rules.name)
    root = run_scene(rig, "root")
    report("lan interface drop, root", root)
    assert root["incoming"] == 2
    assert root["status"] == 2
    assert root["title"] == "Your firewall is blocking Ardour"
    assert f"TCP port {PORT}" in root["detail"]
    assert "  FAIL  Ardour BLOCKED by firewall\n" in root["legacy"]
    assert root["ufwIsTheFix"] is False  # no ufw here: its command would let nobody in
    assert_copied_report_tells_the_headline_truth(root)

    nobody = run_scene(rig, "nobody")
    report("lan interface drop, uid 65534", nobody)
    assert nobody["title"] == "Couldn't check the firewall"
    assert nobody["incoming"] == 0
    assert_copied_report_tells_the_headline_truth(nobody)


# A listener beside the stream's port, for what the kernel lets a phone do.
LISTENER = """
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("::", int(sys.argv[1])))
s.listen(8)
while True:
    s.accept()[0].close()
"""

DIAL = """
import socket, sys, time
end = time.monotonic() + 10
while True:
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()
        print("connected")
    except socket.timeout:
        print("dropped")
    except ConnectionRefusedError:
        if time.monotonic() < end:
            time.sleep(0.1)  # the listener is not up yet
            continue
        print("refused")
    except OSError:
        print("rejected")  # an ICMP error: a reject rule
    break
"""

V6 = ("fd57:5e::1", "fd57:5e::2")


def phone_dials(rig, address, port):
    """"connected" or "dropped": a TCP connection from the phones' side."""
    return rig.run("b", ["/usr/bin/python3", "-c", DIAL, address, str(port)], timeout=30).stdout.strip()


def give_both_sides_ipv6(rig):
    _run(["ip", "-n", rig.ns["a"].name, "addr", "add", f"{V6[0]}/64", "dev", "va0", "nodad"])
    _run(["ip", "-n", rig.ns["b"].name, "addr", "add", f"{V6[1]}/64", "dev", "vb0", "nodad"])


def load_rules(rig, text):
    """An nft ruleset in the stream's namespace."""
    rules = tempfile.NamedTemporaryFile("w", suffix=".nft", delete=False)
    rules.write(text)
    rules.close()
    try:
        _run(["ip", "netns", "exec", rig.ns["a"].name, "nft", "-f", rules.name])
    finally:
        os.unlink(rules.name)


def input_rule(rig, rule):
    """One rule in an inet input chain of the stream's namespace."""
    load_rules(rig, "table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
               f"  {rule}\n }}\n}}\n")


@pytest.mark.parametrize("rule", [
    "udp dport != 5353 drop",
    "icmp type != echo-request drop",
])
def test_negated_rules_on_another_protocols_header_do_not_block(rig, rule):
    """nft lists these without the protocol match they imply; they used to
    read as dropping every phone ("Your firewall is blocking Ardour"). The
    kernel lets a TCP connection through each of them, over either family,
    and so does the check."""
    a = rig.ns["a"]
    give_both_sides_ipv6(rig)
    input_rule(rig, rule)

    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    assert phone_dials(rig, a.address, PORT + 1) == "connected"
    assert phone_dials(rig, V6[0], PORT + 1) == "connected"

    result = run_scene(rig, "root")
    report(f"{rule}, root", result)
    assert result["firewallOn"] is True  # a drop rule in an input chain
    assert result["incoming"] == 1
    assert result["status"] == 5
    assert result["title"] == "Ready on this computer"
    assert row(result, "Incoming connections allowed")["value"] == "OK"
    assert "  OK  Firewall: Ardour allowed\n" in result["legacy"], result["legacy"]
    assert "BLOCKED" not in result["legacy"]
    assert copied_line(result, "Incoming connections") == "Incoming connections: allowed"
    assert copied_line(result, "Firewall for IPv4 / IPv6 phones") == "Firewall for IPv4 / IPv6 phones: allowed / allowed"
    assert_copied_report_tells_the_headline_truth(result)


# A phone's fresh mDNS query for the stream's host: a one-shot query from
# its own port, which avahi answers straight back; nothing cached. Over IPv4
# it asks for the A record at 224.0.0.251, over IPv6 (source "ifname:v6")
# for the AAAA record at ff02::fb on that link.
MDNS_QUERY = """
import os, socket, struct, sys
source, name = sys.argv[1], sys.argv[2]
if ":" in source:
    ifname, address = source.split(":", 1)
    index = socket.if_nametoindex(ifname)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    s.bind((address, 0, 0, index))
    group, qtype = ("ff02::fb", 5353, 0, index), 28
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.bind((source, 0))
    group, qtype = ("224.0.0.251", 5353), 1
s.settimeout(1.0)
for attempt in range(3):
    ident = struct.unpack("!H", os.urandom(2))[0]
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\\0" + struct.pack("!HH", qtype, 1)
    s.sendto(struct.pack("!HHHHHH", ident, 0, 1, 0, 0, 0) + question, group)
    try:
        while True:
            reply = s.recv(9000)
            if len(reply) >= 12 and struct.unpack("!HHHH", reply[:8])[0] == ident and struct.unpack("!H", reply[6:8])[0] > 0:
                print("answered")
                sys.exit(0)
    except socket.timeout:
        pass
print("unanswered")
"""


def phone_asks_mdns(rig, family=4):
    source = rig.ns["b"].address if family == 4 else f"vb0:{V6[1]}"
    return rig.run("b", ["/usr/bin/python3", "-c", MDNS_QUERY, source, "sonvt-a.local"],
                   timeout=30).stdout.strip()


def what_the_phone_meets(rig):
    """A phone on the link dials the listener beside the stream's port and
    asks for the stream's host, over each family."""
    return {"dial4": phone_dials(rig, rig.ns["a"].address, PORT + 1), "dial6": phone_dials(rig, V6[0], PORT + 1),
            "mdns4": phone_asks_mdns(rig, 4), "mdns6": phone_asks_mdns(rig, 6)}


IPV6_NOTE = f"Phones using IPv6 can't connect: the firewall drops IPv6 connections to TCP port {PORT}."


def mdns_note(family):
    return (f"Phones using {family} can't find this stream automatically: the firewall drops their mDNS queries "
            f"over {family} (port 5353/udp).")


IPV4_DETAIL = (f"Your firewall does not let phones using IPv4 reach TCP port {PORT}, which this stream uses; the link "
               "and QR code send phones to this computer's IPv4 address. Allow incoming TCP connections on that port, "
               "then run the check again.")


UFW_IPV6_NO = {"ufw/ufw.conf": ("ENABLED=yes\n", 0o644),
               "default/ufw": ('IPV6=no\nDEFAULT_INPUT_POLICY="ACCEPT"\n', 0o644),
               "ufw/user.rules": ("*filter\n:ufw-user-input - [0:0]\n### RULES ###\n\n"
                                  f"### tuple ### allow tcp {PORT} 0.0.0.0/0 any 0.0.0.0/0 in\n"
                                  f"-A ufw-user-input -p tcp --dport {PORT} -j ACCEPT\n\n### END RULES ###\nCOMMIT\n",
                                  0o644)}

INCOMING = "Incoming connections allowed"
FOUND = "Found automatically (mDNS / DNS-SD)"
SETS = ('set protos { type inet_proto; elements = { tcp, udp } }\n'
        '  set ifs { type ifname; elements = { "va0" } }')

# What one family's drop does to phones, and what the report says of it.
# Each: the input chain's rules (or, for ufw, what it loads with IPV6=no and
# its files), what the phone meets over each family (dial over IPv4 and
# IPv6, mDNS query over each), the head, and the two rows with their states
# (0 ok, 1 failed, 2 neutral, 3 warning) and the copied lines.
FAMILY_SCENES = {
    "ip6 saddr != ::1 drop": dict(
        rules="ip6 saddr != ::1 drop", meets=("connected", "dropped", "answered", "unanswered"),
        title="Ready on this computer", detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, allowed for IPv4"),
    "meta nfproto ipv6 drop": dict(
        rules="meta nfproto ipv6 drop", meets=("connected", "dropped", "answered", "unanswered"),
        title="Ready on this computer", detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, allowed for IPv4"),
    "ip6 table dropping TCP": dict(
        table="table ip6 f6 {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
              "  meta l4proto tcp drop\n }\n}\n",
        meets=("connected", "dropped", "answered", "answered"),
        title="Ready on this computer", detail=IPV6_NOTE,
        incoming=("Phones using IPv6 can't connect", 3), found=("OK", 0),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="allowed"),
    "ufw with IPV6=no": dict(
        # What ufw loads for IPv6 when IPV6=no: loopback only.
        table="table ip6 filter {\n chain INPUT {\n  type filter hook input priority 0; policy drop;\n"
              "  iif \"lo\" accept\n }\n}\n",
        etc=UFW_IPV6_NO, meets=("connected", "dropped", "answered", "unanswered"),
        title="Ready on this computer", detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, unknown for IPv4"),
    "ip6 nexthdr udp drop": dict(
        rules="ip6 nexthdr udp drop", meets=("connected", "connected", "answered", "unanswered"),
        title="Ready on this computer", detail=mdns_note("IPv6"),
        incoming=("OK", 0), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="allowed", copied_mdns="blocked for IPv6, allowed for IPv4"),
    "meta nfproto ipv4 drop": dict(
        rules="iif \"lo\" accept\n  meta nfproto ipv4 drop", meets=("dropped", "connected", "unanswered", "answered"),
        title="Your firewall is blocking Ardour", detail=IPV4_DETAIL,
        incoming=("Blocked", 1), found=("Phones using IPv4 can't find it", 3),
        copied_incoming="blocked for IPv4, allowed for IPv6", copied_mdns="blocked for IPv4, allowed for IPv6"),
    # Named sets on a protocol or interface match.
    "meta l4proto @protos drop": dict(
        sets=SETS, rules="iif \"lo\" accept\n  meta l4proto @protos drop",
        meets=("dropped", "dropped", "unanswered", "unanswered"),
        title="Your firewall is blocking Ardour", detail=None,
        incoming=("Blocked", 1), found=("Blocked by the firewall (port 5353/udp)", 1),
        copied_incoming="blocked", copied_mdns="blocked"),
    "ip protocol @protos drop": dict(
        sets=SETS, rules="iif \"lo\" accept\n  ip protocol @protos drop",
        meets=("dropped", "connected", "unanswered", "answered"),
        title="Your firewall is blocking Ardour", detail=IPV4_DETAIL,
        incoming=("Blocked", 1), found=("Phones using IPv4 can't find it", 3),
        copied_incoming="blocked for IPv4, allowed for IPv6", copied_mdns="blocked for IPv4, allowed for IPv6"),
    "iifname @ifs drop": dict(
        sets=SETS, rules="iifname @ifs drop", meets=("dropped", "dropped", "unanswered", "unanswered"),
        title="Your firewall is blocking Ardour", detail=None,
        incoming=("Blocked", 1), found=("Blocked by the firewall (port 5353/udp)", 1),
        copied_incoming="blocked", copied_mdns="blocked"),
}


@pytest.mark.parametrize("scene", list(FAMILY_SCENES))
def test_each_statement_says_what_the_phones_it_speaks_of_meet(rig, scene):
    """As root, with the stream's IPv4 address open or not, a phone dials and
    asks over both families. A drop for IPv6 alone used to read "Your
    firewall is blocking Ardour" and "Incoming connections: blocked", a drop
    of one family's mDNS "Blocked by the firewall" and "phones can't find the
    stream", and a named set on a protocol or interface match "allowed"."""
    s = FAMILY_SCENES[scene]
    give_both_sides_ipv6(rig)
    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    assert what_the_phone_meets(rig) == {"dial4": "connected", "dial6": "connected",
                                         "mdns4": "answered", "mdns6": "answered"}  # the scene without the rules
    if "table" in s:
        load_rules(rig, s["table"])
    else:
        load_rules(rig, "table inet filter {\n" + (f"  {s['sets']}\n" if "sets" in s else "")
                   + " chain input {\n  type filter hook input priority 0; policy accept;\n"
                   f"  {s['rules']}\n }}\n}}\n")
    met = what_the_phone_meets(rig)
    print(f"\nscene {scene}: the phone met {met}")
    assert met == dict(zip(("dial4", "dial6", "mdns4", "mdns6"), s["meets"]))

    result = run_scene(rig, "root", s.get("etc"))
    report(f"{scene}, root", result)
    check_scene(result, s)


MDNS_DROPPED = ("Phones can't find this stream automatically because the firewall drops their mDNS queries "
                "(port 5353/udp). Allow incoming UDP on port 5353, or scan the QR code instead.")


def test_a_rule_that_drops_mdns_fails_the_discovery_row(rig):
    """As root, `udp dport 5353 drop`: a phone's fresh mDNS query gets no
    answer, so the app cannot find the stream. The report used to say "Found
    automatically: OK" and "looks right". A DAW without CAP_NET_ADMIN cannot
    read the firewall: its row never says OK on that point."""
    assert phone_asks_mdns(rig) == "answered"  # the same scene without the rule
    unread = run_scene(rig, "nobody")
    report("no rule, uid 65534", unread)
    assert row(unread, "Found automatically (mDNS / DNS-SD)") == {
        "label": "Found automatically (mDNS / DNS-SD)", "value": "Advertised (firewall not checked)", "state": 2}
    assert copied_line(unread, "Firewall for mDNS queries (5353/udp)") == "Firewall for mDNS queries (5353/udp): unknown"

    input_rule(rig, "udp dport 5353 drop")
    assert phone_asks_mdns(rig) == "unanswered"

    root = run_scene(rig, "root")
    report("udp dport 5353 drop, root", root)
    assert root["incoming"] == 1
    assert row(root, "Incoming connections allowed")["value"] == "OK"
    assert row(root, "Found automatically (mDNS / DNS-SD)") == {
        "label": "Found automatically (mDNS / DNS-SD)", "value": "Blocked by the firewall (port 5353/udp)", "state": 1}
    assert root["status"] == 5
    assert root["title"] == "Ready on this computer"
    assert root["detail"] == MDNS_DROPPED
    assert root["guidanceCause"] == MDNS_DROPPED
    assert MDNS_DROPPED not in root["notes"]
    assert copied_line(root, "Firewall for mDNS queries (5353/udp)") == "Firewall for mDNS queries (5353/udp): blocked"
    assert ("  FAIL  Firewall drops mDNS queries (5353/udp): phones can't find the stream\n"
            in root["legacy"]), root["legacy"]
    for claim in ("looks right", "Nothing wrong found", "[ok] Found automatically"):
        assert claim not in root["copied"], root["copied"]

    nobody = run_scene(rig, "nobody")
    report("udp dport 5353 drop, uid 65534", nobody)
    assert row(nobody, "Found automatically (mDNS / DNS-SD)")["state"] != 0
    assert "[ok] Found automatically" not in nobody["copied"], nobody["copied"]


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_ufw_on_with_rules_the_user_cannot_read(rig, user):
    """ufw enabled, its rules root's only (0600): a normal user gets the port
    to allow and ufw's command as a check to make, never "allowed"; root
    reads the rules that deny the port."""
    etc = {"ufw/ufw.conf": ("ENABLED=yes\n", 0o644),
           "ufw/user.rules": (USER_RULES_DENYING_THE_PORT, 0o600),
           "default/ufw": ('DEFAULT_INPUT_POLICY="ACCEPT"\n', 0o644)}
    result = run_scene(rig, user, etc)
    report(f"ufw rules unreadable, {user}", result)
    assert result["ufwIsTheFix"] is True
    if user == "root":
        assert result["title"] == "Your firewall is blocking Ardour"
        assert "  FAIL  Ardour BLOCKED by firewall\n" in result["legacy"]
        # The firewall was read; only its answer to mDNS (ufw's own rules) was not.
        assert row(result, FOUND) == {"label": FOUND, "value": "Advertised (firewall read, mDNS unknown)",
                                      "state": 2}
        assert (copied_line(result, "Firewall for mDNS queries (5353/udp)")
                == "Firewall for mDNS queries (5353/udp): unknown")
    else:
        assert result["title"] == "Couldn't check the firewall"
        assert (f"  UNKNOWN  Firewall on: whether it lets in TCP port {PORT} could not be told\n"
                in result["legacy"]), result["legacy"]
        assert result["guidanceSteps"][0] == (f"Check that your firewall lets phones in on TCP port {PORT}. "
                                              f"With ufw: sudo ufw allow {PORT}/tcp")
        assert copied_line(result, "Firewall on") == "Firewall on: yes"
    assert_copied_report_tells_the_headline_truth(result)


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_ufw_rules_file_that_is_a_fifo(rig, user):
    """A FIFO in place of ufw's rules files is read by nobody and hangs
    nothing: the firewall is on and its verdict unknown, for root as for a
    normal user."""
    etc = {"ufw/ufw.conf": ("ENABLED=yes\n", 0o644), "ufw/user.rules": (None, 0o644),
           "ufw/user6.rules": (None, 0o644)}
    result = run_scene(rig, user, etc)
    report(f"ufw rules a FIFO, {user}", result)
    assert result["title"] == "Couldn't check the firewall"
    assert result["incoming"] == 0
    assert "  UNKNOWN  Firewall on" in result["legacy"], result["legacy"]
    assert_copied_report_tells_the_headline_truth(result)
    assert result["ms"] < LIMITS_MS


UNREAD = "This check couldn't read the firewall settings, so it can't tell whether phones are let in."


def test_unprivileged_stream_behind_a_dropping_rule_is_never_called_ready(rig):
    """The plug-in as a DAW runs it (uid 65534, no CAP_NET_ADMIN) behind a rule
    that drops every phone: nft cannot be read, and the self-test of the own
    address passes over loopback. It used to say "Ready on this computer"."""
    drop_the_port_from_the_lan(rig)
    probe_dir = tempfile.mkdtemp(prefix="sonvale-probe-")
    try:
        # A copy the unprivileged user may run wherever the build tree lives;
        # no capabilities, as a DAW runs, so nft cannot list the ruleset.
        probe = copy_probe(probe_dir)
        os.chmod(probe_dir, 0o755)
        r = rig.run("a", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                          "--bounding-set=-all", probe, "--port", str(PORT), "--advertise"], timeout=120)
        result = json.loads(r.stdout.strip().splitlines()[-1])
    finally:
        subprocess.run(["rm", "-rf", probe_dir], check=False)
    report("unprivileged, nft drop", result)
    assert result["uid"] == 65534
    assert result["portAnswersLocally"] == 1
    assert result["selfConnectWifi"] == 1  # over loopback, past the rule
    assert result["incoming"] == 0
    assert result["status"] == 5
    assert result["title"] == "Couldn't check the firewall"
    assert result["detail"] == UNREAD
    assert result["guidance"] == "Couldn't check the firewall"
    assert row(result, "Incoming connections allowed")["value"] == "-"
    assert "  UNKNOWN  Firewall state could not be read\n" in result["legacy"]
    assert "Nothing wrong found" not in result["legacy"]
    assert result["legacy"].endswith(
        UNREAD + f"\nMake sure the firewall lets in incoming TCP connections on port {PORT}.\n"
        "Make sure your phone is on the same Wi-Fi network as this computer.")
    assert_copied_report_tells_the_headline_truth(result)
    # The copied report: neither on nor off, as the head says.
    assert result["firewallUnread"] is True
    assert copied_line(result, "Firewall on") == "Firewall on: unknown"
    assert copied_line(result, "Incoming connections") == "Incoming connections: unknown"
    assert result["ms"] < LIMITS_MS


AVAHI_DOWN = ("Phones can't find this stream automatically because avahi-daemon is not running on this computer. "
              "Scan the QR code instead.")
BUS_AWAY = ("Phones can't find this stream automatically because Sonvale can't reach avahi-daemon from this DAW: "
            "the system message bus is out of its reach. Scan the QR code instead.")


def test_avahi_stopped_names_discovery(rig):
    rig.kill_avahi("a")
    result = run_probe(rig, ["--advertise"])
    report("avahi stopped", result)
    assert not result["advertisedAtStart"]
    assert result["portAnswersLocally"] == 1
    assert result["advertised"] == 2
    assert result["bonjourSelfLookup"] == 0  # the browse could not run
    # The host name still gives an own name; nothing answers for it.
    assert result["selfCheck"] == "mdns self-check: ipv4=0 ipv4_link_local=0 ipv6_global=0 ipv6_link_local=0"
    # The cause in the row and the note: avahi-daemon is not running here.
    assert row(result, "Found automatically (mDNS / DNS-SD)") == {
        "label": "Found automatically (mDNS / DNS-SD)", "value": "avahi-daemon not running", "state": 1}
    # The head names it (once) and never says all looks right above that red row.
    assert result["title"] == "Ready on this computer"
    assert result["detail"] == AVAHI_DOWN
    assert result["guidanceCause"] == AVAHI_DOWN
    assert AVAHI_DOWN not in result["notes"]
    assert "looks right" not in result["copied"], result["copied"]
    # The section below says the same: a FAIL line is never followed by "Nothing wrong found".
    assert "  FAIL  mDNS / DNS-SD advertising stream\n" in result["legacy"]
    assert "Nothing wrong found" not in result["copied"], result["copied"]
    assert result["ms"] < LIMITS_MS


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_a_bus_out_of_reach_is_not_called_a_stopped_daemon(rig, user):
    """avahi runs, but the plug-in cannot reach the system bus it answers on
    (a sandboxed DAW): the row and the note say so, not "not running". Root
    reads the firewall, so the head is the ready one: it names the bus rather
    than saying all looks right above the red row."""
    rig.kill_dbus("a")
    result = run_scene(rig, user)
    report(f"system bus out of reach, {user}", result)
    assert result["mdnsBusUnreachable"] is True, result
    assert row(result, "Found automatically (mDNS / DNS-SD)")["value"] == "avahi-daemon out of reach"
    said = result["notes"] + [result["detail"]]
    assert not any("avahi-daemon is not running" in n for n in said), said
    assert "looks right" not in result["copied"], result["copied"]
    if user == "root":
        assert result["title"] == "Ready on this computer"
        assert result["detail"] == BUS_AWAY
        assert BUS_AWAY not in result["notes"]
    else:
        assert result["title"] == "Couldn't check the firewall"
        assert BUS_AWAY in result["notes"], result["notes"]


def test_namespace_with_only_loopback_has_no_network():
    try:
        from netns_rig import require_root
        require_root()
    except RigError as e:
        pytest.fail(str(e))
    name = f"sonvt-{os.getpid()}-lo"
    empty = tempfile.mkdtemp(prefix="sonvale-nobus-")
    _run(["ip", "netns", "add", name])
    try:
        _run(["ip", "-n", name, "link", "set", "lo", "up"])
        # No bus and no avahi in there: an empty folder over /run/dbus.
        script = f"mount --bind {empty} /run/dbus && exec \"$@\""
        r = subprocess.run(["ip", "netns", "exec", name, "unshare", "-m", "--propagation", "private",
                            "sh", "-c", script, "sh", PROBE, "--port", str(PORT)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        result = json.loads(r.stdout.strip().splitlines()[-1])
    finally:
        _run(["ip", "netns", "del", name], check=False)
        os.rmdir(empty)
    report("loopback only", result)
    assert result["wifiAddress"] == ""
    assert result["portAnswersLocally"] == 1
    assert result["status"] == 4
    assert result["title"] == "Connection problem"
    assert row(result, "This computer's Wi-Fi address")["value"] == "\u2014" or row(
        result, "This computer's Wi-Fi address")["state"] == 1
    assert result["ms"] < LIMITS_MS


HOST = os.environ.get("SONVALE_HOST", "")
BUNDLE = os.environ.get("SONVALE_BUNDLE", "")


@pytest.mark.skipif(not HOST, reason="the plug-in build is off: no bundle and no test host")
def test_host_exits_while_the_headless_check_runs(rig):
    """The real bundle in the test host, inside the stream's namespace: the
    watchdog starts the headless check a second after the autostart and the
    host closes the module and exits while the check still dials and
    resolves (glibc keeps the module mapped until then: it is NODELETE). The
    exit hook must end the check's thread, and the host exit cleanly."""
    home = tempfile.mkdtemp(prefix="sonvale-home-")
    env = ["env", f"HOME={home}", "LC_ALL=C", "SONVALE_TEST_AUTOSTART=wifi", "SONVALE_TEST_CHECK=1",
           "SONVALE_EVENTS_URL=https://127.0.0.1:1/i/v0/e/"]
    import time
    t0 = time.monotonic()
    r = rig.run("a", [*env, HOST, "run", str(os.path.realpath(BUNDLE)), "--tone", "1000", "--seconds", "1.6"],
                timeout=120, check=False)
    took = time.monotonic() - t0
    print(f"\nhost with an abandoned headless check exited {r.returncode} after {took:.1f} s")
    assert r.returncode == 0, r.stdout + r.stderr
    log = r.stdout + r.stderr
    if os.path.exists("/dev/log"):
        print("system log present: the check's lines are not on stderr")
    else:
        assert "SONVALE_TEST_CHECK: running Check connection" in log, log
        assert "headless check: cut short by the exit" in log, log
    # The check alone may take about 5 s here; the exit cuts it short.
    assert took < 1.6 + 15


# ---- rules behind jumps, gotos and verdict maps; ufw on iptables-nft ----

def link_local_of(rig, key, dev):
    """The link-local address of `dev` in namespace `key`, once its duplicate
    address detection is over."""
    def address():
        out = _run(["ip", "-n", rig.ns[key].name, "-6", "-o", "addr", "show", "dev", dev, "scope", "link"]).stdout
        return out.split()[3].split("/")[0] if out and "tentative" not in out else None
    rig.wait_for(address, f"link-local address of {dev}", timeout=20)
    return address()


def what_a_phone_meets(rig):
    """A phone on the link dials the listener beside the stream's port over
    IPv4 and over the stream's link-local IPv6 address, and sends one-shot
    mDNS queries over both families."""
    def dial(address):
        return rig.run("b", ["/usr/bin/python3", "-c", DIAL, address, str(PORT + 1)], timeout=30).stdout.strip()
    return (dial(rig.ns["a"].address), dial(link_local_of(rig, "a", "va0") + "%vb0"),
            phone_asks_mdns(rig, 4), phone_asks_mdns(rig, 6))


OPEN = ("connected", "connected", "answered", "answered")
UNTOLD = "This check read the firewall rules but couldn't tell from them whether phones are let in."
BLOCKING = "Your firewall is blocking Ardour"
READY = "Ready on this computer"
LOOKS_RIGHT = ("Everything this check can see on this computer looks right. No phone has connected yet. "
               "If a phone can't find or join the stream:")

# A layout of the kind a zone-based firewall daemon writes: the base chain
# takes established traffic and loopback, jumps to the zones, which go to the
# LAN's zone, which jumps to its allow chain; what is not allowed is rejected.
ZONES = """table inet zoned {{
 chain input {{
  type filter hook input priority filter + 10; policy accept;
  ct state established,related accept
  ct state invalid drop
  iifname "lo" accept
  jump filter_INPUT_ZONES
  reject with icmpx admin-prohibited
 }}
 chain filter_INPUT_ZONES {{
  iifname "va0" goto filter_IN_home
  goto filter_IN_public
 }}
 chain filter_IN_home {{
  jump filter_IN_home_pre
  jump filter_IN_home_allow
  meta l4proto {{ icmp, ipv6-icmp }} accept
 }}
 chain filter_IN_home_pre {{
 }}
 chain filter_IN_home_allow {{
  tcp dport 22 accept
  ip daddr 224.0.0.251 udp dport 5353 accept
  ip6 daddr ff02::fb udp dport 5353 accept
  {allow}
 }}
 chain filter_IN_public {{
  tcp dport 22 accept
 }}
}}
"""

# Each: the ruleset, what a phone meets (dial over IPv4 and link-local IPv6,
# mDNS query over each), the head, the rows (value, state) and the copied lines.
WALK_SCENES = {
    "jump to a chain that drops": dict(
        rules="table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
              "  iif \"lo\" accept\n  jump blocker\n }\n chain blocker {\n  tcp dport 1024-65535 drop\n  udp dport 5353 drop\n }\n}\n",
        meets=("dropped", "dropped", "unanswered", "unanswered"), title=BLOCKING, detail=None,
        incoming=("Blocked", 1), found=("Blocked by the firewall (port 5353/udp)", 1),
        copied_incoming="blocked", copied_mdns="blocked", firewall_on="yes"),
    "verdict map on the protocol": dict(
        rules="table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
              "  iif \"lo\" accept\n  meta l4proto vmap { tcp : drop }\n }\n}\n",
        meets=("dropped", "dropped", "answered", "answered"), title=BLOCKING, detail=None,
        incoming=("Blocked", 1), found=("OK", 0),
        copied_incoming="blocked", copied_mdns="allowed", firewall_on="yes"),
    "jump to a chain that drops IPv6": dict(
        rules="table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
              "  jump v6only\n }\n chain v6only {\n  meta nfproto ipv6 drop\n }\n}\n",
        meets=("connected", "dropped", "answered", "unanswered"), title=READY,
        detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, allowed for IPv4",
        firewall_on="yes"),
    "zones, the port not allowed": dict(
        rules=ZONES.format(allow=""),
        meets=("rejected", "rejected", "answered", "answered"), title=BLOCKING, detail=None,
        incoming=("Blocked", 1), found=("OK", 0),
        copied_incoming="blocked", copied_mdns="allowed", firewall_on="yes"),
    "zones, the port allowed": dict(
        rules=ZONES.format(allow=f"tcp dport {{ {PORT}, {PORT + 1} }} accept"),
        meets=OPEN, title=READY, detail=LOOKS_RIGHT,
        incoming=("OK", 0), found=("OK", 0),
        copied_incoming="allowed", copied_mdns="allowed", firewall_on="yes"),
    "a jump past a rule the check cannot judge": dict(
        rules="table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
              "  jump side\n }\n chain side {\n  meta mark 0x2a drop\n }\n}\n",
        meets=OPEN, title="Couldn't check the firewall", detail=UNTOLD,
        incoming=("-", 2), found=("Advertised (firewall read, mDNS unknown)", 2),
        copied_incoming="unknown", copied_mdns="unknown", firewall_on="yes"),
}


def check_scene(result, s):
    assert result["title"] == s["title"]
    if s["detail"] is not None:
        assert result["detail"] == s["detail"]
        assert s["detail"] not in result["notes"]
    assert row(result, INCOMING) == {"label": INCOMING, "value": s["incoming"][0], "state": s["incoming"][1]}
    assert row(result, FOUND) == {"label": FOUND, "value": s["found"][0], "state": s["found"][1]}
    assert copied_line(result, "Incoming connections") == "Incoming connections: " + s["copied_incoming"]
    assert (copied_line(result, "Firewall for mDNS queries (5353/udp)")
            == "Firewall for mDNS queries (5353/udp): " + s["copied_mdns"])
    if "firewall_on" in s:
        assert copied_line(result, "Firewall on") == "Firewall on: " + s["firewall_on"]
    # Phones that get in are never said to be blocked; no claim stands on a
    # fact that could not be read; nothing "looks right" above a warning.
    if s["meets"][0] == "connected":
        assert "blocking" not in result["title"]
    if tuple(s["meets"]) != OPEN:
        for claim in ("looks right", "Nothing wrong found", "Firewall disabled"):
            assert claim not in result["copied"], result["copied"]
    assert_copied_report_tells_the_headline_truth(result)


def rules_met_and_read_as_root(rig, scene, s, load):
    """The phone meets the scene's rules as `s` says, once `load` has put
    them in place over an open path; then the check, as root, reads them."""
    give_both_sides_ipv6(rig)
    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    assert what_a_phone_meets(rig) == OPEN  # the scene without the rules
    load()
    met = what_a_phone_meets(rig)
    print(f"\nscene {scene}: the phone met {met}")
    assert met == s["meets"]
    result = run_scene(rig, "root")
    report(f"{scene}, root", result)
    check_scene(result, s)


@pytest.mark.parametrize("scene", list(WALK_SCENES))
def test_rules_behind_jumps_gotos_and_maps_are_followed(rig, scene):
    """As root, rules the kernel reaches through a jump, a goto or a verdict
    map. They used to read as "Firewall on: no", "Incoming connections:
    allowed" and "looks right" while every phone was dropped."""
    s = WALK_SCENES[scene]
    rules_met_and_read_as_root(rig, scene, s, lambda: load_rules(rig, s["rules"]))


def run_ufw_scene(rig, user, commands, ipv6="yes"):
    """ufw itself in the stream's namespace, on Debian's iptables (its
    nftables backend): /etc and /run are laid over with layers of the
    scene's own, so the host's ufw files, lock and firewall stay as they are.
    `commands` run as root before the phone's turn and the probe."""
    work = tempfile.mkdtemp(prefix="sonvale-ufw-")
    try:
        os.chmod(work, 0o755)
        probe = copy_probe(work)
        layers = os.path.join(work, "layers")
        os.makedirs(layers)
        ufw = " && ".join(["sed -i 's/^IPV6=.*/IPV6=" + ipv6 + "/' /etc/default/ufw"]
                          + [f"ufw {c} >/dev/null" for c in commands])
        script = (f"set -e; mount -t tmpfs tmpfs {layers}; mkdir {layers}/e {layers}/ew {layers}/r {layers}/rw; "
                  f"mount -t overlay overlay -o lowerdir=/etc,upperdir={layers}/e,workdir={layers}/ew /etc; "
                  # ufw's lock lives in /run: a layer of its own, for ufw alone (the rig's bus and avahi
                  # folders under /run stay in sight of the probe).
                  f"unshare -m --propagation private sh -c \"mount -t overlay overlay "
                  f"-o lowerdir=/run,upperdir={layers}/r,workdir={layers}/rw /run && {ufw}\"; "
                  f"touch {work}/loaded; "
                  'exec "$@"')
        # The probe waits for the phone's turn: it runs after ufw loaded, in the same layers.
        gate = os.path.join(work, "gate")
        os.mkfifo(gate)
        os.chmod(gate, 0o666)
        argv = [probe, "--port", str(PORT), "--advertise"]
        if user == "nobody":
            argv = NOBODY + argv
        wait = ["sh", "-c", f'read x < {gate}; exec "$@"', "sh", *argv]
        proc = subprocess.Popen(rig.wrap("a", ["sh", "-c", script, "sh", *wait]), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            rig.wait_for(lambda: os.path.exists(os.path.join(work, "loaded")) or proc.poll() is not None,
                         "ufw loaded", timeout=60)
            assert proc.poll() is None, proc.communicate()
            met = what_a_phone_meets(rig)
            with open(gate, "w") as g:
                g.write("go\n")
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert proc.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
    finally:
        subprocess.run(["rm", "-rf", work], check=False)
    assert result["uid"] == (65534 if user == "nobody" else 0)
    return met, result


UFW_SCENES = {
    "ufw on, the port allowed": dict(
        commands=["--force enable", f"allow {PORT}/tcp", f"allow {PORT + 1}/tcp"], ipv6="yes",
        meets=OPEN, title=READY, detail=LOOKS_RIGHT, incoming=("OK", 0), found=("OK", 0),
        copied_incoming="allowed", copied_mdns="allowed", firewall_on="yes"),
    "ufw on with IPV6=no, the port allowed": dict(
        commands=["--force enable", f"allow {PORT}/tcp", f"allow {PORT + 1}/tcp"], ipv6="no",
        meets=("connected", "dropped", "answered", "unanswered"), title=READY,
        detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, allowed for IPv4",
        firewall_on="yes"),
    "ufw on, denying": dict(
        commands=["--force enable"], ipv6="yes",
        meets=("dropped", "dropped", "answered", "answered"), title=BLOCKING, detail=None,
        incoming=("Blocked", 1), found=("OK", 0),
        copied_incoming="blocked", copied_mdns="allowed", firewall_on="yes"),
}


@pytest.mark.parametrize("scene", list(UFW_SCENES))
def test_ufw_on_debians_iptables_is_read_as_the_phones_meet_it(rig, scene):
    """ufw's chains are reached by jumps, and iptables-nft writes some of its
    matches as compat expressions that `nft -j` lists without arguments.
    After `ufw allow PORT/tcp` the report used to say "Couldn't check the
    firewall" while every phone got in."""
    s = UFW_SCENES[scene]
    give_both_sides_ipv6(rig)
    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    met, result = run_ufw_scene(rig, "root", s["commands"], s["ipv6"])
    print(f"\nscene {scene}: the phone met {met}")
    report(f"{scene}, root", result)
    assert met == s["meets"]
    check_scene(result, s)


def test_ufw_on_as_a_user_who_cannot_read_it(rig):
    """uid 65534 with ufw on: its rule files are root's and nft needs a
    capability, so nothing of the rules was read. The discovery row used to
    say "firewall read" beside "couldn't read the firewall settings"."""
    give_both_sides_ipv6(rig)
    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    met, result = run_ufw_scene(rig, "nobody", ["--force enable", f"allow {PORT}/tcp", f"allow {PORT + 1}/tcp"])
    print(f"\nscene ufw on, the port allowed, uid 65534: the phone met {met}")
    report("ufw on, the port allowed, uid 65534", result)
    assert met == OPEN
    assert result["title"] == "Couldn't check the firewall"
    assert result["detail"] == UNREAD
    assert row(result, FOUND) == {"label": FOUND, "value": "Advertised (firewall not checked)", "state": 2}
    assert copied_line(result, "Incoming connections") == "Incoming connections: unknown"
    assert_copied_report_tells_the_headline_truth(result)


# ---- every hook a phone's packets pass, legacy iptables, neighbour discovery ----

def in_stream_namespace(rig, *commands):
    for argv in commands:
        _run(["ip", "netns", "exec", rig.ns["a"].name, *argv])


def legacy_drop(with_lo):
    lo = [["-A", "INPUT", "-i", "lo", "-j", "ACCEPT"]] if with_lo else []
    rules = lo + [["-A", "INPUT", "-p", "tcp", "--dport", "1024:65535", "-j", "DROP"]]
    return [[f"/usr/sbin/{tool}", *r] for tool in ("iptables-legacy", "ip6tables-legacy") for r in rules]


# The input chain of a computer that lets in the stream and mDNS and drops
# the rest: `{more}` holds what else it lets in.
POLICY_DROP = """table inet filter {{
 chain input {{
  type filter hook input priority 0; policy drop;
  ct state established,related accept
  iif "lo" accept
  {more}
  tcp dport 1024-65535 accept
  udp dport 5353 accept
 }}
 chain rest {{
  drop
 }}
}}
"""

# What a zone manager and a container tool load beside the filter: marks,
# counters, address translation on every hook, and a reverse-path check.
MARKS_AND_NAT = """table inet zoned {
 chain mangle_pre {
  type filter hook prerouting priority mangle + 10; policy accept;
  meta mark set 0x1 counter
  jump mangle_pre_zones
 }
 chain mangle_pre_zones {
  iifname "va0" goto mangle_pre_home
 }
 chain mangle_pre_home {
 }
 chain filter_pre {
  type filter hook prerouting priority filter + 10; policy accept;
  icmpv6 type { nd-router-advert, nd-neighbor-solicit } accept
  meta nfproto ipv6 fib saddr . mark . iif oif missing drop
 }
 chain nat_pre {
  type nat hook prerouting priority dstnat + 10; policy accept;
  fib daddr type local jump docker
 }
 chain docker {
  iifname "docker0" return
  iifname != "docker0" tcp dport 8080 dnat ip to 172.17.0.2:80
 }
 chain nat_post {
  type nat hook postrouting priority srcnat + 10; policy accept;
  ip saddr 172.17.0.0/16 oifname != "docker0" masquerade
 }
 chain out {
  type filter hook output priority filter + 10; policy accept;
  oifname "lo" accept
  log prefix "out " counter
 }
}
"""

BLOCKED_BOTH = ("dropped", "dropped", "unanswered", "unanswered")
DIALS_DROPPED = ("dropped", "dropped", "answered", "answered")
V6_DROPPED = ("connected", "dropped", "answered", "unanswered")
MDNS_BLOCKED = ("Blocked by the firewall (port 5353/udp)", 1)

# Each: how the rules are loaded (an nft ruleset or commands in the stream's
# namespace), what a phone meets, and what the report says (where the rule
# drops loopback too, the stream's own self-test is refused as well).
PATH_SCENES = {
    "netdev ingress drops the dials": dict(
        rules='table netdev t {\n chain c {\n  type filter hook ingress device "va0" priority 0; policy accept;\n'
              "  tcp dport 1024-65535 drop\n }\n}\n",
        meets=DIALS_DROPPED, title=BLOCKING, detail=None, incoming=("Blocked", 1), found=("OK", 0),
        copied_incoming="blocked", copied_mdns="allowed", firewall_on="yes"),
    "output drops the answers": dict(
        rules="table inet t {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
              '  oifname "va0" tcp sport 1024-65535 drop\n  oifname "va0" udp sport 5353 drop\n }\n}\n',
        meets=BLOCKED_BOTH, title=BLOCKING, detail=None, incoming=("Blocked", 1), found=MDNS_BLOCKED,
        copied_incoming="blocked", copied_mdns="blocked", firewall_on="yes"),
    "prerouting drops dials and queries": dict(
        rules="table inet t {\n chain pre {\n  type filter hook prerouting priority -150; policy accept;\n"
              "  tcp dport 1024-65535 drop\n  udp dport 5353 drop\n }\n}\n",
        meets=BLOCKED_BOTH, title=BLOCKING, detail=None, incoming=("Blocked", 1), found=MDNS_BLOCKED,
        copied_incoming="blocked", copied_mdns="blocked", firewall_on="yes"),
    "legacy iptables drop": dict(
        commands=legacy_drop(with_lo=False), meets=DIALS_DROPPED, title=BLOCKING, detail=None,
        incoming=("Blocked", 1), found=("OK", 0), copied_incoming="blocked", copied_mdns="allowed",
        firewall_on="yes"),
    "legacy iptables drop after loopback": dict(
        commands=legacy_drop(with_lo=True), meets=DIALS_DROPPED, title=BLOCKING, detail=None,
        incoming=("Blocked", 1), found=("OK", 0), copied_incoming="blocked", copied_mdns="allowed",
        firewall_on="yes"),
    "iptables (nft) drop": dict(
        commands=[["/usr/sbin/iptables-nft", "-A", "INPUT", "-p", "tcp", "--dport", "1024:65535", "-j", "DROP"],
                  ["/usr/sbin/ip6tables-nft", "-A", "INPUT", "-p", "tcp", "--dport", "1024:65535", "-j", "DROP"]],
        meets=DIALS_DROPPED, title=BLOCKING, detail=None, incoming=("Blocked", 1), found=("OK", 0),
        copied_incoming="blocked", copied_mdns="allowed", firewall_on="yes"),
    "policy drop without ICMPv6": dict(
        rules=POLICY_DROP.format(more=""), meets=V6_DROPPED, title=READY,
        detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, allowed for IPv4",
        firewall_on="yes"),
    "policy drop with ICMPv6": dict(
        rules=POLICY_DROP.format(more="meta l4proto ipv6-icmp accept"), meets=OPEN, title=READY,
        detail=LOOKS_RIGHT, incoming=("OK", 0), found=("OK", 0),
        copied_incoming="allowed", copied_mdns="allowed", firewall_on="yes"),
    "a goto into a chain that drops, without ICMPv6": dict(
        rules=POLICY_DROP.format(more="").replace("policy drop;", "policy accept;").replace(
            "  udp dport 5353 accept\n", "  udp dport 5353 accept\n  goto rest\n"),
        meets=V6_DROPPED, title=READY, detail=IPV6_NOTE + " " + mdns_note("IPv6"),
        incoming=("Phones using IPv6 can't connect", 3), found=("Phones using IPv6 can't find it", 3),
        copied_incoming="blocked for IPv6, allowed for IPv4", copied_mdns="blocked for IPv6, allowed for IPv4",
        firewall_on="yes"),
    "marks, counters and address translation on the way": dict(
        rules=MARKS_AND_NAT, meets=OPEN, title=READY, detail=LOOKS_RIGHT, incoming=("OK", 0), found=("OK", 0),
        copied_incoming="allowed", copied_mdns="allowed"),
    "two tables, accept then drop": dict(
        rules="table inet a {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
              "  tcp dport 1024-65535 accept\n }\n}\n"
              "table inet b {\n chain input {\n  type filter hook input priority 10; policy accept;\n"
              '  iif "lo" accept\n  tcp dport 1024-65535 drop\n }\n}\n',
        meets=DIALS_DROPPED, title=BLOCKING, detail=None, incoming=("Blocked", 1), found=("OK", 0),
        copied_incoming="blocked", copied_mdns="allowed", firewall_on="yes", nobody=True),
}


@pytest.mark.parametrize("scene", list(PATH_SCENES))
def test_every_place_the_kernel_drops_a_phone_is_read(rig, scene):
    """As root, rules outside the input hook, in legacy iptables, and an
    IPv6 drop of neighbour discovery: each used to read "Firewall on: no" or
    "allowed" while the phone met a drop. A DAW's user (uid 65534) cannot
    read them and says so."""
    s = PATH_SCENES[scene]

    def load():
        if "rules" in s:
            load_rules(rig, s["rules"])
        else:
            in_stream_namespace(rig, *s["commands"])
        # What the first dials learnt of each other's addresses is forgotten:
        # the phone resolves the stream's address afresh, through the rules.
        for key in ("a", "b"):
            _run(["ip", "-n", rig.ns[key].name, "neigh", "flush", "all"])

    rules_met_and_read_as_root(rig, scene, s, load)
    if s.get("nobody"):
        nobody = run_scene(rig, "nobody")
        report(f"{scene}, uid 65534", nobody)
        assert nobody["title"] == "Couldn't check the firewall"
        assert copied_line(nobody, "Incoming connections") == "Incoming connections: unknown"
        assert_copied_report_tells_the_headline_truth(nobody)
