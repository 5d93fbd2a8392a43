"""The include check (cmake/CheckIncludes.cmake) as a library's build runs it:
with the lists the configure wrote for that library, over a fixture file that
stands in for one of its sources. A header of a library it does not link is
refused in both #include forms, in every folder of the tree, in a program's
main file too, and through comments and line continuations inside the
directive; what it links and system headers pass."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("SONVALE_BUILD_DIR", ROOT / "build"))
CMAKE = os.environ.get("SONVALE_CMAKE", "cmake")
PLUGIN = os.environ.get("SONVALE_PLUGIN", "ON").upper() in ("ON", "1", "TRUE", "YES")

# (library, fixture source, its include line, the refused header or None)
CASES = [
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp",
     "#include <plugin/session/SessionRegistry.h>", "plugin/session/SessionRegistry.h"),
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp",
     '#include "plugin/session/SessionRegistry.h"', "plugin/session/SessionRegistry.h"),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     '#include "plugin/net/NetworkServiceFlag.h"', "plugin/net/NetworkServiceFlag.h"),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     "#  include <plugin/net/NetworkServiceFlag.h> // spaced", "plugin/net/NetworkServiceFlag.h"),
    ("sonvale_platform", "platform/Log.cpp", '#include "core/lan/EmbeddedServer.h"', "core/lan/EmbeddedServer.h"),
    ("sonvale_helper", "helper/Utf8.cpp", "#include <platform/Log.h>", "platform/Log.h"),
    ("sonvale_discoveryd_core", "discoveryd/Service.cpp",
     "#include <plugin/net/NetworkServiceFlag.h>", "plugin/net/NetworkServiceFlag.h"),
    ("sonvale_discoveryd_core", "discoveryd/Service.cpp", "#include <discoveryd/SystemPorts.h>",
     "discoveryd/SystemPorts.h"),
    # The programs' own sources are held to the same rule.
    ("sonvale-discoveryd", "discoveryd/main.cpp",
     "#include <plugin/net/NetworkServiceFlag.h>", "plugin/net/NetworkServiceFlag.h"),
    ("sonvale_command_keeper", "platform/CommandKeeperMain.cpp",
     '#include "plugin/net/NetworkServiceFlag.h"', "plugin/net/NetworkServiceFlag.h"),
    # The compiler reads a directive through comments and line continuations.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     "#include /* c */ <plugin/net/NetworkServiceFlag.h>", "plugin/net/NetworkServiceFlag.h"),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     '/* a */ # /* b; c */ include /* two\n lines */ "plugin/net/NetworkServiceFlag.h"',
     "plugin/net/NetworkServiceFlag.h"),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     "#  \\\n include \\\n<plugin/net/NetworkServiceFlag.h>", "plugin/net/NetworkServiceFlag.h"),
    ("sonvale-discoveryd", "discoveryd/main.cpp",
     "int x; /* */\n#/**/include/**/<plugin/net/NetworkServiceFlag.h>", "plugin/net/NetworkServiceFlag.h"),
    # What the library links, its own headers and system headers pass.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include <platform/Log.h>", None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "core/lan/EmbeddedServer.h"', None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include <vector>\n#include <net/if.h>", None),
    ("sonvale_discoveryd_system", "discoveryd/SocketClientLink.cpp", '#include "discoveryd/SystemPorts.h"', None),
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp", "#include <plugin/prefs/UiLanguage.h>", None),
    ("sonvale-discoveryd", "discoveryd/main.cpp", '#include "discoveryd/Service.h"', None),
    # Commented out is not included.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     "// #include <plugin/net/NetworkServiceFlag.h>\n/* #include <plugin/net/NetworkServiceFlag.h> */", None),
]


def check(library, source, line, tmp_path):
    lists = BUILD / "include-checks" / (library + ".cmake")
    assert lists.is_file(), "%s has no include check (%s missing)" % (library, lists)
    fixture = tmp_path / source
    fixture.parent.mkdir(parents=True, exist_ok=True)
    fixture.write_text(line + "\n\nint main() { return 0; }\n")
    given = tmp_path / "input.cmake"
    given.write_text("include([[%s]])\nset(files [[%s]])\n" % (lists, fixture))
    return subprocess.run([CMAKE, "-DINPUT=%s" % given, "-P", str(ROOT / "cmake" / "CheckIncludes.cmake")],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("library,source,line,refused", CASES,
                         ids=["%s: %s" % (c[0], c[2].splitlines()[0]) for c in CASES])
def test_a_library_includes_only_what_it_links(library, source, line, refused, tmp_path):
    if library.endswith("_plugin") and not PLUGIN:
        pytest.skip("the plug-in's parts are not configured in this build")
    run = check(library, source, line, tmp_path)
    said = " ".join((run.stdout + run.stderr).split())
    if refused is None:
        assert run.returncode == 0, said
    else:
        assert run.returncode != 0, "%s passed the check of %s" % (line, library)
        assert "includes %s, which %s does not link" % (refused, library) in said, said


def test_every_library_and_program_of_the_tree_is_checked():
    """The folders the check once left out: core, platform, helper, the daemon;
    and the programs, whose main files it once did not read."""
    checked = {p.stem for p in (BUILD / "include-checks").glob("*.cmake")}
    for target in ("sonvale_platform", "sonvale_dnssd", "sonvale_helper", "sonvale_lan", "sonvale_websocket",
                   "sonvale_media", "sonvale_net", "sonvale_discoveryd_core", "sonvale_discoveryd_system",
                   "sonvale_uirules", "sonvale-discoveryd", "sonvale_command_keeper"):
        assert target in checked, target
    if PLUGIN:
        for program in ("sonvale-vst3host", "sonvale-uigallery", "sonvale-sheetgallery"):
            assert program in checked, program
