import json
import os
import subprocess
from pathlib import Path

import pytest

HOST = os.environ["SONVALE_HOST"]
BUNDLE = str(Path(os.environ["SONVALE_BUNDLE"]).resolve())


@pytest.fixture
def env(tmp_path):
    """A private HOME (preference files) and the C locale for each run."""
    e = dict(os.environ)
    e["HOME"] = str(tmp_path / "home")
    e.pop("XDG_CONFIG_HOME", None)
    e["LC_ALL"] = "C"
    for k in [k for k in e if k.startswith("SONVALE_TEST_")]:
        del e[k]
    os.makedirs(e["HOME"])
    return e


def run_host(env, *args, display=False, timeout=60):
    cmd = [HOST, *args]
    if display:
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", *cmd]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def run_plugin(env, tmp_path, *options, display=False):
    report = tmp_path / "report.json"
    r = run_host(env, "run", BUNDLE, "--report", str(report), *options, display=display)
    assert r.returncode == 0, r.stdout + r.stderr
    return r, json.loads(report.read_text())
