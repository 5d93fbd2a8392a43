"""The include check (cmake/CheckIncludes.cmake) as a library's build runs it:
with the lists the configure wrote for that library, over what the compiler
read. A fixture file stands in for one of the library's sources; the build's
compiler writes its dependency file (-M, as -MD does beside each object), and
the check reads that. A header of a library it does not link is refused in
every spelling the compiler takes (both #include forms, comments and line
continuations inside the directive, a digraph, #import, a macro), in every
folder of the tree and in a program's main file too; what it links, system
headers, and a header named only in a comment, a raw string or a skipped
block pass. Last, the check over the objects of a real library as Ninja
recorded their compiles."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("SONVALE_BUILD_DIR", ROOT / "build"))
CMAKE = os.environ.get("SONVALE_CMAKE", "cmake")
PLUGIN = os.environ.get("SONVALE_PLUGIN", "ON").upper() in ("ON", "1", "TRUE", "YES")


def compiler():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)


FLAG = "plugin/net/NetworkServiceFlag.h"

# (library, fixture source, its text before main, the refused header or None)
CASES = [
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp",
     "#include <plugin/session/SessionRegistry.h>", "plugin/session/SessionRegistry.h"),
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp",
     '#include "plugin/session/SessionRegistry.h"', "plugin/session/SessionRegistry.h"),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "%s"' % FLAG, FLAG),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#  include <%s> // spaced" % FLAG, FLAG),
    ("sonvale_platform", "platform/Log.cpp", '#include "core/lan/EmbeddedServer.h"', "core/lan/EmbeddedServer.h"),
    ("sonvale_helper", "helper/Utf8.cpp", "#include <platform/Log.h>", "platform/Log.h"),
    ("sonvale_discoveryd_core", "discoveryd/Service.cpp", "#include <%s>" % FLAG, FLAG),
    ("sonvale_discoveryd_core", "discoveryd/Service.cpp", "#include <discoveryd/SystemPorts.h>",
     "discoveryd/SystemPorts.h"),
    # The programs' own sources are held to the same rule.
    ("sonvale-discoveryd", "discoveryd/main.cpp", "#include <%s>" % FLAG, FLAG),
    ("sonvale_command_keeper", "platform/CommandKeeperMain.cpp", '#include "%s"' % FLAG, FLAG),
    # The compiler reads a directive through comments and line continuations.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include /* c */ <%s>" % FLAG, FLAG),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     '/* a */ # /* b; c */ include /* two\n lines */ "%s"' % FLAG, FLAG),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#  \\\n include \\\n<%s>" % FLAG, FLAG),
    ("sonvale-discoveryd", "discoveryd/main.cpp", "int x; /* */\n#/**/include/**/<%s>" % FLAG, FLAG),
    # Spellings a pattern missed: the digraph, #import, a macro.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "%%:include <%s>" % FLAG, FLAG),
    ("sonvale-discoveryd", "discoveryd/main.cpp", '%%: /* c */ include "%s"' % FLAG, FLAG),
    ("sonvale_platform", "platform/Log.cpp", "#import <%s>" % FLAG, FLAG),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#define FLAG_HEADER <%s>\n#include FLAG_HEADER" % FLAG, FLAG),
    ("sonvale_helper", "helper/Utf8.cpp",
     "#define QUOTED(x) #x\n#define HEADER(dir, name) QUOTED(dir/name.h)\n#include HEADER(platform, Log)",
     "platform/Log.h"),
    # Reached through another header (Beside.h, written beside the fixture).
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "Beside.h"', FLAG),
    # What the library links, its own headers and system headers pass.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include <platform/Log.h>", None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "core/lan/EmbeddedServer.h"', None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include <vector>\n#include <net/if.h>", None),
    ("sonvale_discoveryd_system", "discoveryd/SocketClientLink.cpp", '#include "discoveryd/SystemPorts.h"', None),
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp", "#include <plugin/prefs/UiLanguage.h>", None),
    ("sonvale-discoveryd", "discoveryd/main.cpp", '#include "discoveryd/Service.h"', None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "%:include <platform/Log.h>", None),
    # Not included: comments, also over several lines or continued, raw
    # strings and a block the preprocessor skips.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     "// #include <%s>\n/* #include <%s> */" % (FLAG, FLAG), None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "/*\n#include <%s>\n*/" % FLAG, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "/* one\n * two\n#  include \"%s\"\n */" % FLAG, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "// continued \\\n#include <%s>" % FLAG, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", 'const char* a = R"(\n#include <%s>\n)";' % FLAG, None),
    ("sonvale-discoveryd", "discoveryd/main.cpp", 'const char* b = R"x(\n#include "%s"\n)x";' % FLAG, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#if 0\n#include <%s>\n#endif" % FLAG, None),
]


def run_check(given):
    return subprocess.run([CMAKE, "-DINPUT=%s" % given, "-P", str(ROOT / "cmake" / "CheckIncludes.cmake")],
                          capture_output=True, text=True, timeout=60)


def check(library, source, text, tmp_path):
    lists = BUILD / "include-checks" / (library + ".cmake")
    assert lists.is_file(), "%s has no include check (%s missing)" % (library, lists)
    fixture = tmp_path / source
    fixture.parent.mkdir(parents=True, exist_ok=True)
    fixture.write_text(text + "\n\nint main() { return 0; }\n")
    (fixture.parent / "Beside.h").write_text("#pragma once\n#include <%s>\n" % FLAG)
    depfile = tmp_path / "fixture.d"
    # Headers outside the tree (JUCE, generated ones) need not be found: the
    # check passes over them.
    built = subprocess.run([compiler(), "-std=c++20", "-I", str(ROOT), "-M", "-MG", "-MF", str(depfile),
                            "-MT", "fixture.o", str(fixture)], capture_output=True, text=True, timeout=60)
    assert built.returncode == 0, built.stderr
    given = tmp_path / "input.cmake"
    given.write_text("include([[%s]])\nset(depfiles [[%s]])\n" % (lists, depfile))
    return run_check(given)


@pytest.mark.parametrize("library,source,text,refused", CASES,
                         ids=["%s: %s" % (c[0], c[2].replace("\n", " ")) for c in CASES])
def test_a_library_includes_only_what_it_links(library, source, text, refused, tmp_path):
    if library.endswith("_plugin") and not PLUGIN:
        pytest.skip("the plug-in's parts are not configured in this build")
    run = check(library, source, text, tmp_path)
    said = " ".join((run.stdout + run.stderr).split())
    if refused is None:
        assert run.returncode == 0, said
    else:
        assert run.returncode != 0, "%r passed the check of %s" % (text, library)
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


def test_the_compilers_record_of_a_built_library(tmp_path):
    """sonvale_lan's objects as Ninja recorded their compiles: its own rules
    pass them; the platform library's refuse them, naming a source and a
    header of the LAN server."""
    lan = BUILD / "include-checks" / "sonvale_lan.cmake"
    objects = re.search(r"set\(objects \[\[(.*)\]\]\)", lan.read_text()).group(1).split(";")
    assert objects and objects[0]
    if not all(Path(o).is_file() for o in objects):
        pytest.skip("sonvale_lan is not built in this build")
    own = run_check(lan)
    assert own.returncode == 0, own.stdout + own.stderr
    given = tmp_path / "input.cmake"
    given.write_text("include([[%s]])\nset(objects [[%s]])\n"
                     % (BUILD / "include-checks" / "sonvale_platform.cmake", ";".join(objects)))
    run = run_check(given)
    said = " ".join((run.stdout + run.stderr).split())
    assert run.returncode != 0, said
    assert re.search(r"core/lan/\w+\.cpp includes core/lan/\w+\.h, which sonvale_platform does not link", said), said
