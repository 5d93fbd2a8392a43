"""The systemd units and the install script: what systemd would read, and
what the script puts where (staged with DESTDIR, so no root is needed)."""
import configparser
import os
import re
import shutil
import stat
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNITS = os.path.join(ROOT, "discoveryd")
SOCKET_PATH = "/run/sonvale/com.quillmark.sonvale.discoveryd.sock"
BINARY_PATH = "/usr/local/libexec/sonvale/sonvale-discoveryd"
USER = "sonvale-discoveryd"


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


def test_service_unit_runs_the_installed_binary_as_its_static_user():
    s = unit("sonvale-discoveryd.service")
    service = s["Service"]
    assert service["ExecStart"] == BINARY_PATH
    # A dynamic uid is dropped by Debian 12's system bus: avahi would never
    # be reached. The static user comes from the sysusers.d entry.
    assert "DynamicUser" not in service
    assert service["User"] == USER
    with open(os.path.join(UNITS, "sonvale-discoveryd.sysusers")) as f:
        entries = [l.split() for l in f if l.strip() and not l.startswith("#")]
    assert [e[:3] for e in entries] == [["u", USER, "-"]]
    # What DynamicUser gave implicitly, and the rest of the hardening.
    for key, value in [("NoNewPrivileges", "yes"), ("RemoveIPC", "yes"), ("RestrictSUIDSGID", "yes"),
                       ("ProtectProc", "invisible"), ("ProcSubset", "pid"), ("UMask", "0077"),
                       ("PrivateIPC", "yes"), ("IPAddressDeny", "any"),
                       # The check that a registered port listens connects over loopback.
                       ("IPAddressAllow", "localhost")]:
        assert service.get(key) == value, key
    # Uids as SO_PEERCRED reports them, and a socket folder that outlives
    # each idle exit.
    assert "PrivateUsers" not in service and "RuntimeDirectory" not in service
    assert "sonvale-discoveryd.socket" in s["Unit"]["Requires"]
    # The daemon's socket path, the plug-in's and the unit's are one.
    with open(os.path.join(ROOT, "discoveryd", "DaemonConfig.h")) as f:
        assert '"%s"' % SOCKET_PATH in f.read()


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder)
                  for d, dirs, files in os.walk(folder) for n in dirs + files)


def test_the_recovery_from_a_broken_configuration_is_the_same_in_the_journal_and_the_readme():
    # The README's account of the restarts holds only with these settings.
    service = unit("sonvale-discoveryd.service")
    assert service["Service"]["Restart"] == "on-failure"
    assert service["Service"]["RestartSec"] == "2s"
    for name in ("sonvale-discoveryd.service", "sonvale-discoveryd.socket"):
        u = unit(name)
        assert not [k for section in u.sections() for k in u[section] if k.startswith("StartLimit")], name
    with open(os.path.join(ROOT, "discoveryd", "DaemonConfig.h")) as f:
        header = f.read()
    said = re.search(r'kBrokenConfigRecovery =\s*((?:"[^"]*"\s*)+);', header).group(1)
    journal = "".join(re.findall(r'"([^"]*)"', said))
    commands = journal.split("then run: ", 1)[1].split("; ")
    assert commands == ["systemctl reset-failed sonvale-discoveryd.service sonvale-discoveryd.socket",
                        "systemctl restart sonvale-discoveryd.socket"]
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    assert "\n".join("    sudo " + c for c in commands) in readme


def test_install_script_stages_units_binary_user_and_configuration(tmp_path):
    stage = tmp_path / "stage"
    env = dict(os.environ, DESTDIR=str(stage))
    run = lambda *args, cwd=None: subprocess.run(
        ["bash", os.path.join(ROOT, "tools", "install-discoveryd.sh"), *args],
        env=env, capture_output=True, text=True, timeout=60, cwd=cwd)
    # A relative program path is taken from where the script was called.
    (tmp_path / "bin").mkdir()
    shutil.copy("/bin/true", tmp_path / "bin" / "discoveryd")
    out = run("--binary", "bin/discoveryd", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    binary = stage / BINARY_PATH.lstrip("/")
    assert binary.exists() and stat.S_IMODE(binary.stat().st_mode) == 0o755
    assert binary.read_bytes() == open("/bin/true", "rb").read()
    installed = {"etc/systemd/system/sonvale-discoveryd.socket": "sonvale-discoveryd.socket",
                 "etc/systemd/system/sonvale-discoveryd.service": "sonvale-discoveryd.service",
                 "usr/local/lib/sysusers.d/sonvale-discoveryd.conf": "sonvale-discoveryd.sysusers"}
    for path, name in installed.items():
        assert (stage / path).read_bytes() == open(os.path.join(UNITS, name), "rb").read(), path
        assert stat.S_IMODE((stage / path).stat().st_mode) == 0o644, path
    conf = stage / "etc/sonvale/discoveryd.conf"
    assert "group = audio" in conf.read_text()

    # An edited configuration survives a reinstall; so does the record of
    # the folders the first install made.
    conf.write_text("group = staff\n")
    assert run("--binary", "/bin/true").returncode == 0
    assert conf.read_text() == "group = staff\n"

    out = run("--uninstall")
    assert out.returncode == 0, out.stderr
    assert files_under(stage) == ["etc", "etc/sonvale", "etc/sonvale/discoveryd.conf"]

    # A folder the install made that has since got other files stays.
    assert run("--binary", "/bin/true").returncode == 0
    (stage / "usr/local/lib/other").mkdir()
    assert run("--uninstall").returncode == 0
    assert files_under(stage) == ["etc", "etc/sonvale", "etc/sonvale/discoveryd.conf",
                                  "usr", "usr/local", "usr/local/lib", "usr/local/lib/other"]


def test_install_script_refuses_a_missing_program(tmp_path):
    out = subprocess.run(["bash", os.path.join(ROOT, "tools", "install-discoveryd.sh"), "--binary", "nowhere"],
                         env=dict(os.environ, DESTDIR=str(tmp_path / "stage")), cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 1
    assert "no program at %s/nowhere" % tmp_path in out.stderr
    assert not (tmp_path / "stage").exists()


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


MIRROR_CASES = [
    # (files under the apt folder, the mirror printed or None for a refusal)
    ({"sources.list.d/debian.sources":
      "Types: deb\n# http://snapshot.example/archive\nURIs: http://security.example/debian-security\n"
      "Suites: bookworm-security\nComponents: main\n\n"
      "Types: deb-src deb\nURIs: http://mirror.example/debian/ http://other.example/debian\n"
      "Suites: bookworm bookworm-updates\nComponents: main\n"},
     "http://mirror.example/debian"),
    ({"sources.list.d/debian.sources":
      "Enabled: no\nTypes: deb\nURIs: http://off.example/debian\nSuites: bookworm\n\n"
      "Types: deb\nURIs: http://on.example/debian\nSuites: bookworm\n"},
     "http://on.example/debian"),
    ({"sources.list": "# deb http://commented.example/debian bookworm main\n"
                      "deb-src http://src.example/debian bookworm main\n"
                      "deb [arch=amd64 signed-by=/k.gpg] http://line.example/debian bookworm main\n"},
     "http://line.example/debian"),
    # apt reads only .list and .sources files.
    ({"sources.list.d/old.list.disabled": "deb http://off.example/debian bookworm main\n",
      "sources.list.d/other.sources": "Types: deb\nURIs: http://old.example/debian\nSuites: bullseye\n"},
     None),
]


@pytest.mark.parametrize("files,mirror", MIRROR_CASES)
def test_the_debian_mirror_is_the_one_apt_uses(tmp_path, files, mirror):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    env = dict(os.environ, SONVALE_APT_ETC=str(tmp_path))
    env.pop("SONVALE_DEBIAN_MIRROR", None)
    r = subprocess.run(["bash", os.path.join(ROOT, "tools", "debian-mirror.sh")], env=env,
                       capture_output=True, text=True, timeout=60)
    if mirror is None:
        assert r.returncode == 1 and "no bookworm source" in r.stderr
    else:
        assert (r.returncode, r.stdout) == (0, mirror + "\n"), r.stderr
