"""The editor in the real test host under Xvfb, driven by component through
the host's --ui steps: Start, a phone on loopback hearing the stream, the stop
confirmation, Remote with a share code from the fake relay, the no-network
sheet in a namespace with only loopback, and the editor's life cycle. The
screenshots stay under the build folder (SONVALE_SHOTS)."""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "host"))

from streamclient import Phone, Watched  # noqa: E402

HOST = os.environ["SONVALE_HOST"]
BUNDLE = str(Path(os.environ["SONVALE_BUNDLE"]).resolve())
SHOTS = Path(os.environ.get("SONVALE_SHOTS", "uishots"))
PHONE = HERE.parent.parent / "integration" / "phone.py"
FAKE_RELAY = HERE.parent / "relay" / "fake_relay.py"


@pytest.fixture
def env(tmp_path):
    # The offline addresses stay: nothing the editor sends leaves loopback.
    keep = ("SONVALE_EVENTS_URL", "SONVALE_VERSION_URL", "SONVALE_ANNOUNCE_URL")
    e = {k: v for k, v in os.environ.items() if not k.startswith("SONVALE_") or k in keep}
    e.update(HOME=str(tmp_path / "home"), LC_ALL="C", SONVALE_TEST_UI="1", SONVALE_DISCOVERYD="off")
    e.pop("XDG_CONFIG_HOME", None)
    os.makedirs(e["HOME"])
    SHOTS.mkdir(parents=True, exist_ok=True)
    return e


def host_cmd(steps, seconds=90, screen="1280x800x24"):
    return ["xvfb-run", "-a", "-s", f"-screen 0 {screen}", HOST, "run", BUNDLE, "--seconds", str(seconds),
            "--tone", "1000", "--level-db", "-12", "--ui", "; ".join(steps)]


def states(log):
    return [json.loads(line.split("ui-state: ", 1)[1]) for line in log if line.startswith("ui-state: ")]


def finish(host, timeout=60):
    rc = host.finish(timeout=timeout)
    assert rc == 0, "\n".join(host.log)
    assert not [line for line in host.log if "FAILED" in line], "\n".join(host.log)
    return states(host.log)


def test_start_a_phone_hears_it_stop_asks_first_and_the_phone_is_told(env):
    steps = [
        "wait 1", f"shot {SHOTS}/idle.png", "press start", "waitfor state=3 15", "state",
        # The test joins two phones; the decoding one leaves after its frames.
        "waitfor listeners=2 30", "wait 1", f"shot {SHOTS}/live-listener.png",
        "waitfor listeners=1 30", "press start", "wait 1", "state", f"shot {SHOTS}/stop-confirm.png",
        "wait 2", "state", "press Stop streaming", "waitfor state=0 15", "state", "wait 1",
        # The first stop of a live stream asks once where the user heard of us.
        f"shot {SHOTS}/heard-about.png", "press heard_skip", "wait 0.5", "state", "end",
    ]
    host = Watched(host_cmd(steps), env)
    phone = None
    try:
        _, m = host.wait_line(r'^ui-state: .*"state": 3', timeout=40)
        port = json.loads(m.string.split("ui-state: ", 1)[1])["port"]
        assert port > 0
        phone = Phone(port)
        assert phone.joined.wait(10), "the phone was not let in"
        heard = subprocess.run(["/usr/bin/python3", str(PHONE), "127.0.0.1", str(port), "250"],
                               capture_output=True, text=True, timeout=60)
        assert heard.returncode == 0, heard.stdout + heard.stderr
        result = json.loads(heard.stdout.strip().splitlines()[-1])
        assert result["channels"] == 2 and result["codecs"] == [1]
        for hz in result["hz"]:
            assert abs(hz - 1000.0) < 3.0, result["hz"]
        s = finish(host)
        # While the confirmation is open the stream keeps running.
        asking = [x for x in s if x["stopConfirm"]]
        assert len(asking) == 2 and all(x["state"] == 3 and x["listeners"] == 1 for x in asking), s
        assert s[-2]["state"] == 0 and s[-2]["sheet"], s
        assert s[-1]["state"] == 0 and not s[-1]["sheet"], s
        deadline = time.monotonic() + 10
        while phone.ended_at is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert "session_ended" in phone.texts, phone.texts
    finally:
        if phone is not None:
            phone.end()
        host.finish(timeout=5)


def test_remote_shows_the_share_code_the_relay_registered(env):
    relay = subprocess.Popen(["/usr/bin/python3", str(FAKE_RELAY)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        port = json.loads(relay.stdout.readline())["listening"]
        env["SONVALE_RELAY_URL"] = f"ws://127.0.0.1:{port}"
        steps = ["wait 1", "press Remote", "wait 0.5", "state", "press start", "waitfor state=3 20", "wait 1.5", "state",
                 f"shot {SHOTS}/remote-code.png", "press start", "waitfor state=0 15", "wait 0.5", "state", "end"]
        host = Watched(host_cmd(steps), env)
        s = finish(host)
        assert s[0]["remote"] and s[0]["state"] == 0, s
        live = s[1]
        assert re.fullmatch(r"\d{6}", live["code"]), live
        assert live["state"] == 3
        assert s[-1]["state"] == 0 and s[-1]["code"] == "", s
    finally:
        relay.stdin.close()
        relay.terminate()
        relay.wait(timeout=10)


def test_without_a_network_start_explains_and_starts_nothing(env):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.fail("this test needs root and unshare for a network namespace with only loopback")
    steps = ["wait 1", "press start", "wait 1", "state", f"shot {SHOTS}/no-network.png", "press Retry", "wait 1",
             "state", "end"]
    inner = " ".join(f"'{a}'" for a in host_cmd(steps, seconds=30))
    cmd = ["unshare", "-n", "sh", "-c", f"ip link set lo up && exec {inner}"]
    host = Watched(cmd, env)
    s = finish(host)
    assert len(s) == 2
    for x in s:
        assert x["sheet"] and x["state"] == 0 and x["port"] == 0, s
    assert not [line for line in host.log if "start() remoteMode" in line], "\n".join(host.log)


def test_closing_reopening_two_editors_and_a_language_change_do_not_crash(env):
    steps = [
        "wait 1", "press start", "close", "wait 2", "open", "waitfor state=3 15", "state",
        "second", "wait 1", "state @0", "state @1",
        "language ja", "wait 1", f"shot {SHOTS}/live-ja.png", "state @0",
        "language en", "wait 1", "close", "open", "wait 0.5", "press start", "waitfor state=0 15", "state", "end",
    ]
    host = Watched(host_cmd(steps), env)
    s = finish(host)
    assert s[0]["state"] == 3 and s[0]["button"] == "Stop streaming", s
    assert s[1]["editors"] == 2 and s[2]["editors"] == 2, s
    assert s[3]["button"] != "Stop streaming" and s[3]["state"] == 3, s  # the Japanese view
    assert s[-1]["state"] == 0, s


def test_the_heard_about_question_in_japanese_is_asked_once(env):
    steps = [
        "wait 1", "language ja", "wait 1", "press start", "waitfor state=3 15", "press start",
        "waitfor state=0 15", "wait 1", f"shot {SHOTS}/heard-about-ja.png", "state", "press heard_skip", "wait 0.5",
        "press start", "waitfor state=3 15", "press start", "waitfor state=0 15", "wait 1", "state", "end",
    ]
    host = Watched(host_cmd(steps), env)
    s = finish(host)
    assert s[0]["state"] == 0 and s[0]["sheet"], s
    assert s[1]["state"] == 0 and not s[1]["sheet"], s


def test_settings_scale_the_wifi_join_popup_and_the_help_menu(env):
    steps = [
        "wait 1", "press settings", "wait 0.5", "state", f"shot {SHOTS}/settings.png", "press 150%", "wait 0.5", "state",
        "press sheetClose", "wait 0.3", "close", "open", "wait 0.5", "state",
        "press start", "waitfor state=3 15", "press Show QR code", "wait 0.5", f"shot {SHOTS}/wifi-join.png", "state",
        "press Close", "wait 0.3", "state",
        "lanunreachable", "wait 0.5", "state", f"shot {SHOTS}/firewall-banner.png", "press fwFix", "wait 0.5",
        f"shot {SHOTS}/firewall-fix.png", "state", "press sheetClose", "wait 0.3", "press fwDismiss", "wait 0.3", "state",
        "press help", "wait 0.5", f"shot {SHOTS}/help-menu.png", "press start", "waitfor state=0 15", "end",
    ]
    host = Watched(host_cmd(steps), env)
    s = finish(host)
    assert s[0]["sheet"] and (s[0]["width"], s[0]["height"]) == (640, 400), s
    assert (s[1]["width"], s[1]["height"]) == (960, 600), s
    # The scale is a preference: a new window opens at it.
    assert (s[2]["width"], s[2]["height"]) == (960, 600) and not s[2]["sheet"], s
    settings = (Path(env["HOME"]) / ".config" / "Sonvale" / "Sonvale.settings").read_text()
    assert 'name="sonvale.ui.scale" val="150"' in settings, settings
    assert s[3]["sheet"] and s[3]["state"] == 3, s
    assert not s[4]["sheet"], s
    # The firewall banner: shown, Fix opens its sheet, dismissed hides it.
    assert s[5]["firewall"] == 1 and not s[5]["sheet"], s
    assert s[6]["firewall"] == 1 and s[6]["sheet"], s
    assert s[7]["firewall"] == 0 and not s[7]["sheet"], s


def test_a_relay_asking_for_a_newer_version_brings_up_the_update_sheet_once(env):
    relay = subprocess.Popen(["/usr/bin/python3", str(FAKE_RELAY)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        port = json.loads(relay.stdout.readline())["listening"]
        relay.stdin.write(json.dumps({"cmd": "on", "type": "create_session", "times": -1, "do": [
            {"send": {"type": "session_created", "sessionId": "$id", "min_plugin_version": "99.0"}}]}) + "\n")
        relay.stdin.flush()
        assert "error" not in json.loads(relay.stdout.readline())
        env["SONVALE_RELAY_URL"] = f"ws://127.0.0.1:{port}"
        steps = ["wait 1", "press Remote", "press start", "waitfor state=3 20", "wait 1", "state",
                 f"shot {SHOTS}/update-sheet.png", "press Later", "wait 1", "state", "press start",
                 "waitfor state=0 15", "end"]
        host = Watched(host_cmd(steps), env)
        s = finish(host)
        assert s[0]["sheet"] and s[0]["state"] == 3, s
        # Declined: it does not come back by itself while the stream runs.
        assert not s[1]["sheet"] and s[1]["state"] == 3, s
        assert "Plugin update needed" in s[1]["noticeTexts"], s
    finally:
        relay.stdin.close()
        relay.terminate()
        relay.wait(timeout=10)


def test_check_connection_runs_from_the_help_menu_and_copies_its_report(env):
    # An idle Wi-Fi check: the firewall preflight only, nothing is dialled.
    steps = ["wait 1", "menu 1", "waitfor check=done 20", "state", f"shot {SHOTS}/check-en.png",
             "press Copy report", "wait 0.3", "state", "clipboard", "press sheetClose", "wait 0.3", "state",
             "language ja", "wait 0.5", "menu 1", "waitfor check=done 20", f"shot {SHOTS}/check-ja.png",
             # Opened and closed at once: the worker ends on its own before the unload.
             "press sheetClose", "menu 1", "press sheetClose", "end"]
    host = Watched(host_cmd(steps), env)
    s = finish(host)
    assert s[0]["sheet"] and s[0]["check"] == "done" and s[0]["checkTitle"], s
    assert s[2]["check"] == "none" and not s[2]["sheet"], s
    line = next(x for x in host.log if x.startswith("ui-clipboard: "))
    report = json.loads(line.split("ui-clipboard: ", 1)[1])
    for want in ("Sonvale VST3", "Sample Rate: ", "Dropped audio: none since Start", "CPU: "):
        assert want in report, report
    assert "-- Diagnostic checks --" not in report, report


@pytest.mark.parametrize("keeper, firewall", [
    # nft runs through the keeper beside the module: it reads the ruleset.
    ("bundled", "Firewall on: yes"),
    # A bundle without its keeper runs no command (the host is never forked
    # instead): the firewall is unread, never "off".
    ("removed", "Firewall on: unknown"),
])
def test_the_bundles_check_reads_nft_through_its_keeper(env, tmp_path, keeper, firewall):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.fail("this test needs root and unshare for a network namespace of its own")
    bundle = tmp_path / "Sonvale.vst3"
    shutil.copytree(BUNDLE, bundle)
    beside = bundle / "Contents" / "x86_64-linux" / "sonvale-command-keeper"
    assert beside.is_file() and os.access(beside, os.X_OK)
    if keeper == "removed":
        beside.unlink()
    rules = tmp_path / "drop.nft"
    rules.write_text("table inet sonvaletest {\n chain input {\n  type filter hook input priority 0; policy drop;\n }\n}\n")
    steps = ["wait 1", "menu 1", "waitfor check=done 20", "press Copy report", "wait 0.3", "clipboard", "end"]
    cmd = host_cmd(steps, seconds=40)
    cmd[cmd.index(BUNDLE)] = str(bundle)
    inner = " ".join(f"'{a}'" for a in cmd)
    host = Watched(["unshare", "-n", "sh", "-c", f"ip link set lo up && /usr/sbin/nft -f '{rules}' && exec {inner}"],
                   env)
    finish(host)
    line = next(x for x in host.log if x.startswith("ui-clipboard: "))
    report = json.loads(line.split("ui-clipboard: ", 1)[1])
    assert firewall + "\n" in report, report


def report_form(text):
    """An ASCII text as the copied report shows it: breaks as spaces, the rest
    of the control bytes and the backslash escaped as the log does."""
    return "".join(" " if ch in "\r\n" else ch if " " <= ch <= "~" and ch != "\\" else "\\x%02X" % ord(ch)
                   for ch in text)


def test_control_bytes_in_a_name_and_an_interface_reach_state_and_report_as_text(env, tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.fail("this test needs root and unshare for a network namespace of its own")
    # Every control byte but the blanks the host's step reader trims, in the
    # name a restored project may carry, and an interface named with a
    # terminal sequence, as the report held them.
    controls = "".join(chr(c) for c in range(1, 32)) + "\x7f"
    name = "Mix \x1b[2J\x1b]2:pwn\x07 " + controls + " end"
    iface = "d\x1b[31m\x07x"
    steps = ["wait 1", f"name {name}", "wait 0.3", "state", "menu 1", "waitfor check=done 20", "state",
             "press Copy report", "wait 0.3", "clipboard", "end"]
    cmd = host_cmd(steps, seconds=40)
    inner = " ".join(f"'{a}'" for a in cmd)
    env = dict(env, SONVALE_TEST_IFACE=iface)
    host = Watched(["unshare", "-n", "sh", "-c",
                    'ip link set lo up && ip link add name "$SONVALE_TEST_IFACE" type veth peer name peer0'
                    ' && ip addr add 10.77.0.1/24 dev "$SONVALE_TEST_IFACE" && ip link set peer0 up'
                    ' && ip link set "$SONVALE_TEST_IFACE" up'
                    f" && exec {inner}"], env)
    s = finish(host)  # every ui-state line parsed as JSON
    raw = [line for line in host.log if line.startswith("ui-state: ")]
    assert "\\a" not in raw[0] and "\\u0007" in raw[0], raw[0]
    assert s[0]["name"] == name, s[0]
    line = next(x for x in host.log if x.startswith("ui-clipboard: "))
    report = json.loads(line.split("ui-clipboard: ", 1)[1])
    assert "\nStream name: " + report_form(name) + "\n" in report, report
    assert report_form(iface) + ": 10.77.0.1" in report, report
    assert not [ch for ch in report if (ch < " " and ch != "\n") or "\x7f" <= ch <= "\x9f"], report


def test_an_update_shows_in_the_title_bar_and_the_status_line_in_two_languages(env):
    # What an earlier version check stored; no check is due, none is made.
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True, exist_ok=True)
    now_ms = int(time.time() * 1000)
    (folder / "SonvaleUpdate.settings").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n'
        '  <VALUE name="update.latestVersion" val="9.9.9"/>\n'
        '  <VALUE name="update.latestUrl" val="https://sonvale.net/download/"/>\n'
        f'  <VALUE name="update.lastCheckMs" val="{now_ms}"/>\n'
        '</PROPERTIES>\n')
    # The language change reopens the settings it was made in: closed first.
    steps = ["wait 1", "state", f"shot {SHOTS}/update-en.png", "language ja", "wait 0.8", "press sheetClose",
             "wait 0.3", "state", f"shot {SHOTS}/update-ja.png", "press noticeDismiss", "wait 0.3", "state", "end"]
    host = Watched(host_cmd(steps, seconds=40), env)
    s = finish(host)
    assert s[0]["noticeLine"] == "Update available: 9.9.9", s
    assert "Sonvale 9.9.9 is ready." in s[0]["noticeTexts"], s
    assert s[1]["noticeLine"] and "9.9.9" in s[1]["noticeLine"] and s[1]["noticeLine"] != s[0]["noticeLine"], s
    assert s[2]["noticeLine"] == "", s
    # Closing the settings left no text field holding the host's keys.
    assert s[1]["focus"] != "name", s


def test_check_connection_of_a_live_remote_stream_looks_its_code_up_once(env):
    relay = subprocess.Popen(["/usr/bin/python3", str(FAKE_RELAY)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)

    def ask(cmd):
        relay.stdin.write(json.dumps(cmd) + "\n")
        relay.stdin.flush()
        return json.loads(relay.stdout.readline())

    try:
        port = json.loads(relay.stdout.readline())["listening"]
        env["SONVALE_RELAY_URL"] = f"ws://127.0.0.1:{port}"
        # The second run shows the relay probe the first one started.
        steps = ["wait 1", "press Remote", "press start", "waitfor state=3 20", "wait 1", "menu 1",
                 "waitfor check=done 20", "state", "press Run again", "wait 0.3", "waitfor check=done 20", "state",
                 f"shot {SHOTS}/check-remote.png", "press Copy report", "wait 0.3", "clipboard", "press sheetClose",
                 "press start", "waitfor state=0 15", "end"]
        host = Watched(host_cmd(steps), env)
        s = finish(host)
        assert s[0]["state"] == 3 and s[0]["check"] == "done", s
        assert s[0]["banner"] == "" and s[1]["banner"] == "", s
        line = next(x for x in host.log if x.startswith("ui-clipboard: "))
        report = json.loads(line.split("ui-clipboard: ", 1)[1])
        assert s[0]["code"] in report, report
        assert "Recent events" in report, report
        # One lookup per run; the copied report reuses the last answer.
        assert ask({"cmd": "state"})["lookups"] == 2
    finally:
        relay.stdin.close()
        relay.terminate()
        relay.wait(timeout=10)


def test_the_stream_name_gives_the_keyboard_back_to_the_host(env):
    # Real clicks and keys through the X server. Points in the editor at
    # 100 %: the name field (156, 140), the meters (580, 250), the empty
    # header (300, 22).
    steps = ["wait 1", "click 156 140", "wait 0.5", "state", "type ab", "wait 0.5", "state",
             # Return ends the editing: the host's keys no longer land in it.
             "key Return", "wait 0.5", "state", "key space q", "wait 0.5", "state",
             "click 156 140", "wait 0.5", "key Escape", "wait 0.5", "state",
             "click 156 140", "wait 0.5", "click 580 250", "wait 0.5", "state",
             "click 156 140", "wait 0.5", "click 300 22", "wait 0.5", "type z", "wait 0.5", "state", "end"]
    host = Watched(host_cmd(steps, seconds=40), env)
    s = finish(host)
    assert s[0]["focus"] == "name", s
    assert s[1]["name"] == "ab", s
    assert s[2]["focus"] != "name", s
    assert s[3]["name"] == "ab", s
    assert s[4]["focus"] != "name", s
    assert s[5]["focus"] != "name", s
    assert s[6]["focus"] != "name" and s[6]["name"] == "ab", s


# Every part of the window that is not the name field, at 100 %: (what, x,
# y, what the click opens: nothing, a menu or a sheet).
NOT_THE_NAME = [
    ("meters' channel label R", 600, 390, None),
    ("meters' channel label L", 566, 390, None),
    ("meter bar", 580, 250, None),
    ("meters' caption", 584, 58, None),
    ("meters' scale", 538, 200, None),
    ("wordmark", 50, 22, None),
    ("empty header", 300, 22, None),
    ("help icon", 580, 22, "menu"),
    ("settings icon", 612, 22, "sheet"),
    ("mode switch, Wi-Fi", 140, 79, None),
    ("stream name caption", 60, 112, None),
    ("codec caption", 330, 112, None),
    ("codec box", 400, 140, "menu"),
    ("share card", 100, 300, None),
    ("share card's app button", 412, 286, "sheet"),
    ("status line", 60, 372, None),
    ("below the status line", 300, 396, None),
    ("left margin", 10, 200, None),
    ("between card and meters", 508, 300, None),
]
CLOSE = {None: [], "menu": ["key Escape"], "sheet": ["press @0 sheetClose"]}


def test_a_click_on_any_other_part_leaves_the_keyboard_to_the_host(env):
    # Real clicks and keys through the X server. The first click of all
    # lands on the meters' "R": it gave the name the keyboard (the window
    # handed it to its first control on getting the focus), and space and
    # "xyz" went into the name. While a stream runs (the name locked), a
    # click on each part left the Start button with the keyboard, whose
    # Return stopped the stream.
    # (Live, the share card and the status line open sheets of their own.)
    simple = [p for p in NOT_THE_NAME if p[3] is None and p[0] not in ("share card", "status line")]
    steps = ["wait 1", "click 600 390", "wait 0.5", "state", "key space", "type xyz", "wait 0.3", "state",
             "press start", "waitfor state=3 15", "wait 0.5"]
    for what, x, y, _ in simple:
        steps += [f"click {x} {y}", "wait 0.3", "state", "key space Return", "wait 0.3", "state"]
    steps += ["press start", "waitfor state=0 15", "end"]
    host = Watched(host_cmd(steps, seconds=120), env)
    s = finish(host)
    assert s[0]["focus"] == "" and s[1]["focus"] == "" and s[1]["name"] == "", s[:2]
    live = s[2:]
    assert len(live) == 2 * len(simple), live
    for i, (what, *_rest) in enumerate(simple):
        clicked, pressed = live[2 * i], live[2 * i + 1]
        assert clicked["focus"] == "" and clicked["state"] == 3, (what, clicked)
        assert pressed["state"] == 3, (what, pressed)


# Each button a click reaches, by mode: (what, x, y at 100 %, steps before
# the click, what the view shows then, steps that let the click take effect,
# what the view shows then, steps before the keys). The host's Return,
# KP_Enter and space after it must change nothing: a button holding the
# keyboard started a stream again after "Stop streaming", and copied the link
# again after "Copy link" and "Share" (shown as "Copied" once the first flash
# is over).
CLICKED_BUTTONS = {
    "wifi": [
        ("Start streaming", 300, 193, [], {"state": 0}, ["waitfor state=3 15", "wait 0.5"], {"state": 3}, []),
        ("firewall banner's dismiss", 480, 337, ["lanunreachable", "wait 0.5"], {"firewall": 1}, ["wait 0.5"],
         {"state": 3, "firewall": 0}, []),
        # Its sheet takes the keyboard, for its Escape; a button on it leaves
        # it there (its Return ran the check again).
        ("firewall banner's Fix", 440, 337, ["lanunreachable", "wait 0.5"], {"firewall": 1}, ["wait 0.5"],
         {"state": 3, "sheet": True, "focus": "other"}, []),
        ("fix sheet's Check again", 107, 224, [], {"sheet": True}, ["wait 0.5"],
         {"state": 3, "sheet": True, "focus": "other"}, []),
        ("Stop streaming", 300, 193, ["key Escape", "wait 0.3"], {"state": 3, "sheet": False},
         ["waitfor state=0 15", "wait 0.5"], {"state": 0}, []),
    ],
    "remote": [
        ("Start streaming", 300, 193, [], {"state": 0}, ["waitfor state=3 20", "wait 1.5"], {"state": 3}, []),
        ("Copy link", 328, 325, [], {"copyLink": "Copy link"}, ["wait 0.3"], {"state": 3, "copyLink": "Copied"},
         ["wait 2"]),
        ("Share", 436, 325, [], {"copyLink": "Copy link"}, ["wait 0.3"], {"state": 3, "copyLink": "Copied"},
         ["wait 2"]),
        ("Stop streaming", 300, 193, [], {"state": 3}, ["waitfor state=0 15", "wait 0.5"], {"state": 0}, []),
    ],
}
HOST_KEYS = ["Return", "KP_Enter", "space"]


@pytest.mark.parametrize("scale", [1, 2], ids=["1x", "2x"])
@pytest.mark.parametrize("mode", ["wifi", "remote"])
def test_a_click_on_a_button_leaves_the_hosts_keys_alone(env, mode, scale):
    # Real clicks and keys through the X server, on a window that asked the
    # heard-about question already (no sheet after the first stop). First of
    # all a right click on the name: the window's first one placed the caret
    # but left the keyboard with the host, and a letter typed once its menu
    # was closed went to the host.
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True)
    (folder / "Sonvale.xml").write_text('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n'
                                        '  <VALUE name="heardAboutAsked" val="1"/>\n'
                                        '  <VALUE name="firstStreamDone" val="1"/>\n</PROPERTIES>\n')
    cases = CLICKED_BUTTONS[mode]
    steps = ["wait 1"]
    if scale != 1:
        steps += [f"contentscale {scale}", "wait 1"]
    steps += [f"rightclick {156 * scale} {140 * scale}", "wait 0.5", "state", "key Escape", "wait 0.3", "type z",
              "wait 0.3", "state", "key Escape", "wait 0.3", "state"]
    if mode == "remote":
        steps += ["press Remote", "wait 0.5"]
    for i, (what, x, y, before, _was, settle, _shows, pause) in enumerate(cases):
        steps += before + ["state", f"click {x * scale} {y * scale}"] + settle + ["state"]
        steps += [f"shot {SHOTS}/clicked-{mode}-{scale}x-{i}.png"] + pause
        for key in HOST_KEYS:
            steps += [f"key {key}", "wait 0.6", "state"]
    steps += ["end"]
    relay = None
    if mode == "remote":
        relay = subprocess.Popen(["/usr/bin/python3", str(FAKE_RELAY)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
    try:
        if relay is not None:
            env["SONVALE_RELAY_URL"] = "ws://127.0.0.1:%d" % json.loads(relay.stdout.readline())["listening"]
        host = Watched(host_cmd(steps, seconds=90, screen="1600x1000x24"), env)
        s = finish(host, timeout=120)
    finally:
        if relay is not None:
            relay.stdin.close()
            relay.terminate()
            relay.wait(timeout=10)
    menu, typed, ended = s[:3]
    assert menu["focus"] == "name" and menu["menuScale"] > 0, menu
    assert typed["focus"] == "name" and typed["menuScale"] == 0 and typed["name"] == "z", typed
    assert ended["focus"] == "", ended
    per_case = 2 + len(HOST_KEYS)
    after = s[3:]
    assert len(after) == len(cases) * per_case, s
    for i, (what, _x, _y, _before, was, _settle, shows, _pause) in enumerate(cases):
        before, clicked, *keyed = after[i * per_case:(i + 1) * per_case]
        assert {k: before[k] for k in was} == was, (what, before)
        want = {"focus": "", "sheet": False, **shows}
        assert {k: clicked[k] for k in want} == want, (what, clicked)
        # The flash is over: the keys copy nothing, start or stop nothing.
        want["copyLink"] = "Copy link"
        for key, x in zip(HOST_KEYS, keyed):
            assert {k: x[k] for k in want} == want, (what, key, x)


def test_a_click_on_any_other_part_after_another_window_leaves_the_name_alone(env):
    # With a second window open, for every part: the name is being edited,
    # the second window takes the keyboard, and the click on the part
    # brings it back to this one. It gave it back to the name, and space and
    # a letter went into it; after a click on the codec box, the arrow keys
    # changed the codec.
    other_window = "click 836 140"  # the second editor's name field
    steps = ["wait 1", "second", "wait 1", "state @0"]
    for what, x, y, opens in NOT_THE_NAME:
        steps += ["click 156 140", "wait 0.2", "key End", "type a", other_window, "wait 0.2",
                  f"click {x} {y}", "wait 0.4", "state @0"]
        steps += CLOSE[opens]
        steps += ["wait 0.2", "key space Right", "type q", "wait 0.2", "state @0",
                  "click 156 140", "wait 0.2", "key End", "key BackSpace", "key Return"]
    steps += ["end"]
    host = Watched(host_cmd(steps, seconds=180), env)
    s = finish(host, timeout=180)
    codec = s[0]["codec"]
    parts = s[1:]
    assert codec and len(parts) == 2 * len(NOT_THE_NAME), s
    for i, (what, x, y, opens) in enumerate(NOT_THE_NAME):
        clicked, typed = parts[2 * i], parts[2 * i + 1]
        assert clicked["focus"] != "name" and (opens or clicked["focus"] == ""), (what, clicked)
        assert (clicked["menuScale"] > 0) == (opens == "menu") and clicked["sheet"] == (opens == "sheet"), (what, clicked)
        assert typed["name"] == "a" and typed["focus"] in ("", "other") and typed["codec"] == codec, (what, typed)


def test_a_long_plain_name_is_cut_and_clicked_into_as_any_name(env):
    # A 100-letter ASCII name, not being edited, shows its start and "…"
    # (screenshots to look at, in English and Japanese, at 1x and 2x); a
    # right click and a left click into it put the caret under the pointer
    # (a right click once left it at the end, drawn at 275 px, wherever the
    # pointer was). Points in the field's own pixels; the field is at (24,
    # 122) in the view.
    name = ("The whole band and guests from everywhere in town, live tonight from the old mill by the river, 2026")
    assert len(name) == 100
    for scale, lang in ((1, "en"), (2, "en"), (1, "ja"), (2, "ja")):
        steps = ["wait 1"]
        if lang != "en":
            steps += [f"language {lang}", "wait 1", "press sheetClose", "wait 0.3"]
        if scale != 1:
            steps += [f"contentscale {scale}", "wait 1"]
        steps += [f"name {name}", "wait 0.3", "state", f"shot {SHOTS}/plain-long-{lang}-{scale}x.png"]
        for i, (button, x) in enumerate((("rightclick", 120), ("click", 220), ("rightclick", 40))):
            if button == "rightclick":
                steps += [f"{button} {(24 + x) * scale} {140 * scale}", "wait 0.5", "state",
                          f"shot {SHOTS}/plain-long-{lang}-{scale}x-{i}.png", "key Escape", "wait 0.3"]
            else:
                steps += [f"{button} {(24 + x) * scale} {140 * scale}", "wait 0.5", "state",
                          f"shot {SHOTS}/plain-long-{lang}-{scale}x-{i}.png"]
            steps += ["key Return", "wait 0.3"]
        steps += ["end"]
        host = Watched(host_cmd(steps, seconds=40, screen="1600x1000x24"), env)
        s = finish(host)
        assert s[0]["name"] == name and s[0]["focus"] == "", s[0]
        for (button, x), placed in zip((("rightclick", 120), ("click", 220), ("rightclick", 40)), s[1:]):
            # The first right click of the window starts the editing too.
            assert placed["focus"] == "name", (scale, lang, button, placed)
            assert 0 < placed["caret"] < 50, (scale, lang, button, x, placed)
            assert abs(placed["caretX"] - x) <= 8, (scale, lang, button, x, placed)


def test_names_in_other_scripts_in_the_name_field_and_the_share_card(env):
    # Screenshots to look at: each name shaped in the field (not reversed, not
    # blank, no boxes), in English and in Japanese, and live on the share card.
    names = ["नमस्ते दुनिया", "שלום עולם", "مرحبا بالعالم", "Mix מיקס 2", "สวัสดีชาวโลก", "ሰላም ለዓለም"]
    steps = ["wait 1"]
    for i, name in enumerate(names):
        steps += [f"name {name}", "wait 0.3", "state", f"shot {SHOTS}/name-{i}.png"]
    steps += ["press start", "waitfor state=3 15", "wait 1", f"shot {SHOTS}/name-live.png", "press start",
              "waitfor state=0 15", "language ja", "wait 1", "press sheetClose", "wait 0.3", f"name {names[2]}", "wait 0.3", "state",
              f"shot {SHOTS}/name-ja.png",
              # A real click at the left end of a right-to-left name puts the
              # caret at its logical end, where typing continues the name.
              "language en", "wait 1", "press sheetClose", "wait 0.3", f"name {names[1]}", "wait 0.3",
              "click 40 140", "wait 0.5", "type x", "wait 0.5", "state", "key Return", "wait 0.3", "end"]
    host = Watched(host_cmd(steps, seconds=60), env)
    s = finish(host)
    assert [x["name"] for x in s] == names + [names[2], names[1] + "x"], s
    for i in range(len(names)):
        assert (SHOTS / f"name-{i}.png").stat().st_size > 0


def test_name_field_keys_and_clicks_in_the_real_window(env):
    # Real keys and clicks on a right-to-left name, in English and in
    # Japanese: every key that moves the caret or the selection changes what
    # the window shows (screenshots to look at), and a click into a long
    # Arabic name cut to its beginning keeps the caret in the part shown.
    hebrew = "שלום עולם"
    arabic = " ".join(["البث"] + ["مباشر"] * 18 + ["حي"])
    assert len(arabic) == 115
    keys = ["End", "Home", "Shift_L+End", "End", "Shift_L+Home", "Home", "Control_L+a"]
    want = [(9, "9-9"), (0, "0-0"), (9, "0-9"), (9, "9-9"), (0, "0-9"), (0, "0-0"), (0, "0-9")]
    for lang in ("en", "ja"):
        shots = SHOTS / f"namekeys-{lang}"
        shutil.rmtree(shots, ignore_errors=True)
        shots.mkdir(parents=True)
        steps = ["wait 1"]
        if lang != "en":
            steps += [f"language {lang}", "wait 1", "press sheetClose", "wait 0.3"]
        steps += [f"name {hebrew}", "wait 0.3", "click 156 140", "wait 0.5", "state", f"shot {shots}/0-click.png"]
        for i, key in enumerate(keys, 1):
            steps += [f"key {key}", "wait 0.4", "state", f"shot {shots}/{i}-{key}.png"]
        steps += ["key Return", "wait 0.3", f"name {arabic}", "wait 0.3", f"shot {shots}/long-before.png",
                  "click 120 140", "wait 0.5", "state", f"shot {shots}/long-after.png",
                  # Backspace keeps the name's start at the right end.
                  "key BackSpace BackSpace BackSpace", "wait 0.5", "state", f"shot {shots}/long-backspace.png",
                  "key Return", "wait 0.3", "end"]
        host = Watched(host_cmd(steps, seconds=40), env)
        s = finish(host)
        assert s[0]["focus"] == "name", s
        assert [(x["caret"], x["selection"]) for x in s[1:len(keys) + 1]] == want, s
        pictures = [(shots / f"{i}-{k}.png").read_bytes() for i, k in enumerate(["click"] + keys)]
        for i in range(1, len(pictures)):
            assert pictures[i] != pictures[i - 1], f"{keys[i - 1]} left the window as it was"
        # About forty letters of the long name fit: the caret lands among them.
        long_click = s[-2]
        assert long_click["focus"] == "name" and long_click["caret"] < 50, long_click
        assert len(s[-1]["name"]) == len(arabic) - 3 and s[-1]["caret"] == long_click["caret"] - 3, s[-1]


def test_the_name_fields_menu_follows_the_hosts_content_scale(env):
    # A HiDPI host's content scale 2: a right click into the name field opens
    # its menu at the field's scale, as the codec list and the help menu open
    # theirs (a screenshot to look at). The field is at (156, 140) in the
    # editor at scale 1.
    steps = ["wait 1", "contentscale 2", "wait 1", "state", "rightclick 312 280", "wait 0.5", "state",
             f"shot {SHOTS}/name-menu-2x.png", "key Escape", "wait 0.5", "state", "end"]
    host = Watched(host_cmd(steps, seconds=40, screen="1600x1000x24"), env)
    s = finish(host)
    assert s[0]["menuScale"] == 0, s
    assert s[0]["fieldScale"] == pytest.approx(2.0), s
    assert s[1]["menuScale"] == pytest.approx(2.0), s
    assert s[2]["menuScale"] == 0, s


def first_use_values(folder):
    try:
        root = ET.parse(folder / "Sonvale.xml").getroot()
    except (FileNotFoundError, ET.ParseError):
        return {}
    return {v.get("name"): v.get("val") for v in root.iter("VALUE")}


def test_the_first_opening_is_kept_while_another_process_holds_the_lock(env):
    # Another process (this test) holds the first-use file's lock while the
    # window opens for the first time: the window does not wait for it and
    # logs nothing, and the file holds the first opening once the lock is free.
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True)
    lock = open(folder / ".Sonvale.xml.lock", "w")
    host = None
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        host = Watched(host_cmd(["wait 0.5", "state", "wait 6", "state", "end"], seconds=30), env)
        host.wait_line(r"^ui-state: ", timeout=60)
        # The window opened: its open returned before the lock was released.
        assert first_use_values(folder).get("firstOpenDone") is None
        fcntl.flock(lock, fcntl.LOCK_UN)
        host.wait_line(r"^ui-state: ", timeout=60)
        assert first_use_values(folder).get("firstOpenDone") == "1", "\n".join(host.log)
        finish(host)
        assert not [line for line in host.log if "not be saved" in line or "not saved" in line], "\n".join(host.log)
    finally:
        lock.close()
        if host is not None:
            host.finish(timeout=5)


def drain(host):
    """The lines the host has written so far, into its log."""
    while not host.lines.empty():
        at, line = host.lines.get()
        host.log.append(line)
        host.read.append((at, line))
    return host.log


@pytest.mark.parametrize("freed", ["after the instance closed", "never"])
def test_closing_the_instance_never_waits_for_the_lock_and_keeps_the_first_opening(env, freed):
    # Another process (this test) holds the first-use file's lock while the
    # window opens for the first time; then the host closes the instance as a
    # project reload does, and creates the next one only after a gap. Closing
    # neither waits for the lock nor drops the kept change: freed while no
    # instance is left, the file holds the first opening before the next
    # instance comes. Held until the process exits, the exit says once that
    # the change was not saved.
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True)
    lock = open(folder / ".Sonvale.xml.lock", "w")
    host = None
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        args = ["--editor", "--reload-at", "1", "--reload-gap", "6"] if freed != "never" else ["--editor"]
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", HOST, "run", BUNDLE, "--seconds", "2", "--tone",
               "1000"] + args
        host = Watched(cmd, env)
        if freed != "never":
            host.wait_line(r"^reload: instance closed", timeout=60)
            assert not [line for line in drain(host) if "saved" in line], "\n".join(host.log)
            fcntl.flock(lock, fcntl.LOCK_UN)
            # The worker's pause is under 2 s; the next instance comes 6 s after the close.
            deadline = time.monotonic() + 30
            while first_use_values(folder).get("firstOpenDone") is None and time.monotonic() < deadline:
                time.sleep(0.02)
            assert first_use_values(folder).get("firstOpenDone") == "1", "\n".join(host.log)
            assert not [line for line in drain(host) if line.startswith("reload: new instance")], \
                "written only once an instance was back:\n" + "\n".join(host.log)
        rc = host.finish(timeout=60)
        assert rc == 0, "\n".join(host.log)
        unsaved = [line for line in host.log if "not saved" in line or "not be saved" in line]
        if freed == "never":
            assert first_use_values(folder).get("firstOpenDone") is None
            assert len(unsaved) == 1, "\n".join(host.log)
            assert re.search(r"the settings file \S*Sonvale\.xml were not saved \(still locked by another process "
                             r"at exit\)", unsaved[0]), unsaved[0]
        else:
            assert unsaved == [], "\n".join(host.log)
    finally:
        lock.close()
        if host is not None:
            host.finish(timeout=5)


@pytest.mark.parametrize("spelled", [">" * 300000, "\u00e9" * 450000, "\t" * 250000, "&#9;" * 250000],
                         ids=["300,000 '>'", "450,000 'e acute'", "250,000 TABs", "250,000 TABs as '&#9;'"])
def test_a_first_use_file_that_reads_is_saved_with_the_first_opening(env, spelled):
    # One value well under the read's 1 MiB cap, which the framework's writer
    # would make four or six times as large: the first opening is saved
    # beside it, and the value stays as it was, byte for byte (raw TABs too,
    # which this reader, unlike the plug-in's and the framework's, reads as
    # spaces). "&#9;" the framework's parser read in time growing with their
    # square: the window opens again over the file the plug-in wrote.
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True)
    element = ('<VALUE name="big" val="' + spelled + '"/>').encode()
    (folder / "Sonvale.xml").write_bytes(b'<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  ' + element
                                         + b'\n</PROPERTIES>\n')
    for opening in ("first", "again"):
        host = Watched(host_cmd(["wait 0.5", "state", "end"], seconds=10), env)
        finish(host)
        assert not [line for line in host.log if "saved" in line or "could not be read" in line], "\n".join(host.log)
        root = ET.parse(folder / "Sonvale.xml").getroot()
        values = {v.get("name"): v.get("val") for v in root.iter("VALUE")}
        assert values.get("firstOpenDone") == "1", opening
        assert element in (folder / "Sonvale.xml").read_bytes(), opening
        assert (folder / "Sonvale.xml").stat().st_size <= 1024 * 1024
