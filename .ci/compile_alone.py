#!/usr/bin/env python3
"""Compile every translation unit on its own, syntax only.

The builds compile sources in unity batches, where a source may lean on the
includes of a batch-mate and still build. This runs each source's own
compile command from a build configured with -DSYLO_UNITY=OFF, with
-fsyntax-only in place of the object output, so such a source fails here.
Runs go through ccache when it is installed (it keeps syntax-only results).
Given the unity build too, sources it already compiles alone are skipped: the
first of each batch (nothing comes before it) and those outside any batch.

usage: compile_alone.py BUILD_DIR [--unity UNITY_BUILD_DIR] [-j JOBS]
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_unity_clashes import unity_batches  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def syntax_only(command):
    """The compile command with -fsyntax-only instead of -c and -o FILE."""
    args = shlex.split(command)
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c" and not a.startswith("-o"):
            out.append(a)
    out.insert(1, "-fsyntax-only")
    return out


def compiled_alone(unity_build):
    """Sources the unity build compiles with nothing of another source before them."""
    done = set()
    for _, sources in unity_batches(unity_build):
        if sources:
            done.add(os.path.normpath(os.path.join(ROOT, sources[0])))
    for e in json.load(open(os.path.join(unity_build, "compile_commands.json"), encoding="utf-8")):
        if not os.path.basename(e["file"]).startswith("unity_"):
            done.add(os.path.normpath(os.path.join(e["directory"], e["file"])))
    return done


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--unity", help="the unity build of the same tree")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    opts = parser.parse_args(argv[1:])
    path = os.path.join(opts.build, "compile_commands.json")
    try:
        entries = json.load(open(path, encoding="utf-8"))
    except (OSError, ValueError) as e:
        print(f"compile alone: cannot read {path}: {e}", file=sys.stderr)
        return 2
    if any("unity_" in os.path.basename(e["file"]) for e in entries):
        print(f"compile alone: {opts.build} builds unity batches; configure it with -DSYLO_UNITY=OFF",
              file=sys.stderr)
        return 2
    skipped = 0
    if opts.unity:
        try:
            done = compiled_alone(opts.unity)
        except (OSError, ValueError) as e:
            print(f"compile alone: cannot read the unity build {opts.unity}: {e}", file=sys.stderr)
            return 2
        kept = [e for e in entries if os.path.normpath(os.path.join(e["directory"], e["file"])) not in done]
        skipped, entries = len(entries) - len(kept), kept
    launcher = [shutil.which("ccache")] if shutil.which("ccache") else []

    def run(entry):
        cmd = entry.get("command")
        args = syntax_only(cmd) if cmd else syntax_only(shlex.join(entry["arguments"]))
        done = subprocess.run(launcher + args, cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], done.returncode, done.stdout + done.stderr

    start = time.monotonic()
    with ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        results = list(pool.map(run, entries))
    failed = [(f, text) for f, rc, text in results if rc != 0]
    for f, text in failed:
        print(f"--- {f}\n{text}", file=sys.stderr)
    took = time.monotonic() - start
    if failed:
        print(f"compile alone: {len(failed)} of {len(results)} sources do not compile on their own "
              f"(each must include what it uses)", file=sys.stderr)
        return 1
    print(f"compile alone: {len(results)} sources, each compiles on its own ({took:.0f} s; "
          f"{skipped} more compiled alone by the unity build)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
