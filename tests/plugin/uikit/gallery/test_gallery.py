"""The UI kit's components in a real window under Xvfb, shot in English,
Russian, Japanese and Simplified Chinese. The shots stay in the build folder
(SONVALE_SHOTS) for CI to keep and for people to look at; the gallery itself
checks that every character it shows comes from a face that has it, so no
replacement box is drawn."""
import os
import subprocess
from pathlib import Path

import pytest

GALLERY = os.environ["SONVALE_GALLERY"]
SHOTS = Path(os.environ["SONVALE_SHOTS"])


@pytest.mark.parametrize("lang", ["en", "ru", "ja", "zh-Hans"])
def test_gallery_shot(lang, tmp_path):
    SHOTS.mkdir(parents=True, exist_ok=True)
    out = SHOTS / f"ui-{lang}.png"
    if out.exists():
        out.unlink()
    env = dict(os.environ, HOME=str(tmp_path), LC_ALL="C")
    env.pop("XDG_CONFIG_HOME", None)
    r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", GALLERY, "--lang", lang, "--out", str(out)],
                       env=env, capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "glyphs: all drawn" in r.stdout, r.stdout
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(data) > 20000, "the shot looks empty"


def test_gallery_without_a_display_is_refused(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("DISPLAY", None)
    r = subprocess.run([GALLERY, "--lang", "en", "--out", str(tmp_path / "x.png")], env=env, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 2 and "needs a display" in r.stderr


SHEETS = ["firewall-rule", "relay", "app-blocked", "ready", "report", "linux-firewall", "linux-ready", "linux-relay",
          "linux-ipv6", "linux-mdns", "linux-ipv4", "linux-untold", "linux-refused"]


@pytest.mark.parametrize("lang", ["en", "ja", "pt-BR"])
def test_check_sheet_shots(lang, tmp_path):
    """The Check connection sheet, filled by the real rules, for three
    blockers, the ready guidance, a report without blocker and eight Linux
    scenes (firewall and avahi-daemon, ready guidance, overridden relay,
    IPv6 alone dropped, mDNS dropped over every family, IPv4 alone dropped,
    the rules read with one not judged, the server's own dial refused
    here)."""
    SHOTS.mkdir(parents=True, exist_ok=True)
    prefix = SHOTS / f"check-sheet-{lang}"
    for name in SHEETS:
        Path(f"{prefix}-{name}.png").unlink(missing_ok=True)
    env = dict(os.environ, HOME=str(tmp_path), LC_ALL="C")
    env.pop("XDG_CONFIG_HOME", None)
    r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", GALLERY, "--lang", lang, "--sheets",
                        str(prefix)], env=env, capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "glyphs: all drawn" in r.stdout, r.stdout
    for name in SHEETS:
        data = Path(f"{prefix}-{name}.png").read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        assert len(data) > 20000, f"the {name} shot looks empty"
