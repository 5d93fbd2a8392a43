"""The check's own dial to the stream's port, where the firewall drops it.

A rule that drops the high ports without first letting loopback in drops the
check's self-connect as well as the phones. The report used to close with
"Try restarting the plugin or your DAW" and, where the rules could not be
read, to head with "Connect this computer to Wi-Fi or Ethernet" beside the
computer's address. Each scene checks what a phone and the computer itself
met, then the head, the rows, the section's closing and the copied report.
"""

import pytest

from netns_rig import _run
from test_check_netns import (DIAL, LISTENER, PORT, copied_line, load_rules, phone_dials, report, rig,  # noqa: F401
                              row, run_scene)

RESTART = "Try restarting the plugin or your DAW"
NO_NETWORK = "Connect this computer to Wi-Fi or Ethernet"
REFUSED_HEAD = ("The stream's server is running, but connections to it are refused on this computer, most likely by "
                f"a firewall. Allow incoming TCP connections on port {PORT}, then run the check again.")


def self_dials(rig, port):
    """What the computer's own dial to its loopback address meets."""
    return rig.run("a", ["/usr/bin/python3", "-c", DIAL, "127.0.0.1", str(port)], timeout=30).stdout.strip()


def iptables_drop(rig):
    _run(["ip", "netns", "exec", rig.ns["a"].name, "iptables", "-A", "INPUT", "-p", "tcp", "--dport", "1024:65535",
          "-j", "DROP"])


def two_tables_accept_then_drop(rig):
    load_rules(rig, "table inet first {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
               "  tcp dport 1024-65535 accept\n }\n}\n"
               "table inet second {\n chain input {\n  type filter hook input priority 10; policy accept;\n"
               "  tcp dport 1024-65535 drop\n }\n}\n")


def assert_refused_here_not_broken(result):
    """The server listens and the dial is refused here: no restart, no Wi-Fi advice."""
    assert result["portAnswersLocally"] == 2
    legacy, copied = result["legacy"], result["copied"]
    assert RESTART not in legacy, legacy
    assert NO_NETWORK not in result["detail"], result["detail"]
    assert NO_NETWORK not in copied, copied
    assert "  OK  Local server listening on port" in legacy, legacy
    assert "  FAIL  Loopback connection to the listening server refused on this computer\n" in legacy, legacy
    assert "  FAIL  Local server accepting connections" not in legacy, legacy
    assert row(result, "Streaming port")["value"] == f"{PORT} refused on this computer"
    # The computer has an address, and the report shows it.
    address = [r for r in result["rows"] if r["label"].startswith("This computer's")][0]
    assert address["state"] == 0, address
    assert "Port answers on this computer: no" in copied, copied


@pytest.mark.parametrize("scene,load", [
    ("plain iptables drop of the high ports", iptables_drop),
    ("two tables, accept then drop", two_tables_accept_then_drop),
])
def test_a_dropped_self_connect_is_refused_here_not_a_broken_server(rig, scene, load):
    a = rig.ns["a"]
    load(rig)
    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    assert phone_dials(rig, a.address, PORT + 1) == "dropped"
    assert self_dials(rig, PORT + 1) == "dropped"

    root = run_scene(rig, "root")
    report(f"{scene}, root", root)
    # Read as root: the firewall's own words, in the head and the section.
    assert root["status"] == 2
    assert root["title"] == "Your firewall is blocking Ardour"
    assert f"TCP port {PORT}" in root["detail"]
    assert row(root, "Incoming connections allowed")["value"] == "Blocked"
    assert "  FAIL  Ardour BLOCKED by firewall\n" in root["legacy"]
    assert (f"This computer's firewall is blocking TCP port {PORT}, which Ardour\nstreams on.\n\n"
            in root["legacy"]), root["legacy"]
    assert_refused_here_not_broken(root)

    # A DAW's uid cannot read the rules: the head says the dial is refused
    # here, never that the computer has no network.
    nobody = run_scene(rig, "nobody")
    report(f"{scene}, uid 65534", nobody)
    assert nobody["firewallUnread"] is True
    assert nobody["status"] == 4
    assert nobody["title"] == "Connection problem"
    assert nobody["detail"] == REFUSED_HEAD
    assert copied_line(nobody, "Check result") == "Check result: Connection problem - " + REFUSED_HEAD
    assert "  UNKNOWN  Firewall state could not be read\n" in nobody["legacy"]
    assert (f"The server is listening on port {PORT}, but connections to it are refused on this computer,\n"
            "most likely by a firewall.\n" in nobody["legacy"]), nobody["legacy"]
    assert "Nothing wrong found" not in nobody["copied"]
    assert_refused_here_not_broken(nobody)


def test_both_families_dropped_where_the_lan_has_no_ipv6_read_blocked(rig):
    """No IPv6 address on the LAN interface: no phone dials IPv6, so a drop of
    both families reads blocked as for one family in use. It used to read
    "blocked for IPv4, unknown for IPv6" under a head about IPv4 phones."""
    a = rig.ns["a"]
    _run(["ip", "netns", "exec", a.name, "sysctl", "-qw", "net.ipv6.conf.va0.disable_ipv6=1"])
    load_rules(rig, "table inet filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
               "  iif \"lo\" accept\n  tcp dport 1024-65535 drop\n }\n}\n")
    rig.spawn("a", ["/usr/bin/python3", "-c", LISTENER, str(PORT + 1)], log_name="listener.log")
    assert phone_dials(rig, a.address, PORT + 1) == "dropped"

    result = run_scene(rig, "root")
    report("both families dropped, no IPv6 on the LAN", result)
    assert result["portAnswersLocally"] == 1  # loopback is let in first
    assert result["status"] == 2
    assert result["title"] == "Your firewall is blocking Ardour"
    assert "IPv4" not in result["detail"], result["detail"]
    assert f"does not let phones reach TCP port {PORT}" in result["detail"]
    assert row(result, "Incoming connections allowed")["value"] == "Blocked"
    assert copied_line(result, "Incoming connections") == "Incoming connections: blocked"
    assert (copied_line(result, "Firewall for IPv4 / IPv6 phones")
            == "Firewall for IPv4 / IPv6 phones: blocked / not used (no IPv6 address)")
