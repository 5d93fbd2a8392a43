"""The systemd units and the install script: what systemd would read, and
what the script puts where (staged with DESTDIR, so no root is needed)."""
import configparser
import os
import shutil
import stat
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNITS = os.path.join(ROOT, "discoveryd")
SOCKET_PATH = "/run/sonvale/com.quillmark.sonvale.discoveryd.sock"
BINARY_PATH = "/usr/local/libexec/sonvale/sonvale-discoveryd"


def unit(name):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(UNITS, name))
    return parser


def test_socket_unit_listens_for_sequential_packets_under_run_sonvale():
    s = unit("sonvale-discoveryd.socket")["Socket"]
    assert s["ListenSequentialPacket"] == SOCKET_PATH
    assert s["Accept"] == "no"
    assert unit("sonvale-discoveryd.socket")["Install"]["WantedBy"] == "sockets.target"


def test_service_unit_runs_the_installed_binary_unprivileged():
    s = unit("sonvale-discoveryd.service")
    assert s["Service"]["ExecStart"] == BINARY_PATH
    assert s["Service"]["DynamicUser"] == "yes"
    assert s["Service"]["NoNewPrivileges"] == "yes"
    assert "sonvale-discoveryd.socket" in s["Unit"]["Requires"]
    # The daemon's socket path, the plug-in's and the unit's are one.
    with open(os.path.join(ROOT, "discoveryd", "DaemonConfig.h")) as f:
        assert '"%s"' % SOCKET_PATH in f.read()


def test_install_script_stages_units_binary_and_configuration(tmp_path):
    stage = tmp_path / "stage"
    env = dict(os.environ, DESTDIR=str(stage))
    run = lambda *args: subprocess.run(["bash", os.path.join(ROOT, "tools", "install-discoveryd.sh"), *args],
                                       env=env, capture_output=True, text=True, timeout=60)
    out = run("--binary", "/bin/true")
    assert out.returncode == 0, out.stderr
    binary = stage / BINARY_PATH.lstrip("/")
    assert binary.exists() and stat.S_IMODE(binary.stat().st_mode) == 0o755
    for name in ("sonvale-discoveryd.socket", "sonvale-discoveryd.service"):
        installed = stage / "etc/systemd/system" / name
        assert installed.read_bytes() == open(os.path.join(UNITS, name), "rb").read()
        assert stat.S_IMODE(installed.stat().st_mode) == 0o644
    conf = stage / "etc/sonvale/discoveryd.conf"
    assert "group = audio" in conf.read_text()

    # An edited configuration survives a reinstall.
    conf.write_text("group = staff\n")
    assert run("--binary", "/bin/true").returncode == 0
    assert conf.read_text() == "group = staff\n"

    out = run("--uninstall")
    assert out.returncode == 0, out.stderr
    assert not binary.exists()
    assert not (stage / "etc/systemd/system/sonvale-discoveryd.socket").exists()
    assert conf.exists()


def test_install_script_refuses_to_run_unprivileged_without_destdir(readable_copy):
    if os.geteuid() == 0:
        # Run from a copy uid 65534 can read, whatever the checkout's folder allows.
        script = readable_copy(os.path.join(ROOT, "tools", "install-discoveryd.sh"))
        out = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                              "bash", script, "--binary", "/bin/true"],
                             capture_output=True, text=True, timeout=60, cwd=os.path.dirname(script),
                             env={k: v for k, v in os.environ.items() if k != "DESTDIR"})
    else:
        out = subprocess.run(["bash", os.path.join(ROOT, "tools", "install-discoveryd.sh"), "--binary", "/bin/true"],
                             capture_output=True, text=True, timeout=60,
                             env={k: v for k, v in os.environ.items() if k != "DESTDIR"})
    assert out.returncode == 1
    assert "run as root" in out.stderr


def test_systemd_accepts_the_units(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.fail("systemd-analyze is missing: tools/setup.sh installs the systemd package")
    # systemd checks that ExecStart exists: point it at a stand-in.
    for name in ("sonvale-discoveryd.socket", "sonvale-discoveryd.service"):
        text = open(os.path.join(UNITS, name)).read().replace(BINARY_PATH, "/bin/true")
        (tmp_path / name).write_text(text)
    out = subprocess.run([analyze, "verify", "--man=no", str(tmp_path / "sonvale-discoveryd.socket"),
                          str(tmp_path / "sonvale-discoveryd.service")], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr.strip() == "", out.stderr
