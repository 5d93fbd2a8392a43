"""Shared helpers of the daemon's end-to-end suites: the daemon under the test
activator, and a clear failure when the machine lacks what a test needs."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def daemon_binary():
    path = os.environ.get("SONVALE_DISCOVERYD_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("SONVALE_DISCOVERYD_BIN must name the built sonvale-discoveryd")
    return path


def require_root(what):
    if os.geteuid() != 0:
        pytest.fail("%s needs root (CI runs as root); this machine runs the tests as uid %d"
                    % (what, os.geteuid()))


class Activated:
    """sonvale-discoveryd behind the test activator, on a socket in a folder
    of its own. Lines of the activator ("started PID", "exited PID STATUS")
    arrive in `events`; the daemon's log goes to `log_path`."""

    def __init__(self, folder, extra_args=(), wrap=()):
        self.folder = folder
        self.socket = os.path.join(folder, "discoveryd.sock")
        self.log_path = os.path.join(folder, "daemon.log")
        self.events = queue.Queue()
        command = list(wrap) + [daemon_binary(), "--log-stderr", "--config", os.path.join(folder, "none.conf")]
        command += list(extra_args)
        self.proc = subprocess.Popen(
            [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
             os.path.join(HERE, "activator.py"), "--socket", self.socket, "--log", self.log_path, "--"] + command,
            stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.next_event(10) == "listening", "the activator did not start"

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(line.strip())
        self.events.put("activator ended")

    def next_event(self, timeout):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            return None

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def readable_copy():
    """Copies files into a folder every user can read and returns its copy of
    each: a process that runs as another user (uid 65534) may not reach the
    checkout, which can sit under a private folder (mode 0700)."""
    made = []

    def copy(*paths):
        path = tempfile.mkdtemp(prefix="sonvale-readable-")
        os.chmod(path, 0o755)
        made.append(path)
        copies = []
        for source in paths:
            target = os.path.join(path, os.path.basename(source))
            shutil.copyfile(source, target)
            os.chmod(target, 0o755 if os.access(source, os.X_OK) else 0o644)
            copies.append(target)
        return copies[0] if len(copies) == 1 else copies

    yield copy
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def folder():
    # Reachable by other users (the socket's peer check decides who talks).
    path = tempfile.mkdtemp(prefix="sonvale-discoveryd-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def activated(folder, request):
    daemon = Activated(folder)
    yield daemon
    daemon.stop()
    if request.node.rep_call.failed if hasattr(request.node, "rep_call") else False:
        print("daemon log:\n" + daemon.log())


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def wait_for(predicate, timeout, interval=0.1):
    """Polls until predicate() is true; False when `timeout` passed."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
