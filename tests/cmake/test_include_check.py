"""The include check (cmake/CheckIncludes.cmake) as a library's build runs it:
with the lists the configure wrote for that library, over what the compiler
read. A fixture file stands in for one of the library's sources; the build's
compiler writes its dependency file (-M, as -MD does beside each object), and
the check reads that, preprocessing the fixture as the library's first
object is compiled when it refuses a header. A header of a library it does
not link is refused in every spelling the compiler takes (both #include
forms, comments and line continuations inside the directive, a digraph,
#import, a macro), in every folder of the tree and in a program's main file
too, named at the file and line of the directive that brought it in; what
it links, system headers, and a header named only in a comment, a raw
string or a skipped block pass. A header of the library's folders that no
object reads is preprocessed alone and checked too. Last, the check over
the objects of a real library as Ninja recorded their compiles."""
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

# (library, fixture source, its text before main, the refused header or
# None, and the line of the fixture whose directive brings it in: the line
# the directive ends on, as the compiler's "In file included from" counts it;
# "Beside.h:N" for a line of the header beside the fixture)
CASES = [
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp",
     "#include <plugin/session/SessionRegistry.h>", "plugin/session/SessionRegistry.h", 1),
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp",
     '#include "plugin/session/SessionRegistry.h"', "plugin/session/SessionRegistry.h", 1),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "%s"' % FLAG, FLAG, 1),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#  include <%s> // spaced" % FLAG, FLAG, 1),
    ("sonvale_platform", "platform/Log.cpp", '#include "core/lan/EmbeddedServer.h"', "core/lan/EmbeddedServer.h", 1),
    ("sonvale_helper", "helper/Utf8.cpp", "#include <vector>\n#include <platform/Log.h>", "platform/Log.h", 2),
    ("sonvale_discoveryd_core", "discoveryd/Service.cpp", "#include <%s>" % FLAG, FLAG, 1),
    ("sonvale_discoveryd_core", "discoveryd/Service.cpp", "#include <discoveryd/SystemPorts.h>",
     "discoveryd/SystemPorts.h", 1),
    # The programs' own sources are held to the same rule.
    ("sonvale-discoveryd", "discoveryd/main.cpp", "#include <%s>" % FLAG, FLAG, 1),
    ("sonvale_command_keeper", "platform/CommandKeeperMain.cpp", '#include "%s"' % FLAG, FLAG, 1),
    # The compiler reads a directive through comments and line continuations.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include /* c */ <%s>" % FLAG, FLAG, 1),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     '/* a */ # /* b; c */ include /* two\n lines */ "%s"' % FLAG, FLAG, 2),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#  \\\n include \\\n<%s>" % FLAG, FLAG, 3),
    ("sonvale-discoveryd", "discoveryd/main.cpp", "int x; /* */\n#/**/include/**/<%s>" % FLAG, FLAG, 2),
    # Spellings a pattern missed: the digraph, #import, a macro.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "%%:include <%s>" % FLAG, FLAG, 1),
    ("sonvale-discoveryd", "discoveryd/main.cpp", '%%: /* c */ include "%s"' % FLAG, FLAG, 1),
    ("sonvale_platform", "platform/Log.cpp", "#import <%s>" % FLAG, FLAG, 1),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#define FLAG_HEADER <%s>\n#include FLAG_HEADER" % FLAG, FLAG, 2),
    ("sonvale_helper", "helper/Utf8.cpp",
     "#define QUOTED(x) #x\n#define HEADER(dir, name) QUOTED(dir/name.h)\n#include HEADER(platform, Log)",
     "platform/Log.h", 3),
    # Reached through another header (Beside.h, written beside the fixture):
    # the directive is Beside.h's.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "Beside.h"', FLAG, "Beside.h:2"),
    # What the library links, its own headers and system headers pass.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include <platform/Log.h>", None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", '#include "core/lan/EmbeddedServer.h"', None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#include <vector>\n#include <net/if.h>", None, None),
    ("sonvale_discoveryd_system", "discoveryd/SocketClientLink.cpp", '#include "discoveryd/SystemPorts.h"', None, None),
    ("sonvale_online_plugin", "plugin/online/OnlineServices.cpp", "#include <plugin/prefs/UiLanguage.h>", None, None),
    ("sonvale-discoveryd", "discoveryd/main.cpp", '#include "discoveryd/Service.h"', None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "%:include <platform/Log.h>", None, None),
    # Not included: comments, also over several lines or continued, raw
    # strings and a block the preprocessor skips.
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp",
     "// #include <%s>\n/* #include <%s> */" % (FLAG, FLAG), None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "/*\n#include <%s>\n*/" % FLAG, None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "/* one\n * two\n#  include \"%s\"\n */" % FLAG, None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "// continued \\\n#include <%s>" % FLAG, None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", 'const char* a = R"(\n#include <%s>\n)";' % FLAG, None, None),
    ("sonvale-discoveryd", "discoveryd/main.cpp", 'const char* b = R"x(\n#include "%s"\n)x";' % FLAG, None, None),
    ("sonvale_lan", "core/lan/EmbeddedServer.cpp", "#if 0\n#include <%s>\n#endif" % FLAG, None, None),
]


def run_check(given):
    return subprocess.run([CMAKE, "-DINPUT=%s" % given, "-P", str(ROOT / "cmake" / "CheckIncludes.cmake")],
                          capture_output=True, text=True, timeout=60)


def check(library, source, text, tmp_path, beside=FLAG):
    lists = BUILD / "include-checks" / (library + ".cmake")
    assert lists.is_file(), "%s has no include check (%s missing)" % (library, lists)
    fixture = tmp_path / source
    fixture.parent.mkdir(parents=True, exist_ok=True)
    fixture.write_text(text + "\n\nint main() { return 0; }\n")
    (fixture.parent / "Beside.h").write_text("#pragma once\n#include <%s>\n" % beside)
    depfile = tmp_path / "fixture.d"
    # Headers outside the tree (JUCE, generated ones) need not be found: the
    # check passes over them.
    built = subprocess.run([compiler(), "-std=c++20", "-I", str(ROOT), "-M", "-MG", "-MF", str(depfile),
                            "-MT", "fixture.o", str(fixture)], capture_output=True, text=True, timeout=60)
    assert built.returncode == 0, built.stderr
    given = tmp_path / "input.cmake"
    given.write_text("include([[%s]])\nset(depfiles [[%s]])\n" % (lists, depfile))
    return run_check(given)


def said(run):
    return " ".join((run.stdout + run.stderr).split())


@pytest.mark.parametrize("library,source,text,refused,line", CASES,
                         ids=["%s: %s" % (c[0], c[2].replace("\n", " ")) for c in CASES])
def test_a_library_includes_only_what_it_links(library, source, text, refused, line, tmp_path):
    if library.endswith("_plugin") and not PLUGIN:
        pytest.skip("the plug-in's parts are not configured in this build")
    run = check(library, source, text, tmp_path)
    if refused is None:
        assert run.returncode == 0, said(run)
    else:
        assert run.returncode != 0, "%r passed the check of %s" % (text, library)
        where = "%s:%s" % (tmp_path / source, line) if isinstance(line, int) \
            else str(tmp_path / os.path.dirname(source) / line)
        assert "%s includes %s, which %s does not link" % (where, refused, library) in said(run), said(run)


def test_only_the_first_refused_header_on_the_way_is_named(tmp_path):
    """A header the library may not read brings in others it may not read
    either (the daemon's ports bring in its interface list and the
    platform's IPC headers): only the directive that brought the first one
    in is named, not the headers nobody wrote an include for, nor the
    fixture that included the header holding the directive."""
    ports = "discoveryd/ServicePorts.h"
    for text, where in (('#include "%s"' % ports, "Utf8.cpp:1"), ('#include "Beside.h"', "Beside.h:2")):
        run = check("sonvale_helper", "helper/Utf8.cpp", text, tmp_path, beside=ports)
        assert run.returncode != 0, text
        assert "%s includes %s, which sonvale_helper does not link" % (tmp_path / "helper" / where, ports) \
            in said(run), said(run)
        assert said(run).count(", which ") == 1, said(run)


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


def built_objects(library):
    lists = BUILD / "include-checks" / (library + ".cmake")
    objects = re.search(r"set\(objects \[\[(.*)\]\]\)", lists.read_text()).group(1).split(";")
    assert objects and objects[0]
    if not all(Path(o).is_file() for o in objects):
        pytest.skip("%s is not built in this build" % library)
    return lists, objects


def test_the_compilers_record_of_a_built_library(tmp_path):
    """sonvale_lan's objects as Ninja recorded their compiles: its own rules
    pass them; the platform library's refuse them, naming the line of a
    source of the LAN server that includes a header of it."""
    lan, objects = built_objects("sonvale_lan")
    own = run_check(lan)
    assert own.returncode == 0, own.stdout + own.stderr
    given = tmp_path / "input.cmake"
    given.write_text("include([[%s]])\nset(objects [[%s]])\nunset(own)\nunset(stampdeps)\n"
                     % (BUILD / "include-checks" / "sonvale_platform.cmake", ";".join(objects)))
    run = run_check(given)
    assert run.returncode != 0, said(run)
    assert re.search(r"core/lan/\w+\.cpp:\d+ includes core/lan/\w+\.h, which sonvale_platform does not link",
                     said(run)), said(run)


def test_a_header_no_object_reads_is_checked_alone(tmp_path):
    """Headers of the library's folders that none of its objects reads (here
    a folder of the test's own, in place of the library's): one that
    includes a header of a library it does not link is refused at its
    directive; one that includes what it may passes; one the compiler does
    not take alone is listed as not checked. The check's own record names
    the folder and the three headers, for Ninja to run it again when one is
    added or changed."""
    lists, objects = built_objects("sonvale_uirules")
    folder = tmp_path / "alone"
    folder.mkdir()
    (folder / "Lonely.h").write_text("#pragma once\n// nobody includes this\n#include \"discoveryd/ServicePorts.h\"\n")
    (folder / "Fine.h").write_text("#pragma once\n#include <string>\n#include \"plugin/uirules/MediumDate.h\"\n")
    (folder / "Broken.h").write_text("#pragma once\n#include \"no/such/Header.h\"\n")
    record = tmp_path / "stamp.d"
    given = tmp_path / "input.cmake"
    given.write_text("include([[%s]])\nset(own [[%s]])\nset(theirs \"\")\nset(stamp [[%s]])\nset(stampdeps [[%s]])\n"
                     % (lists, folder, tmp_path / "stamp", record))
    run = run_check(given)
    assert run.returncode != 0, said(run)
    assert "%s:3 includes discoveryd/ServicePorts.h, which sonvale_uirules does not link" % (folder / "Lonely.h") \
        in said(run), said(run)
    assert said(run).count(", which ") == 1, said(run)
    assert "%s: not checked: no object includes it" % (folder / "Broken.h") in said(run), said(run)
    assert "Fine.h" not in said(run), said(run)
    named = record.read_text()
    for path in (folder, folder / "Lonely.h", folder / "Fine.h", folder / "Broken.h"):
        assert str(path) in named, named
