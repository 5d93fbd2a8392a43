"""The built Sonvale.vst3 loaded by the test host the way a DAW loads it."""
import json
import os
import re
import socket
import stat
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import BUNDLE, run_host, run_plugin
import state_trailers as trailers


def classes(env):
    r = run_host(env, "classes", BUNDLE)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def test_factory_and_class_identity(env):
    info = classes(env)
    assert info["factory"]["vendor"] == "Quillmark"
    assert info["factory"]["flags"] == 16
    assert info["factory"]["url"] and info["factory"]["email"]
    assert info["count"] == 2
    ids = {}
    for index, category in enumerate(["Audio Module Class", "Component Controller Class"]):
        c = info["classes"][index]
        assert c["category"] == category
        assert c["cardinality"] == 2147483647
        assert c["name"] == "Sonvale"
        assert c["classFlags"] == 0
        assert c["subCategories"] == "Fx|Analyzer|Tools|Network"
        assert c["vendor"] == "Quillmark"
        assert c["version"] == "1.0.22"
        assert c["sdkVersion"] == "VST 3.8.0"
        u = c["unicode"]
        assert (u["cid"], u["name"], u["vendor"], u["version"], u["sdkVersion"], u["subCategories"]) == (
            c["cid"], "Sonvale", "Quillmark", "1.0.22", "VST 3.8.0", "Fx|Analyzer|Tools|Network")
        ids[category] = bytes.fromhex(c["cid"])

    component, controller = ids["Audio Module Class"], ids["Component Controller Class"]
    assert component[:8] == bytes.fromhex("ABCDEF019182FAEB")
    assert controller[:8] == bytes.fromhex("ABCDEF011234ABCD")
    assert component[8:] == controller[8:] == b"QmRkSvNd"


def test_bundle_layout_and_no_undefined_symbols(env):
    so = Path(BUNDLE) / "Contents" / "x86_64-linux" / "Sonvale.so"
    assert Path(BUNDLE).name == "Sonvale.vst3" and so.is_file()
    r = subprocess.run(["ldd", "-r", str(so)], capture_output=True, text=True, env=env)
    assert r.returncode == 0
    assert "undefined symbol" not in r.stdout + r.stderr
    dyn = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True).stdout
    exported = {line.split()[-1] for line in dyn.splitlines() if line.strip()}
    assert {"GetPluginFactory", "ModuleEntry", "ModuleExit"} <= exported
    # One deliberate C entry point, the test host's handle on open editors
    # (inert without SONVALE_TEST_UI=1); nothing of our libraries.
    assert {name for name in exported if "sonvale" in name} == {"sonvale_test_ui"}, \
        "our own symbols stay inside the module"
    # The command runner's keeper: a program of its own beside the module (a
    # copy, so the bundle can be copied elsewhere), which runs nothing when
    # started by anything but the runner.
    keeper = so.parent / "sonvale-command-keeper"
    assert keeper.is_file() and not keeper.is_symlink() and os.access(keeper, os.X_OK)
    assert sorted(p.name for p in so.parent.iterdir()) == ["Sonvale.so", "sonvale-command-keeper"]
    r = subprocess.run([str(keeper), "/usr/bin/true"], capture_output=True, text=True, env=env, timeout=10)
    assert r.returncode == 2 and "runs a system tool for the Sonvale plug-in" in r.stderr, r.stderr


def test_the_module_is_linked_to_stay_loaded(env):
    """A host's dlclose must never unmap the module: the worker that writes
    kept settings changes, parked streams and the exit hooks outlive the last
    instance. The link says so (NODELETE); before, only an incidental
    "unique" symbol of the C++ library kept it mapped, and with that symbol
    bound otherwise dlclose unmapped it and the kept change was lost."""
    so = Path(BUNDLE) / "Contents" / "x86_64-linux" / "Sonvale.so"
    dynamic = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True).stdout
    flags = [line for line in dynamic.splitlines() if "(FLAGS_1)" in line]
    assert len(flags) == 1 and "NODELETE" in flags[0].split(), dynamic


def test_tone_passes_through_and_is_reported(env, tmp_path):
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "2", "--level-db", "-6", "--tone", "997")
    assert report["name"] == "Sonvale" and report["vendor"] == "Quillmark" and report["version"] == "1.0.22"
    assert (report["inputs"], report["outputs"]) == (2, 2)
    assert report["latency"] == 0 and report["tail"] == 0
    assert not report["acceptsMidi"] and not report["producesMidi"]
    codec = [p for p in report["parameters"] if p["name"] == "Codec"]
    assert codec and codec[0]["steps"] == 13 and codec[0]["text"] == "Opus 256k"
    assert len(report["levels"]) == 2
    for second in report["levels"]:
        assert [round(v, 1) for v in second] == [-6.0, -6.0]
    assert "levels t=1.0s: ch1 -6.0 dBFS ch2 -6.0 dBFS" in r.stdout


def test_talkback_bus_is_silent_while_no_talkback_plays(env, tmp_path):
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.5", "--talkback")
    assert report["outputs"] == 3
    assert report["talkbackPeak"] <= -199.0, r.stdout
    assert [round(v, 1) for v in report["levels"][-1]] == [-6.0, -6.0]


def test_wav_file_in_real_time(env, tmp_path):
    wav = tmp_path / "in.wav"
    rate, frames = 44100, 44100 // 2
    samples = b"".join(struct.pack("<hh", 8192, -16384) for _ in range(frames))
    header = (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
              + struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", len(samples)))
    wav.write_bytes(header + samples)
    out = tmp_path / "out.wav"
    r, report = run_plugin(env, tmp_path, "--wav", str(wav), "--rate", "44100", "--block", "256",
                           "--seconds", "0.5", "--out", str(out))
    assert report["wallSeconds"] >= 0.4, "real time runs at the audio's pace"
    left, right = report["levels"][-1]
    assert round(left, 1) == -12.0 and round(right, 1) == -6.0
    assert out.stat().st_size > 44100 // 2 * 2 * 3


def test_state_round_trip_to_a_second_instance(env, tmp_path):
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.1", "--codec", "2", "--state-roundtrip")
    state = report["state"]
    assert state["match"], r.stdout
    assert state["codecSecondText"] == "Opus 96k"
    assert state["bytes"] > 0


READ_BOUND = 4 << 20  # the most XML a saved state may hold


@pytest.mark.parametrize("head, filler, tail", [
    # A name of 2 M accented letters, each saved as "&#233;": 3 times its size.
    ("<SonvaleState remoteMode='1' codecRemote='2' defaultsRev='1' streamName='", "\u00e9",
     "'><PARAM id='codec' value='2'/></SonvaleState>"),
    # An attribute of a later version, of quotes, each saved as "&quot;": 6 times.
    ("<SonvaleState remoteMode='1' codecRemote='2' defaultsRev='1' streamName='Mix' later='", '"',
     "'><PARAM id='codec' value='2'/></SonvaleState>"),
], ids=["a name of accented letters", "an attribute of quotes"])
def test_the_largest_state_a_read_takes_is_saved_within_what_a_read_takes(env, tmp_path, head, filler, tail):
    room = READ_BOUND - len(head) - len(tail)
    xml = (head + filler * (room // len(filler.encode())) + tail).encode()
    assert READ_BOUND - 4 < len(xml) <= READ_BOUND
    project = tmp_path / "project.state"
    project.write_bytes(state_container(xml))
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.1", "--state", str(project),
                           "--state-roundtrip")
    out = r.stdout + r.stderr
    assert "bytes given to setState, accepted" in out and "saved state refused" not in out, out[-2000:]
    # Saved within the bound; a second instance restores it, the project's
    # codec included, and saves the same again.
    state = report["state"]
    assert 0 < state["xmlBytes"] <= READ_BOUND, state
    assert state["xmlBytesAgain"] == state["xmlBytes"], state
    assert state["codecSecondText"] == "Opus 96k", state


def test_editor_screenshot_under_xvfb(env, tmp_path):
    shot = tmp_path / "editor.png"
    r, report = run_plugin(env, tmp_path, "--seconds", "2", "--screenshot", str(shot), display=True)
    data = shot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert width >= 420 and height >= 240, (width, height)
    # The editor paints its own dark background: the picture is not blank.
    stats = subprocess.run(["identify", "-format", "%[fx:standard_deviation]", str(shot)],
                           capture_output=True, text=True)
    assert stats.returncode == 0 and float(stats.stdout) > 0.01, stats.stdout + stats.stderr


def test_host_layout_requests(env, tmp_path):
    # 10 and 12 channels go over VST3 as 7.1.2 and 7.1.4.
    for channels, accepted in [(1, True), (3, True), (6, True), (8, True), (10, True), (12, True), (13, False)]:
        r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.05", "--channels", str(channels))
        assert report["layoutAccepted"] == accepted, (channels, r.stdout)
        expected = channels if accepted else 2
        assert (report["inputs"], report["outputs"]) == (expected, expected), (channels, r.stdout)
        assert len(report["levels"][-1]) == expected


def test_screenshot_without_a_display_is_refused(env, tmp_path):
    env.pop("DISPLAY", None)
    r = run_host(env, "run", BUNDLE, "--seconds", "0.1", "--screenshot", str(tmp_path / "x.png"))
    assert r.returncode == 1 and "needs a display" in r.stderr


# A FIFO at a file the plug-in reads used to block its open() for ever: the
# DAW hung while scanning or loading the plug-in, or opening its window. Each
# case must load and run at once (a hang fails at run_host's timeout), and
# leave the FIFO where it is (the announcement cache, only a cache, may be
# replaced by the module's own).
@pytest.mark.parametrize("fifos, relay_ca, display", [
    (["Sonvale.settings"], None, False),
    (["Sonvale.settings", "Sonvale.xml", "SonvaleUpdate.settings", "announcements-cache.json"], None, True),
    ([], "fifo", False),
    ([], "/dev/zero", False),
], ids=["settings-load", "every-file-window", "relay-ca-fifo", "relay-ca-dev-zero"])
def test_hostile_files_never_hang_the_load(env, tmp_path, fifos, relay_ca, display):
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True)
    made = [folder / name for name in fifos]
    if relay_ca == "fifo":
        made.append(tmp_path / "relay-ca.pem")
        env["SONVALE_RELAY_CA_FILE"] = str(made[-1])
    elif relay_ca:
        env["SONVALE_RELAY_CA_FILE"] = relay_ca
    for path in made:
        os.mkfifo(path)
    options = ["--seconds", "1", "--screenshot", str(tmp_path / "editor.png")] if display else ["--offline", "--seconds", "0.2"]
    r, report = run_plugin(env, tmp_path, *options, display=display)
    assert [round(v, 1) for v in report["levels"][-1]] == [-6.0, -6.0], r.stdout
    for path in made:
        if path.name != "announcements-cache.json":
            assert stat.S_ISFIFO(os.lstat(path).st_mode), f"{path.name} left as it is"


# Outside text from the environment reaches the host's terminal (the
# plug-in's stderr: nothing listens for the system log here) escaped. An ESC
# colour sequence and an OSC title in the relay's URL used to reach it raw.
def test_outside_text_in_the_environment_reaches_the_terminal_escaped(env, tmp_path):
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))  # never listening: the relay refuses at once
    try:
        port = refusing.getsockname()[1]
        forged = "\x1b[31m\x1b]0;FORGED\x07"
        env.update(SONVALE_TEST_AUTOSTART="remote", SONVALE_TEST_CODE="999912",
                   SONVALE_RELAY_URL=f"ws://127.0.0.1:{port}/ws{forged}",
                   SONVALE_RELAY_CA_FILE=str(tmp_path / f"ca{forged}.pem"))
        r = run_host(env, "run", BUNDLE, "--seconds", "2")
    finally:
        refusing.close()
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    shown = f"ws://127.0.0.1:{port}/ws\\x1B[31m\\x1B]0;FORGED\\x07"
    assert f"relay: connecting to {shown}" in out, out
    assert "SONVALE_RELAY_CA_FILE=" in out, out
    assert not {"\x1b", "\x07", "\x9b"} & set(out), repr(out)


# XML the framework's parser would recurse through once per level, which the
# host's stack does not survive: plain, and spelled in overlong UTF-8, which
# the parser's decoder reads as the markup it spells (C0 BC is its '<', C0 A2
# its '"', C0 AD its '-'). Each is refused before it is parsed, with one log
# line, and the file stays byte for byte as it was.
OVERLONG_LT = {2: b"\xc0\xbc", 3: b"\xe0\x80\xbc", 4: b"\xf0\x80\x80\xbc"}
DEEP_VALUES = {
    "plain": (b">" + b"<a>" * 100000 + b"</a>" * 100000 + b"</VALUE>", "nests elements deeper than 16 levels"),
    "overlong2": (b">" + (OVERLONG_LT[2] + b"a>") * 100000 + b"</VALUE>", "not UTF-8 text"),
    "overlong3": (b">" + (OVERLONG_LT[3] + b"a>") * 100000 + b"</VALUE>", "not UTF-8 text"),
    "overlong4": (b">" + (OVERLONG_LT[4] + b"a>") * 100000 + b"</VALUE>", "not UTF-8 text"),
    "quote-ends-attribute": (b'><b c="\xc0\xa2>' + b"<a>" * 100000 + b'"/></VALUE>', "not UTF-8 text"),
    "comment-ends": (b"><!-- \xc0\xad\xc0\xad\xc0\xbe" + b"<a>" * 100000 + b" --></VALUE>", "not UTF-8 text"),
    "in-value": (b' val="' + (OVERLONG_LT[2] + b"a>") * 100000 + b'"/>', "not UTF-8 text"),
}


@pytest.mark.parametrize("name, display", [
    ("Sonvale.settings", False), ("Sonvale.xml", True), ("SonvaleUpdate.settings", True),
], ids=["settings-load", "xml-window", "update-window"])
@pytest.mark.parametrize("form", list(DEEP_VALUES))
def test_deep_settings_files_are_refused_in_the_host(env, tmp_path, name, display, form):
    value, reason = DEEP_VALUES[form]
    folder = Path(env["HOME"]) / ".config" / "Sonvale"
    folder.mkdir(parents=True)
    text = (b'<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="sonvale.ui.scale" val="150"/>\n'
            b'  <VALUE name="x"' + value + b"\n</PROPERTIES>\n")
    (folder / name).write_bytes(text)
    options = ["--seconds", "1", "--screenshot", str(tmp_path / "editor.png")] if display else ["--offline", "--seconds", "0.2"]
    r, report = run_plugin(env, tmp_path, *options, display=display)
    assert [round(v, 1) for v in report["levels"][-1]] == [-6.0, -6.0], r.stdout
    out = r.stdout + r.stderr
    assert out.count("could not be read") == 1, out[-2000:]
    assert f"could not be read ({reason})" in out, out[-2000:]
    assert (folder / name).read_bytes() == text, "left byte for byte as it was"


def state_container(xml):
    return b"VC2!" + struct.pack("<I", len(xml)) + xml + b"\x00"


# A project's state, handed to IComponent::setState as a host opening a
# shared project or preset does.
REFUSED_STATES = {
    "plain": (b'<SonvaleState streamName="n">' + b"<a>" * 30000, "nests elements deeper than 8 levels"),
    "overlong2": (b"<SonvaleState>" + (OVERLONG_LT[2] + b"a>") * 30000, "is not UTF-8 text"),
    "overlong3": (b"<SonvaleState>" + (OVERLONG_LT[3] + b"a>") * 30000, "is not UTF-8 text"),
    "overlong4": (b"<SonvaleState>" + (OVERLONG_LT[4] + b"a>") * 30000, "is not UTF-8 text"),
    "quote-ends-attribute": (b'<SonvaleState streamName="q"><PARAM c="\xc0\xa2>' + b"<a>" * 30000
                             + b'"/></SonvaleState>', "is not UTF-8 text"),
    "comment-ends": (b'<SonvaleState streamName="c"><!-- \xc0\xad\xc0\xad\xc0\xbe' + b"<a>" * 30000
                     + b" --></SonvaleState>", "is not UTF-8 text"),
    # 5-13 s in setState: a node per element, and a search of the others for
    # each attribute's name.
    "4-MiB-of-flat-elements": (b'<SonvaleState streamName="f">' + b"<b/>" * ((READ_BOUND - 45) // 4)
                               + b"</SonvaleState>", "holds more than 4096 elements"),
    "40000-attributes": (b'<SonvaleState streamName="a"' + b"".join(b' a%d="1"' % i for i in range(40000))
                         + b"/>", "holds more than 16384 attributes, or 256 on one element"),
}


@pytest.mark.parametrize("form", list(REFUSED_STATES))
def test_hostile_saved_states_are_refused_in_the_host(env, tmp_path, form):
    xml, reason = REFUSED_STATES[form]
    state = tmp_path / "project.state"
    state.write_bytes(state_container(xml))
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.2", "--state", str(state))
    assert [round(v, 1) for v in report["levels"][-1]] == [-6.0, -6.0], r.stdout
    out = r.stdout + r.stderr
    assert "bytes given to setState" in out, out[-2000:]
    assert out.count("saved state refused") == 1, out[-2000:]
    assert f"saved state refused: {reason}" in out, out[-2000:]


CODEC_2 = b'<PARAM id="codec" value="2"/>'
# The framework's tree makes a block of the size an attribute named
# "base64:..." names before its '.': the host aborted (bad_alloc) on the
# first two and was still filling 2 GiB after a minute on the third. Text a
# tree cannot hold was dropped without a word.
LOADED_STATES = {
    "base64-negative-on-the-root": (b'<SonvaleState streamName="n" base64:blob="-1.">' + CODEC_2, None),
    "base64-negative-on-a-child": (b'<SonvaleState streamName="n"><PARAM id="codec" value="2" base64:x="-7.AAAA"/>', None),
    "base64-2-GiB": (b'<SonvaleState streamName="n" base64:blob="2147483647.">' + CODEC_2, None),
    "base64-100-MB": (b'<SonvaleState streamName="n" base64:blob="100000000.">' + CODEC_2, None),
    "text-of-a-later-version": (b'<SonvaleState streamName="n">' + CODEC_2
                                + b'<LATER a="1">text<![CDATA[<raw>]]></LATER>',
                                "saved state: 9 characters of text this version does not keep were dropped, "
                                "the first inside <LATER>"),
}


@pytest.mark.parametrize("form", list(LOADED_STATES))
def test_states_the_framework_tree_mishandled_load_in_the_host(env, tmp_path, form):
    xml, line = LOADED_STATES[form]
    state = tmp_path / "project.state"
    state.write_bytes(state_container(b'<?xml version="1.0" encoding="UTF-8"?>\n' + xml + b"</SonvaleState>"))
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.1", "--state", str(state), "--state-roundtrip")
    out = r.stdout + r.stderr
    assert "bytes given to setState, accepted" in out and "saved state refused" not in out, out[-2000:]
    assert out.count("[Sonvale] saved state") == (1 if line else 0), out[-2000:]
    if line:
        assert line in out, out[-2000:]
    # The project's codec is restored, and the state saves the same again.
    state = report["state"]
    assert state["codecSecondText"] == "Opus 96k", state
    assert state["xmlBytesAgain"] == state["xmlBytes"] > 0, state


def load_and_save(env, tmp_path, state):
    """`state` as a project's bytes through IComponent::setState, then what
    IComponent::getState saves again."""
    project, saved = tmp_path / "project.state", tmp_path / "saved.state"
    project.write_bytes(state)
    r, report = run_plugin(env, tmp_path, "--offline", "--seconds", "0.1", "--state", str(project),
                           "--save-state", str(saved))
    saved = saved.read_bytes()
    codec = [round(float(v)) for v in re.findall(rb'<PARAM id="codec" value="([0-9.]+)"', saved)]
    return r.stdout + r.stderr, codec, saved


def saved_bypass(saved):
    """The bypass value in the framework's trailer of a saved state."""
    for on in (False, True):
        if saved.endswith(trailers.trailer(trailers.bypass_tree(on))):
            return on
    raise AssertionError("no framework trailer: %r" % saved[-64:])


@pytest.mark.parametrize("trailer, bypassed", [
    (b"", False),
    (trailers.trailer(trailers.bypass_tree(True)), True),
    (trailers.trailer(trailers.bypass_tree(False)), False),
], ids=["without a trailer", "bypassed", "not bypassed"])
def test_own_states_load_and_the_framework_trailer_restores_bypass(env, tmp_path, trailer, bypassed):
    out, codec, saved = load_and_save(env, tmp_path, trailers.OWN + trailer)
    assert "bytes given to setState, accepted" in out, out[-2000:]
    assert "framework data ignored" not in out and "refused" not in out, out[-2000:]
    assert codec == [2], saved
    assert saved_bypass(saved) is bypassed
    assert saved.startswith(b"VC2!") and b'streamName="Mix"' in saved


@pytest.mark.parametrize("case", list(trailers.HOSTILE))
def test_hostile_framework_trailers_are_not_followed(env, tmp_path, case):
    """Read past the buffer, recursion as deep as the bytes ask, 2^31 items,
    GiB allocations, quadratic names: the private data is ignored with one
    line, and the plug-in's own state before it still loads."""
    state, own_first = trailers.HOSTILE[case]
    out, codec, saved = load_and_save(env, tmp_path, state)
    assert "bytes given to setState, accepted" in out, out[-2000:]
    reason = "its length does not fit" if case == "length-does-not-fit" else "not the bypass value"
    assert out.count("framework data ignored") == 1, out[-2000:]
    assert f"framework data ignored: {reason}" in out, out[-2000:]
    # The project's "Opus 96k", or the default "Opus 256k" where it had no state of its own.
    assert codec == [2 if own_first else 5], saved
    assert saved_bypass(saved) is False


# A host's stream that does not give its size is read no further than the
# largest state a read takes and the framework's trailer after it; what lies
# past that is ignored with one line, and the own state before it loads. The
# framework read it all first: 300 MiB of zeros took 7.9 s and 647 MB.
LARGEST_STATE = 8 + (4 << 20) + 1
BYPASSED = trailers.trailer(trailers.bypass_tree(True))


@pytest.mark.parametrize("padding, ignored", [
    (LARGEST_STATE - len(trailers.OWN), False),
    (LARGEST_STATE - len(trailers.OWN) + 1, True),
    (64 << 20, True),
], ids=["up-to-the-bound", "one-byte-past", "64-MiB-past"])
def test_a_stream_is_read_no_further_than_the_largest_state(env, tmp_path, padding, ignored):
    out, codec, saved = load_and_save(env, tmp_path, trailers.OWN + b"\x00" * padding + BYPASSED)
    assert "bytes given to setState, accepted" in out, out[-2000:]
    assert out.count("what follows the largest state this version reads was ignored") == (1 if ignored else 0), \
        out[-2000:]
    assert codec == [2], saved[:400]
    # The trailer past the bound is not read.
    assert saved_bypass(saved) is not ignored


# One attribute, or one name, made of character references: the framework's
# XML parser copied the value read so far for each one, and held setState
# for minutes (4 MB of "&#x10FFFF;" was still inside it at 900 s). Each loads,
# its value whole, and what the plug-in then saves loads back the same.
ONE_MIB = 1 << 20
REFERENCE_STATES = {
    "amp-1MiB": (b'later="', b"&amp;", ONE_MIB),
    "amp-2MiB": (b'later="', b"&amp;", 2 * ONE_MIB),
    "tab-2MiB": (b'later="', b"&#9;", 2 * ONE_MIB),
    "max-4.19MB": (b'a="', b"&#x10FFFF;", 4_190_000),
    "name": (b'streamName="', b"&amp;", 2 * ONE_MIB),
}
DECODED = {b"&amp;": "&", b"&#9;": "\t", b"&#x10FFFF;": "\U0010ffff"}


def saved_attribute(saved, name):
    """The decoded value of the root's attribute `name` in a saved state."""
    xml = saved[8:saved.index(b"\x00", 8)].decode()
    return ET.fromstring(xml).get(name)


@pytest.mark.parametrize("form", list(REFERENCE_STATES))
def test_states_of_character_references_load_and_save_back(env, tmp_path, form):
    attribute, reference, size = REFERENCE_STATES[form]
    head = b'<SonvaleState defaultsRev="1" ' + (b'streamName="Mix" ' if attribute != b'streamName="' else b"")
    tail = b'"><PARAM id="codec" value="2"/></SonvaleState>'
    count = (size - len(head) - len(attribute) - len(tail)) // len(reference)
    xml = head + attribute + reference * count + tail
    out, codec, saved = load_and_save(env, tmp_path, state_container(xml))
    assert "bytes given to setState, accepted" in out and "saved state refused" not in out, out[-2000:]
    assert codec == [2], out[-2000:]
    name = attribute[:-2].decode()
    # A name longer than 50 characters is cut to 50; a later version's value is kept whole.
    expected = DECODED[reference] * (50 if name == "streamName" else count)
    assert saved_attribute(saved, name) == expected
    # What the plug-in saved, loaded again, saves the same.
    out, codec, again = load_and_save(env, tmp_path, saved)
    assert "bytes given to setState, accepted" in out and codec == [2], out[-2000:]
    assert again == saved
