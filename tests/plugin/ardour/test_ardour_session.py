"""The bundle in a real DAW: Ardour 7's headless Lua session tool with the
Dummy backend. With SONVALE_TEST_AUTOSTART=wifi the plug-in on a track starts
a stream that a phone on loopback joins and hears while the session rolls;
the project is saved, and reopened in a new process with the plug-in's state
(codec choice, instance id, "was streaming") intact."""
import base64
import os
import re
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import BUNDLE, LUA_SESSION, VST3_SCANNER
from streamclient import LISTEN, Phone, Watched

PLUGIN_UID = "ABCDEF019182FAEB516D526B53764E64"

CREATE = """
AudioEngine:set_backend("None (Dummy)", "", "")
assert(create_session("{session}", "show", 48000), "cannot create the session")
local track = Session:new_audio_track(2, 2, nil, 1, "Mix", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
local plugin = ARDOUR.LuaAPI.new_plugin(Session, "{uid}", ARDOUR.PluginType.VST3, "")
assert(not plugin:isnil(), "Sonvale is not among Ardour's plug-ins")
assert(track:to_route():add_processor_by_index(plugin, 0, nil, true) == 0, "cannot insert Sonvale")
ARDOUR.LuaAPI.set_processor_param(plugin, 0, 2 / 12) -- "Opus 96k"
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
-- Rolls until the test has heard the stream (at most 30 s).
for i = 1, 300 do
  if io.open("{go}", "r") then break end
  ARDOUR.LuaAPI.usleep(100000)
end
print("rolling " .. tostring(Session:transport_rolling()))
Session:save_state("", false, false, false, false, false)
close_session()
print("saved and closed")
"""

REOPEN = """
AudioEngine:set_backend("None (Dummy)", "", "")
assert(load_session("{session}", "show"), "cannot open the session")
for r in Session:get_routes():iter() do
  local p = r:nth_plugin(0)
  if not p:isnil() then print("reopened " .. r:name() .. " " .. p:display_name() .. " codec "
                               .. tostring(ARDOUR.LuaAPI.get_processor_param(p, 0))) end
end
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
for i = 1, 300 do
  if io.open("{go}", "r") then break end
  ARDOUR.LuaAPI.usleep(100000)
end
close_session()
print("closed")
"""


@pytest.fixture
def ardour_env(tmp_path):
    for tool in (LUA_SESSION, VST3_SCANNER):
        assert os.access(tool, os.X_OK), f"{tool} is missing: install Debian's ardour package (tools/setup.sh)"
    home = tmp_path / "home"
    (home / ".vst3").mkdir(parents=True)
    shutil.copytree(BUNDLE, home / ".vst3" / "Sonvale.vst3")
    config = home / ".config" / "ardour7"
    config.mkdir(parents=True)
    (config / "config").write_text('<?xml version="1.0" encoding="UTF-8"?>\n<Ardour><Config>'
                                   '<Option name="discover-plugins-on-start" value="1"/>'
                                   '<Option name="use-vst3" value="1"/></Config></Ardour>\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("SONVALE_TEST_")}
    env.update(HOME=str(home), LC_ALL="C", SONVALE_TEST_AUTOSTART="wifi")
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("XDG_CACHE_HOME", None)
    # Ardour reads VST3 classes from its scan cache, which its scanner writes.
    scan = subprocess.run([VST3_SCANNER, "-f", str(home / ".vst3" / "Sonvale.vst3")], env=dict(
        env, LD_LIBRARY_PATH="/usr/lib/ardour7"), capture_output=True, text=True, timeout=60)
    assert scan.returncode == 0 and "Found Plugin: Sonvale" in scan.stdout + scan.stderr, scan.stdout + scan.stderr
    return env


def run_lua(tmp_path, env, name, template, **values):
    script = tmp_path / f"{name}.lua"
    script.write_text(template.format(uid=PLUGIN_UID, **values))
    return Watched([LUA_SESSION, str(script)], env)


def hear_the_stream(session, go):
    """A phone joins the announced stream and hears 20 frames; then the
    session may stop rolling."""
    _, m = session.wait_line(LISTEN, timeout=60, seen_too=True)
    phone = Phone(int(m.group(1)))
    try:
        assert phone.joined.wait(10), session.log
        deadline = time.monotonic() + 20
        while len(phone.frames) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(phone.frames)
    finally:
        go.touch()
        phone.end()


def saved_plugin_state(session_dir):
    """The plug-in's own state inside the saved project."""
    tree = ET.parse(session_dir / "show.ardour")
    proc = next(p for p in tree.iter("Processor") if p.get("unique-id") == PLUGIN_UID)
    chunk = base64.b64decode(proc.find("vst3/chunk").text)
    start = chunk.index(b"VC2!")
    length = int.from_bytes(chunk[start + 4:start + 8], "little")
    text = chunk[start + 8:start + 8 + length].decode()
    return ET.fromstring(text[text.index("<SonvaleState"):])


def test_stream_in_ardour_and_state_across_save_and_reopen(tmp_path, ardour_env):
    session_dir = tmp_path / "show"

    create = run_lua(tmp_path, ardour_env, "create", CREATE, session=session_dir, go=tmp_path / "go1")
    try:
        heard = hear_the_stream(create, tmp_path / "go1")
        create.wait_line(r"^saved and closed", timeout=60, seen_too=True)
    finally:
        rc = create.finish(timeout=60)
    assert heard >= 20, "\n".join(create.log)
    assert rc == 0, "\n".join(create.log)
    assert "rolling true" in create.log

    state = saved_plugin_state(session_dir)
    assert re.fullmatch(r"[0-9a-f]{32}", state.get("instanceId"))
    assert state.get("wasStreaming") == "1"
    assert state.get("streamPin") == ""
    assert state.get("defaultsRev") == "1"
    assert [round(float(p.get("value"))) for p in state.iter("PARAM") if p.get("id") == "codec"] == [2]

    reopen = run_lua(tmp_path, ardour_env, "reopen", REOPEN, session=session_dir, go=tmp_path / "go2")
    try:
        heard = hear_the_stream(reopen, tmp_path / "go2")
        _, m = reopen.wait_line(r"^reopened Mix Sonvale codec ([0-9.]+)", timeout=60, seen_too=True)
        assert abs(float(m.group(1)) - 2 / 12) < 1e-4, "the codec choice survived"
        reopen.wait_line(r"^closed", timeout=60, seen_too=True)
    finally:
        rc = reopen.finish(timeout=60)
    assert heard >= 20, "\n".join(reopen.log)
    assert rc == 0, "\n".join(reopen.log)
