"""The main road: the plug-in in the test host streams a 1 kHz tone over
Wi-Fi in namespace "a" (SONVALE_TEST_AUTOSTART=wifi); a phone-like client in
the peer namespace "b" finds the stream with avahi-browse, connects to the
advertised address and port, joins, decodes the Opus it receives with libopus
and hears 1 kHz on both channels."""
import json
import os
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))

import netns_rig  # noqa: E402


def program(var):
    path = os.environ.get(var)
    if not path or not os.path.exists(path):
        pytest.fail(f"{var} must name the built {var.lower()}")
    return os.path.realpath(path)


def test_a_phone_on_the_lan_finds_joins_and_hears_the_stream(tmp_path):
    host, bundle = program("SONVALE_HOST"), program("SONVALE_BUNDLE")
    try:
        netns_rig.require_root()
        rig = netns_rig.Rig()
    except netns_rig.RigError as e:
        pytest.fail(str(e))
    with rig:
        home = tmp_path / "home"
        home.mkdir()
        # The offline addresses stay: nothing the plug-in sends leaves loopback.
        keep = ("SONVALE_EVENTS_URL", "SONVALE_VERSION_URL", "SONVALE_ANNOUNCE_URL")
        env = {k: v for k, v in os.environ.items() if not k.startswith("SONVALE_") or k in keep}
        # No daemon in the rig: the plug-in advertises through avahi itself.
        env.update(HOME=str(home), LC_ALL="C", SONVALE_TEST_AUTOSTART="wifi", SONVALE_DISCOVERYD="off")
        plugin = rig.spawn("a", [host, "run", bundle, "--seconds", "120", "--tone", "1000", "--level-db", "-12"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        log = []
        threading.Thread(target=lambda: log.extend(line.rstrip() for line in plugin.stdout), daemon=True).start()

        def advertised():
            return [s for s in rig.browse("b") if s["protocol"] == "IPv4" and s["name"].startswith("Final Mix:")]

        try:
            found = rig.wait_for(advertised, "the stream advertised to the peer", timeout=60)
        except netns_rig.RigError:
            pytest.fail("no stream seen from the peer namespace:\n" + "\n".join(log))
        service = found[0]
        assert service["address"] == rig.ns["a"].address
        assert service["name"] == f"Final Mix:{service['port']}"
        txt = dict(item.split("=", 1) for item in service["txt"])
        assert txt["codec"] == "opus_256" and txt["channels"] == "2" and txt["sampleRate"] == "48000", txt
        assert txt["hasPin"] == "false"

        phone = rig.run("b", ["/usr/bin/python3", os.path.join(HERE, "phone.py"), service["address"],
                              str(service["port"]), "150"], timeout=60, check=False)
        assert phone.returncode == 0, phone.stdout + phone.stderr + "\n".join(log)
        heard = json.loads(phone.stdout.strip().splitlines()[-1])
        assert heard["frames"] == 150 and heard["codecs"] == [1]
        assert (heard["channels"], heard["rate"]) == (2, 48000)
        for hz in heard["hz"]:
            assert abs(hz - 1000.0) < 3.0, heard["hz"]
        seq = heard["sequences"]
        assert seq == list(range(seq[0], seq[0] + len(seq))), "no gaps"

        plugin.terminate()  # SIGTERM: the host ends its audio and tears down
        assert plugin.wait(timeout=60) == 0, "\n".join(log)
