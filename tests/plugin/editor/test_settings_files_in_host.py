"""The settings files as the window writes them, through the real bundle in
the test host under Xvfb: a change that cannot be written when it is made (a
folder in the file's place, a full disk, a file that would pass the 1 MiB the
read takes) holds in the process, is said once and is written once the cause
is mended; the exit waits only for another process's lock; and a child the
host forks and that calls exit() runs none of the plug-in's exit."""
import fcntl
import os
import re
import shutil
import signal
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "host"))

from streamclient import Watched  # noqa: E402
from test_editor_in_host import drain, env, finish, first_use_values, host_cmd, states  # noqa: E402,F401

MIB = 1024 * 1024
ASK = "sonvale.stopConfirm.ask"


def user_folder(env, root=""):
    """The plug-in's folder, seen through `root` (a process's /proc/PID/root
    for one in a mount namespace of its own)."""
    return Path(root + env["HOME"]) / ".config" / "Sonvale"


def values(path):
    try:
        return {v.get("name"): v.get("val") for v in ET.parse(path).getroot().iter("VALUE")}
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError, ET.ParseError):
        return {}


def wait_until(check, seconds=30):
    deadline = time.monotonic() + seconds
    while not check() and time.monotonic() < deadline:
        time.sleep(0.02)
    return check()


def lines_with(log, *words):
    return [line for line in log if all(w in line for w in words)]


# The stop confirmation switched off in the settings popup, the switch's file
# a folder; the folder goes 5 s later. The change used to die with the save
# (16 s run, never written, the log saying only that the file could not be
# read); now it holds and is written while the host still runs.
def test_a_change_to_a_file_that_is_a_folder_is_written_once_the_folder_goes(env):
    folder = user_folder(env)
    folder.mkdir(parents=True)
    (folder / "Sonvale.settings").mkdir()
    steps = ["wait 1", "press settings", "wait 0.5", "press Ask before stopping", "wait 0.5", "state", "wait 12", "end"]
    host = Watched(host_cmd(steps, seconds=60), env)
    try:
        host.wait_line(r"^ui: press Ask before stopping -> ok", timeout=60)
        time.sleep(5)
        (folder / "Sonvale.settings").rmdir()
        assert wait_until(lambda: values(folder / "Sonvale.settings").get(ASK) == "0"), "\n".join(drain(host))
        assert not [line for line in drain(host) if line.startswith("processed: ")], "written while the host runs"
        finish(host)
    finally:
        host.finish(timeout=5)
    assert len(lines_with(host.log, "Sonvale.settings could not be saved (the file there is unreadable")) == 1, \
        "\n".join(host.log)
    assert lines_with(host.log, "not saved") == [], "\n".join(host.log)


# The home folder a tmpfs of 1 MiB, full: the first opening and the switch
# cannot be written. Space is freed 8 s in; both are written then, and each
# file's failure was said once.
def test_changes_on_a_full_disk_are_written_once_there_is_room(env):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a mount namespace with a small tmpfs as home")
    inner = ('mount -t tmpfs -o size=1m sonvale-full-home "$HOME" && mkdir -p "$HOME/.config/Sonvale"'
             ' && { dd if=/dev/zero of="$HOME/filler" bs=4k 2>/dev/null; true; } && exec "$@"')
    steps = ["wait 1", "press settings", "wait 0.5", "press Ask before stopping", "wait 0.5", "state", "wait 16", "end"]
    host = Watched(["unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh",
                    *host_cmd(steps, seconds=60)], env)
    try:
        host.wait_line(r"^ui: press Ask before stopping -> ok", timeout=60)
        time.sleep(8)
        root = f"/proc/{host.proc.pid}/root"
        inside = user_folder(env, root)
        assert values(inside / "Sonvale.settings").get(ASK) is None
        assert first_use_values(inside).get("firstOpenDone") is None
        os.remove(root + env["HOME"] + "/filler")
        assert wait_until(lambda: values(inside / "Sonvale.settings").get(ASK) == "0"), "\n".join(drain(host))
        assert wait_until(lambda: first_use_values(inside).get("firstOpenDone") == "1"), "\n".join(drain(host))
        assert not [line for line in drain(host) if line.startswith("processed: ")], "written while the host runs"
        finish(host)
    finally:
        host.finish(timeout=5)
    failures = [re.search(r"/([^/ ]+) could not be saved \(No space left on device\)", line).group(1)
                for line in lines_with(host.log, "could not be saved")]
    assert {"Sonvale.settings", "Sonvale.xml"} <= set(failures), "\n".join(host.log)
    assert len(failures) == len(set(failures)), "once per file:\n" + "\n".join(host.log)
    assert lines_with(host.log, "not saved") == [], "\n".join(host.log)


@pytest.fixture
def first_use_lock(env):
    """The first-use file's lock, held by this test (another process to the
    plug-in) until it lets go."""
    folder = user_folder(env)
    folder.mkdir(parents=True)
    with open(folder / ".Sonvale.xml.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield lock


def writer_file(big):
    """A first-use file as the plug-in writes one, holding the value "big"."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="big" val="' + big
            + '"/>\r\n</PROPERTIES>\r\n').encode()


# A first-use file 20 bytes short of the 1 MiB the read takes: no first-use
# flag fits. Each is kept back with one line, and reads as set: the question
# after the first stream is asked once, not again after the second. Another
# writer makes room; the flags are written then, the value left as it was.
def test_first_use_flags_that_do_not_fit_hold_and_are_written_once_there_is_room(env):
    folder = user_folder(env)
    folder.mkdir(parents=True)
    big = "x" * (MIB - 20 - len(writer_file("")))
    (folder / "Sonvale.xml").write_bytes(writer_file(big))
    assert (folder / "Sonvale.xml").stat().st_size == MIB - 20
    steps = [
        "wait 1", "press start", "waitfor state=3 15", "press start", "waitfor state=0 15", "wait 1", "state",
        "press heard_skip", "wait 0.5", "press start", "waitfor state=3 15", "press start", "waitfor state=0 15",
        "wait 1", "state", "wait 12", "end",
    ]
    host = Watched(host_cmd(steps, seconds=90), env)
    try:
        for _ in range(2):
            host.wait_line(r"^ui-state: ", timeout=60)
        assert first_use_values(folder) == {"big": big}
        # Another writer (this test) makes room, as an earlier version would.
        (folder / "Sonvale.xml.new").write_bytes(writer_file("small"))
        os.replace(folder / "Sonvale.xml.new", folder / "Sonvale.xml")
        flags = {"firstOpenDone": "1", "firstStreamDone": "1", "heardAboutAsked": "1"}
        assert wait_until(lambda: first_use_values(folder) == dict(flags, big="small")), \
            str(first_use_values(folder)) + "\n" + "\n".join(drain(host))
        assert not [line for line in drain(host) if line.startswith("processed: ")], "written while the host runs"
        s = finish(host)
    finally:
        host.finish(timeout=5)
    assert s[0]["state"] == 0 and s[0]["sheet"], s
    assert s[1]["state"] == 0 and not s[1]["sheet"], "asked once: " + str(s)
    kept_back = lines_with(host.log, "is not in the settings file", "Sonvale.xml yet")
    assert sorted(re.search(r"new value of (\w+)", line).group(1) for line in kept_back) == sorted(flags), \
        "\n".join(host.log)
    assert lines_with(host.log, "saved") == kept_back, "\n".join(host.log)


def value_lines(name, rest, count):
    return "".join(f'  <VALUE name="{name}{i}"{rest}\n' for i in range(count))


NESTED = "<node>" * 9 + "</node>" * 9

# Hand-made first-use files the read takes, whose values the writer's
# spelling would take past 1 MiB: raw TABs (each "&#9;" once written) and XML
# values written compactly (the writer indents each element on a line of its
# own). The first opening used to drop values nobody changed, with a line for
# each; now it adds its flag and keeps every value's bytes.
@pytest.mark.parametrize("values", [
    value_lines("tabs", ' val="' + "\t" * 270000 + '"/>', 1),
    value_lines("tabs", ' val="' + "\t" * 21000 + '"/>', 13),
    value_lines("x", ">" + NESTED + "</VALUE>", 4000),
], ids=["one value of 270,000 TABs", "13 values of 21,000 TABs", "4,000 values of compact XML"])
def test_the_first_opening_keeps_every_value_of_a_file_it_reads(env, values):
    folder = user_folder(env)
    folder.mkdir(parents=True)
    before = ('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n' + values + "</PROPERTIES>\n").encode()
    assert len(before) <= MIB
    (folder / "Sonvale.xml").write_bytes(before)
    for opening in ("first", "again"):
        host = Watched(host_cmd(["wait 0.5", "state", "end"], seconds=10), env)
        finish(host)
        assert lines_with(host.log, "saved") + lines_with(host.log, "1 MiB") == [], "\n".join(host.log)
        assert first_use_values(folder).get("firstOpenDone") == "1", opening
        after = (folder / "Sonvale.xml").read_bytes()
        end = before.rindex(b"\n</PROPERTIES>")
        assert after.startswith(before[:end]) and after.endswith(before[end:]), "every value as it was"
        assert len(after) == len(before) + len(b'\r\n  <VALUE name="firstOpenDone" val="1"/>')


# A first opening kept while another process (this test) holds the lock;
# then a folder takes the file's place and the lock is let go. The exit used
# to try for its whole 2 s bound before it said the change was not saved; it
# says so at once now. (The time to the exit is printed, not asserted.)
def test_the_exit_says_at_once_what_a_retry_cannot_mend(env, first_use_lock):
    folder = user_folder(env)
    host = Watched(host_cmd(["wait 0.5", "state", "wait 3", "end"], seconds=30), env)
    try:
        host.wait_line(r"^ui-state: ", timeout=60)
        (folder / "Sonvale.xml").mkdir()
        fcntl.flock(first_use_lock, fcntl.LOCK_UN)
        host.wait_line(r"Sonvale\.xml could not be saved \(the file there is unreadable: not a regular file\)")
        processed, _ = host.wait_line(r"^processed: ", timeout=60)
        rc = host.finish(timeout=60)
        print(f"exit {time.monotonic() - processed:.3f} s after the audio")
    finally:
        host.finish(timeout=5)
    assert rc == 0, "\n".join(host.log)
    unsaved = lines_with(host.log, "not saved")
    assert len(unsaved) == 1, "\n".join(host.log)
    assert re.search(r"the settings file \S*Sonvale\.xml were not saved \(the file there is unreadable: not a "
                     r"regular file\)", unsaved[0]), unsaved[0]


# The first opening kept for another process's lock (this test's); once the
# lock is let go, the plug-in's write of the file stalls (the slow disk
# preloaded holds the rename onto it for 8 s) and the host exits meanwhile.
# The exit used to wait for the write, 8 s in all; its bound covers the write
# now: the host ends long before the rename would, and the change is said not
# saved, once. (The time to the exit is printed, not asserted.)
def test_the_exit_leaves_a_stalled_write_within_its_bound(env, first_use_lock):
    folder = user_folder(env)
    env = dict(env, LD_PRELOAD=os.environ["SONVALE_SLOW_DISK"], SONVALE_SLOW_RENAME_MS="8000",
               SONVALE_SLOW_RENAME_ONTO="/Sonvale.xml")
    host = Watched(host_cmd(["wait 0.5", "state", "wait 4", "end"], seconds=30), env)
    try:
        host.wait_line(r"^ui-state: ", timeout=60)
        fcntl.flock(first_use_lock, fcntl.LOCK_UN)
        assert wait_until(lambda: list(folder.glob("Sonvale.xml.tmp-*")), seconds=10), "the write under way"
        processed, _ = host.wait_line(r"^processed: ", timeout=60)
        rc = host.finish(timeout=60)
        print(f"exit {time.monotonic() - processed:.3f} s after the audio")
    finally:
        host.finish(timeout=5)
    assert rc == 0, "\n".join(host.log)
    assert first_use_values(folder).get("firstOpenDone") is None, "the exit waited for the write"
    unsaved = lines_with(host.log, "not saved")
    assert len(unsaved) == 1, "\n".join(host.log)
    assert re.search(r"the settings file \S*Sonvale\.xml were not saved \(the last try at exit did not end in "
                     r"time\)", unsaved[0]), unsaved[0]


# A script host's child, forked while the plug-in's write of the stop
# confirmation holds the settings file's lock (the slow disk holds the rename
# onto the file for 2 s), idles on. The child kept its copy of the lock's
# descriptor, and with it the lock: the switch turned back on was kept, never
# written, and the exit waited 2 s to say it was "still locked by another
# process at exit". The child closes its copy now: the change is written.
def test_a_child_forked_during_a_write_leaves_the_lock_to_the_parent(env):
    folder = user_folder(env)
    folder.mkdir(parents=True)
    trigger = Path(env["HOME"]) / "fork-now"
    env = dict(env, LD_PRELOAD=os.environ["SONVALE_SLOW_DISK"], SONVALE_SLOW_RENAME_MS="2000",
               SONVALE_SLOW_RENAME_ONTO="/Sonvale.settings")
    steps = ["wait 1", "press settings", "wait 0.5", "press Ask before stopping", "wait 6",
             "press Ask before stopping", "wait 1", "end"]
    child = None
    with open(folder / ".Sonvale.settings.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        host = Watched(host_cmd(steps, seconds=60) + ["--fork-idle-when", str(trigger), "30"], env)
        try:
            host.wait_line(r"^ui: press Ask before stopping -> ok", timeout=60)
            fcntl.flock(lock, fcntl.LOCK_UN)
            assert wait_until(lambda: list(folder.glob("Sonvale.settings.tmp-*")), seconds=10), "the write under way"
            trigger.touch()
            _, forked = host.wait_line(r"^fork: idle child (\d+)$")
            child = int(forked.group(1))
            assert wait_until(lambda: values(folder / "Sonvale.settings").get(ASK) == "0", seconds=10)
            host.wait_line(r"^ui: press Ask before stopping -> ok", timeout=30)
            finish(host)
        finally:
            host.finish(timeout=5)
            if child is not None:
                os.kill(child, signal.SIGKILL)
    assert values(folder / "Sonvale.settings").get(ASK) == "1", "\n".join(host.log)
    assert lines_with(host.log, "saved") == [], "\n".join(host.log)


# The host forks after the audio and the child calls exit(7), as one whose
# exec failed does, while the first opening is kept for another process's
# lock. The child inherited the plug-in's exit hooks: it died of SIGSEGV
# joining the online services' threads, which it does not have, and would
# have written the parent's settings. Now it ends with its own code, writes
# nothing and says nothing; the parent writes the change once the lock is
# free.
def test_a_forked_child_that_exits_runs_none_of_the_plug_ins_exit(env, first_use_lock):
    folder = user_folder(env)
    host = Watched(host_cmd(["wait 0.5", "state", "end"], seconds=30) + ["--fork-exit", "7"], env)
    try:
        host.wait_line(r"^fork: ", timeout=60)
        assert first_use_values(folder).get("firstOpenDone") is None
        fcntl.flock(first_use_lock, fcntl.LOCK_UN)
        finish(host)
    finally:
        host.finish(timeout=5)
    assert "fork: child exited with 7" in host.log, "\n".join(host.log)
    assert first_use_values(folder).get("firstOpenDone") == "1", "\n".join(host.log)
    assert lines_with(host.log, "saved") == [], "\n".join(host.log)
