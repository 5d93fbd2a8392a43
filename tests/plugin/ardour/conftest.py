import os
import sys
from pathlib import Path

# The stream-following helpers live beside the test-host suite.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))

BUNDLE = str(Path(os.environ["SONVALE_BUNDLE"]).resolve())
LUA_SESSION = os.environ.get("SONVALE_ARDOUR_LUA", "/usr/bin/ardour7-lua")
VST3_SCANNER = os.environ.get("SONVALE_ARDOUR_VST3_SCANNER", "/usr/lib/ardour7/ardour-vst3-scanner")
