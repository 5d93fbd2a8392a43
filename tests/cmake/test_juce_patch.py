"""The framework's VST3 wrapper is patched exactly or not at all
(cmake/ApplyPatch.cmake, as the configure runs it): the wrapper the build
finds takes the patch; one whose context moved (the bypass check's
"!= nullptr" rewritten, which patch's default fuzz let through) stops the
configure with the reason and leaves no output; and a machine without the
patch program is told so by name."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CMAKE = os.environ.get("SONVALE_CMAKE", "cmake")
WRAPPER = os.environ.get("SONVALE_JUCE_WRAPPER", "")
PATCH = ROOT / "cmake" / "juce-patches" / "vst3-wrapper-state.patch"

pytestmark = pytest.mark.skipif(not WRAPPER, reason="the plug-in is not built here")

BYPASS_CHECK = "if (comPluginInstance->getBypassParameter() != nullptr)"


def apply(source, output, *defines):
    cmd = [CMAKE, *defines, f"-DSOURCE={source}", f"-DPATCH={PATCH}", f"-DOUTPUT={output}",
           "-P", str(ROOT / "cmake" / "ApplyPatch.cmake")]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    # CMake wraps a message's lines.
    r.said = " ".join(r.stderr.split())
    return r


def test_the_frameworks_wrapper_takes_the_patch(tmp_path):
    out = tmp_path / "patched.cpp"
    r = apply(WRAPPER, out)
    assert r.returncode == 0, r.stdout + r.stderr
    text = out.read_text()
    assert "readJucePrivateBypass" in text and "its length does not fit" in text
    assert text.count("largestStateStreamBytes() + 1") == 2, "both stream reads stop at the bound"


@pytest.mark.parametrize("old, new", [
    (BYPASS_CHECK, BYPASS_CHECK.replace("!= nullptr", "!= NULL")),
    ("#include \"../utility/juce_LinuxMessageThread.h\"", "#include \"../utility/juce_LinuxMessageThread.hpp\""),
], ids=["bypass-check", "include-line"])
def test_a_wrapper_whose_context_changed_is_refused(tmp_path, old, new):
    original = Path(WRAPPER).read_text()
    assert original.count(old) == 1
    moved = tmp_path / "juce_VST3_Wrapper.cpp"
    moved.write_text(original.replace(old, new))
    out = tmp_path / "patched.cpp"
    r = apply(moved, out)
    assert r.returncode != 0, r.stdout + r.stderr
    assert "does not apply exactly" in r.said, r.stderr
    assert not out.exists() and not list(tmp_path.glob("patched.cpp.*"))


def test_a_missing_patch_program_is_named(tmp_path):
    r = apply(WRAPPER, tmp_path / "patched.cpp", "-DSONVALE_PATCH_PROGRAM=/nonexistent/patch")
    assert r.returncode != 0
    assert 'the program "patch" is not installed' in r.said, r.stderr
    assert "does not apply" not in r.said, r.stderr
