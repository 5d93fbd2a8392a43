"""The share card, level meters and sheets in a real window under Xvfb, shot
in every UI language, with share cards named in Hebrew, Arabic, emoji and
decomposed accents. The shots stay in the build folder (SONVALE_SHOTS) for
CI to keep and for people to look at; the program checks that every
character it shows comes from a face that has it, that no settings label is
cut or squeezed below 90 % (the offline-bounce cells not at all), and that
the share fallback put the exact link on the clipboard."""
import os
import subprocess
from pathlib import Path

import pytest

GALLERY = os.environ["SONVALE_SHEET_GALLERY"]
SHOTS = Path(os.environ["SONVALE_SHOTS"])


LANGUAGES = ["en", "de", "es", "fr", "id", "it", "ja", "ko", "nl", "pl", "pt-BR", "ru", "sv", "tr", "zh-Hans", "zh-Hant"]


@pytest.mark.parametrize("lang", LANGUAGES)
def test_sheet_gallery_shot(lang, tmp_path):
    SHOTS.mkdir(parents=True, exist_ok=True)
    out = SHOTS / f"sheets-{lang}.png"
    if out.exists():
        out.unlink()
    env = dict(os.environ, HOME=str(tmp_path), LC_ALL="C")
    env.pop("XDG_CONFIG_HOME", None)
    r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", GALLERY, "--lang", lang, "--out", str(out)],
                       env=env, capture_output=True, text=True, timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "glyphs: all drawn" in r.stdout, r.stdout
    assert "labels: all fit" in r.stdout, r.stdout
    assert "clipboard: https://snvl.link/s/012345\n" in r.stdout, r.stdout
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(data) > 40000, "the shot looks empty"
