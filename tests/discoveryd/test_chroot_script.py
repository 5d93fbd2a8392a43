"""tools/chroot-discoveryd.sh run from a copy of the source without git (as
CI may), then interrupted: SIGTERM (what `timeout` sends) or SIGINT (Ctrl-C)
while the install runs inside the tree ends the run at once, with no process
and no mount of it left. The kept Debian tree is stood in for by a tiny one:
bash, env and sleep, and a `dirname` (the install script's first command)
that reports it was reached and then ignores every signal, as a long install
step would."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import require_root, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

STUCK_STEP = """#!/bin/bash
trap '' INT TERM HUP
: > {marker}
while :; do sleep 1; done
"""


def copy_into(tree, path):
    """`path` at its own name and at its real one (Debian's /lib64 is a link)."""
    for name in {path, os.path.realpath(path)}:
        target = tree + name
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(path, target)


def libraries(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        words = line.split()
        for w in words:
            if w.startswith("/"):
                yield w


def make_base(base, marker):
    """A pristine tree as far as the script's inside step goes."""
    for d in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "usr/local/bin", "etc/apt", "var/cache/apt/archives", "proc", "dev", "root", "tmp"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    for link in ("bin", "lib", "lib64", "sbin"):
        os.symlink("usr/" + link, os.path.join(base, link))
    for program in ("/usr/bin/bash", "/usr/bin/env", "/usr/bin/sleep"):
        copy_into(base, program)
        for lib in libraries(program):
            copy_into(base, lib)
    with open(os.path.join(base, "etc", "os-release"), "w") as f:
        f.write('ID=debian\nVERSION_ID="12"\n')
    # The install script's first command.
    stub = os.path.join(base, "usr", "local", "bin", "dirname")
    with open(stub, "w") as f:
        f.write(STUCK_STEP.format(marker=marker))
    os.chmod(stub, 0o755)


def processes_rooted_under(folder):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink("/proc/%s/root" % pid).startswith(folder):
                    found.append(int(pid))
            except OSError:
                pass
    return found


def mounts_under(folder):
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if folder in line]


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_an_interrupted_run_ends_at_once_leaving_nothing_behind(sig, status):
    require_root("a chroot in namespaces of its own")
    cache = tempfile.mkdtemp(prefix="sonvale-chroot-check-")
    # /dev is bound into the tree: the stuck step's word reaches us there.
    marker = "/dev/shm/%s-reached" % os.path.basename(cache)
    proc = None
    try:
        make_base(os.path.join(cache, "kept", "base"), marker)
        source = os.path.join(cache, "source")
        shutil.copytree(ROOT, source, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build*", ".ccache", "__pycache__", ".pytest_cache"))
        env = dict(os.environ, SONVALE_DEBIAN_MIRROR="http://127.0.0.1:9/debian")
        proc = subprocess.Popen(["bash", os.path.join(source, "tools", "chroot-discoveryd.sh"), "--cache",
                                 os.path.join(cache, "kept")], cwd=cache, env=env, start_new_session=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert wait_for(lambda: os.path.exists(marker) or proc.poll() is not None, 120)
        assert proc.poll() is None, proc.stdout.read()
        proc.send_signal(sig)
        # Without the fix it waits on the stuck step for ever.
        out, _ = proc.communicate(timeout=60)
        assert proc.returncode == status, out
        assert "interrupted" in out
        assert wait_for(lambda: not processes_rooted_under(cache), 10), processes_rooted_under(cache)
        assert not mounts_under(cache)
    finally:
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for pid in processes_rooted_under(cache):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not processes_rooted_under(cache), 10)
        if os.path.exists(marker):
            os.unlink(marker)
        if not mounts_under(cache):
            shutil.rmtree(cache, ignore_errors=True)
