"""sonvale::localconnect on a machine this suite builds in a network namespace:
first one LAN address, then a second network, then a default route through a
bridge. Nothing leaves the namespace."""
import json
import os
import subprocess
import time

import pytest

PROBE = os.environ.get("SONVALE_LOCALCONNECT_PROBE", "")
NS = f"sonvale-lc-{os.getpid()}"


def run(*args, check=True):
    proc = subprocess.run(args, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed: {proc.stderr.strip()}")
    return proc


def ns(*args):
    return run("ip", "-n", NS, *args)


def up(*names):
    """Links come up asynchronously (link watch): wait until each has carrier."""
    for name in names:
        ns("link", "set", name, "up")
    deadline = time.monotonic() + 10
    while True:
        links = {l["ifname"]: l for l in json.loads(ns("-j", "link", "show").stdout)}
        if all("LOWER_UP" in links[n]["flags"] and links[n].get("operstate") in ("UP", "UNKNOWN") for n in names):
            return
        if time.monotonic() > deadline:
            pytest.fail(f"links never came up: {names}")
        time.sleep(0.02)


def veth(name, address):
    ns("link", "add", name, "type", "veth", "peer", "name", name + "p")
    ns("addr", "add", address, "dev", name)
    up(name, name + "p")


def probe():
    return json.loads(run("ip", "netns", "exec", NS, PROBE).stdout)


@pytest.fixture
def machine():
    assert PROBE, "SONVALE_LOCALCONNECT_PROBE is not set"
    created = run("ip", "netns", "add", NS, check=False)
    if created.returncode != 0:
        pytest.fail(f"this test needs root and network namespaces: ip netns add: {created.stderr.strip()}")
    try:
        ns("link", "set", "lo", "up")
        yield
    finally:
        run("ip", "netns", "del", NS, check=False)


def test_nothing_but_loopback(machine):
    assert probe() == {"lanAddresses": [], "alternates": [], "wifiAddress": "", "spansNetworks": False, "link": ""}


def test_addresses_and_link_as_the_machine_grows(machine):
    veth("lan0", "192.168.7.2/24")
    ns("route", "add", "default", "via", "192.168.7.1", "dev", "lan0")
    assert probe() == {
        "lanAddresses": [["192.168.7.2", "lan0", "Ethernet", 24]],
        "alternates": [],
        "wifiAddress": "192.168.7.2",
        "spansNetworks": False,
        "link": "sonvale://connect?host=192.168.7.2&port=51234",
    }

    veth("lan1", "10.1.0.2/16")
    veth("cgnat0", "100.64.0.9/10")
    veth("lan2", "192.168.7.3/24")
    assert probe() == {
        "lanAddresses": [["192.168.7.2", "lan0", "Ethernet", 24], ["10.1.0.2", "lan1", "Ethernet", 16],
                         ["192.168.7.3", "lan2", "Ethernet", 24]],
        "alternates": ["10.1.0.2", "192.168.7.3"],
        "wifiAddress": "192.168.7.2",
        "spansNetworks": True,
        "link": "sonvale://connect?host=192.168.7.2&port=51234&alt=10.1.0.2,192.168.7.3",
    }


def test_bridge_on_the_default_route_has_no_label(machine):
    ns("link", "add", "docker0", "type", "bridge")
    ns("link", "add", "port0", "type", "veth", "peer", "name", "port0p")
    ns("link", "set", "port0", "master", "docker0")
    ns("addr", "add", "172.17.0.1/16", "dev", "docker0")
    up("port0", "port0p", "docker0")
    veth("lan0", "10.1.0.2/16")
    ns("route", "add", "default", "via", "172.17.0.254", "dev", "docker0")
    state = probe()
    assert state["lanAddresses"] == [["172.17.0.1", "docker0", "", 16], ["10.1.0.2", "lan0", "Ethernet", 16]]
    assert state["wifiAddress"] == "172.17.0.1"
    assert state["link"] == "sonvale://connect?host=172.17.0.1&port=51234&alt=10.1.0.2"
