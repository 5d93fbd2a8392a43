#!/usr/bin/python3
"""Every object a fuzz target links is built with the fuzzer's coverage and
AddressSanitizer: a library compiled without them is code the fuzzer cannot
see past its first call and the sanitizers never check.

  check_instrumented.py BUILD_DIR    (a Ninja fuzz build)
"""
import json
import os
import shlex
import subprocess
import sys


def ninja(build, *args):
    return subprocess.run(["ninja", "-C", build, "-t"] + list(args), check=True,
                          stdout=subprocess.PIPE, text=True).stdout.splitlines()


def phony_inputs(build, target):
    """The targets a phony target stands for, followed through other phony ones."""
    lines = ninja(build, "query", target)
    out, inputs = [], False
    for line in lines[1:]:
        if line.strip() in ("input: phony",):
            inputs = True
            continue
        if not line.startswith("    "):
            inputs = False
            continue
        if inputs:
            out.append(line.strip())
    result = []
    for t in out:
        nested = ninja(build, "query", t)
        result += phony_inputs(build, t) if any(l.strip() == "input: phony" for l in nested) else [t]
    return result


def main():
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    by_object = {}
    for entry in commands:
        argv = shlex.split(entry["command"])
        if "-o" in argv:
            by_object[os.path.normpath(argv[argv.index("-o") + 1])] = argv
    fuzzers = phony_inputs(build, "sonvale_fuzzers")
    if not fuzzers:
        print("no fuzz targets found")
        return 1
    bad = []
    for fuzzer in fuzzers:
        objects = [i for i in ninja(build, "inputs", fuzzer) if i.endswith(".o")]
        for obj in objects:
            argv = by_object.get(os.path.normpath(obj))
            if argv is None:
                continue  # not compiled here: a system library's
            flags = ",".join(a.split("=", 1)[1] for a in argv if a.startswith("-fsanitize="))
            kinds = set(flags.split(","))
            if not ({"fuzzer", "fuzzer-no-link"} & kinds) or "address" not in kinds:
                bad.append("%s: %s (-fsanitize=%s)" % (os.path.basename(fuzzer), obj, flags or "none"))
        print("%s: %d objects checked" % (os.path.basename(fuzzer), len(objects)))
    for line in bad:
        print("not instrumented:", line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
