import os
import subprocess

import pytest


@pytest.fixture
def echo_server(request):
    """Starts the C++ echo server; yields its ws:// base URL."""
    args = [os.environ["SONVALE_WS_ECHO_SERVER"]]
    marker = request.node.get_closest_marker("max_message")
    if marker:
        args += ["--max-message", str(marker.args[0])]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("PORT "), line
        yield f"ws://127.0.0.1:{int(line.split()[1])}/ws"
    finally:
        proc.stdin.close()
        try:
            code = proc.wait(timeout=10)
            assert code == 0, f"echo server exited with {code}"
        finally:
            if proc.poll() is None:
                proc.kill()


def pytest_configure(config):
    config.addinivalue_line("markers", "max_message(n): the echo server's inbound message limit")
