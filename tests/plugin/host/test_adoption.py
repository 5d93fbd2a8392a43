"""A streaming instance closed and re-created by the test host, the way a DAW
reloads a project: a phone on loopback stays on the same stream when the new
instance comes within the grace period, and hears a fresh stream after it.
With the editor open, the host closes it before the instance goes, as a DAW
does, and opens it on the new instance. The host exits cleanly although a
stream is still parked when it quits. Its dlclose does not unmap the module
(it is linked NODELETE), so the module's unload hooks run at the exit."""
import os
import re
import signal
import subprocess
import time

import pytest

import state_trailers as trailers
from conftest import BUNDLE, HOST, run_plugin
from streamclient import LISTEN, Phone, Watched


def host_run(env, *options):
    """The test host with an autostarted Wi-Fi stream on a 1 kHz tone, with
    debug lines (the steps of a stop) in its log."""
    return Watched([HOST, "run", BUNDLE, "--tone", "1000", *options],
                   dict(env, SONVALE_TEST_AUTOSTART="wifi", SONVALE_DEBUG_LOG="1"))


def test_reload_within_the_grace_adopts_the_stream(env):
    run = host_run(env, "--seconds", "6", "--reload-at", "2.5")
    phone = None
    try:
        _, m = run.wait_line(LISTEN)
        phone = Phone(int(m.group(1)))
        assert phone.joined.wait(10), run.log
        reopened, _ = run.wait_line(r"^reload: new instance restored and prepared")
        _, m2 = run.wait_line(LISTEN)
        assert m2.group(1) == m.group(1), "the new instance announces the adopted stream"
        audio_done, _ = run.wait_line(r"^processed: ")
        phone.closed.wait(10)
        phone.end()
        assert run.finish() == 0, "\n".join(run.log)
    finally:
        if phone:
            phone.end()
        if run.proc.poll() is None:
            run.proc.kill()

    sequences = [seq for _, seq in phone.frames]
    assert len(phone.frames_after(reopened)) >= 50, "frames kept coming after the reload"
    assert sequences == list(range(sequences[0], sequences[0] + len(sequences))), "no gap, no restart"
    # The stream ends only when the host exits with the stream still parked:
    # ended then, cleanly.
    assert phone.ended_at is not None and phone.ended_at > audio_done, phone.texts
    assert any("stopPipeline: done" in line for line in run.log)


def test_reload_after_the_grace_starts_a_new_stream(env):
    run = host_run(env, "--seconds", "3", "--reload-at", "1", "--reload-gap", "4.5")
    phones = []
    try:
        _, m = run.wait_line(LISTEN)
        phones.append(Phone(int(m.group(1))))
        assert phones[0].joined.wait(10), run.log
        assert phones[0].closed.wait(20), "the parked stream ended at its deadline"
        assert "session_ended" in phones[0].texts
        reopened, _ = run.wait_line(r"^reload: new instance restored and prepared")
        announced, m2 = run.wait_line(LISTEN)
        phones.append(Phone(int(m2.group(1))))
        assert phones[1].joined.wait(10), run.log
        deadline = time.monotonic() + 10
        while len(phones[1].frames) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(phones[1].frames) >= 20
        for p in phones:
            p.end()
        assert run.finish() == 0, "\n".join(run.log)
    finally:
        for p in phones:
            p.end()
        if run.proc.poll() is None:
            run.proc.kill()


def test_reload_under_an_open_editor_closes_the_view_first(env):
    """A DAW removes and releases the editor's view before it destroys the
    instance, and opens the new instance's editor after the reload; the host
    does the same, so the view's timer never reads a freed processor: with a
    Wi-Fi stream on and a window on Xvfb, the run ends cleanly."""
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", HOST, "run", BUNDLE, "--tone", "1000", "--seconds", "3",
           "--editor", "--reload-at", "1"]
    # glibc fills freed memory, so a read of a freed instance fails every run.
    proc = subprocess.Popen(cmd, env=dict(env, SONVALE_TEST_AUTOSTART="wifi", MALLOC_PERTURB_="165"),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)  # the host and its X server
            proc.wait()
    assert proc.returncode == 0, out
    steps = [line for line in out.splitlines() if line.startswith("reload: ")]
    assert [s.split(" (")[0] for s in steps] == [
        "reload: editor closed", "reload: instance closed", "reload: new instance restored and prepared",
        "reload: editor reopened"], out
    assert "processed: " in out, out


LOADED_ID = b"0f1e2d3c4b5a69788796a5b4c3d2e1f0"


@pytest.mark.parametrize("saved_id", [LOADED_ID, b""], ids=["with an id", "without an id"])
def test_a_save_straight_after_loading_keeps_the_loaded_id_and_stream(env, tmp_path, saved_id):
    """A host that saves (or keeps an undo snapshot) the moment setState
    returns, before the instance-id claim has run on the plug-in's message
    thread: the save holds the project's id and that it was streaming, not
    the instance's fresh id and "0" (none of 10 runs kept them). A project
    without an id keeps the instance's own, still streaming."""
    xml = trailers.OWN_XML.replace(b'wasStreaming="0"', b'wasStreaming="1"')
    xml = xml.replace(b'instanceId="' + LOADED_ID + b'"', b'instanceId="' + saved_id + b'"')
    project, at_load, at_end = tmp_path / "project.state", tmp_path / "at-load.state", tmp_path / "at-end.state"
    project.write_bytes(trailers.container(xml))
    for run in range(3):
        r, _ = run_plugin(env, tmp_path, "--offline", "--seconds", "0.1", "--state", str(project),
                          "--save-state-at-load", str(at_load), "--save-state", str(at_end))
        saved = at_load.read_bytes()
        ident = re.search(rb'instanceId="([0-9a-f]*)"', saved).group(1)
        streaming = re.search(rb'wasStreaming="(\d)"', saved).group(1)
        own = re.search(rb'instanceId="([0-9a-f]*)"', at_end.read_bytes()).group(1)
        assert (streaming, len(ident)) == (b"1", 32), (run, saved[-300:], r.stdout)
        # The id it saves is the one it keeps: the project's, else its own.
        assert ident == (saved_id or own), (run, ident, own)
