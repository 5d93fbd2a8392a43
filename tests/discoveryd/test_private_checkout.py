"""The suites that run programs as another user (uid 65534) still pass from a
checkout under a private folder (mode 0700, as `mktemp -d` makes it): what
that user runs is copied where it can read it."""
import os
import shutil
import subprocess
import sys
import tempfile

from conftest import daemon_binary, require_root

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def test_the_unprivileged_cases_pass_from_a_private_checkout():
    require_root("changing to uid 65534 with setpriv")
    private = tempfile.mkdtemp(prefix="sonvale-private-")
    try:
        assert os.stat(private).st_mode & 0o777 == 0o700
        checkout = os.path.join(private, "checkout")
        shutil.copytree(os.path.join(ROOT, "tests", "discoveryd"), os.path.join(checkout, "tests", "discoveryd"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(os.path.join(ROOT, "discoveryd"), os.path.join(checkout, "discoveryd"))
        os.makedirs(os.path.join(checkout, "tools"))
        shutil.copy2(os.path.join(ROOT, "tools", "install-discoveryd.sh"), os.path.join(checkout, "tools"))
        suites = os.path.join(checkout, "tests", "discoveryd")
        out = subprocess.run(
            ["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
             "test_units.py::test_install_script_refuses_to_run_unprivileged_without_destdir",
             "test_socket.py::test_peer_of_another_uid_is_refused_without_reply"],
            cwd=suites, capture_output=True, text=True, timeout=120,
            env=dict(os.environ, SONVALE_DISCOVERYD_BIN=daemon_binary()))
        assert out.returncode == 0, out.stdout + out.stderr
        assert "2 passed" in out.stdout, out.stdout
    finally:
        shutil.rmtree(private, ignore_errors=True)
