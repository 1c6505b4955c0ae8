#!/usr/bin/env python3
"""Compile every translation unit on its own, syntax only.

The builds compile sources in unity batches, where a source may lean on the
includes of a batch-mate and still build. This runs each source's own
compile command from a build configured with -DSYLO_UNITY=OFF, with
-fsyntax-only in place of the object output, so such a source fails here.
Runs go through ccache when it is installed (it keeps syntax-only results).
Given the unity build too, sources it already compiles alone are skipped: the
first of each batch (nothing comes before it) and those outside any batch.

Given a record (--record FILE), a source is also skipped when the record holds
its digest: the compiler's version, the command's flags and the bytes of every
file the preprocessor reads (as the compiler lists them with -M), with the
checkout's folder written as one placeholder and every path outside it (the
interpreter's, NumPy's headers, the system's) as another: outside the
checkout only the bytes read count, so a venv's build keeps the record. The
same digest means the same
compiler run on the same files, hence the same outcome; any change to the
source, a header it reads, which header an include finds, a flag or the
compiler compiles it again. After a run without failures the record is
rewritten with the digest of every source checked, so committing it (from
`make solo WERROR=ON`, the flags CI uses) spares CI the sources that did not
change. With --record-out the new record goes there and the one read stays
as it was (CI leaves its clone as cloned); the run then names the sources
the record read lacked.

The record also names the files it was made from, each with the digest of
its bytes: the checkout's sources and build files (as git lists them) and
every other file of the checkout the compiler read. --check-record FILE,
which needs no build, tells whether the record still stands for the
checkout: it fails, naming them, where one of those files changed, went or
came since the record was written (CI's last stage runs it: a record not
committed with the sources it was made from fails there).

usage: compile_alone.py BUILD_DIR [--unity UNITY_BUILD_DIR] [--record FILE [--record-out FILE]]
                        [-j JOBS] [--root CHECKOUT]
       compile_alone.py --check-record FILE [--root CHECKOUT]
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_unity_clashes import compiled_files, unity_batches  # noqa: E402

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


# Flags that write dependency files (-M…; these take their value as the next
# argument when not attached): no part of what is compiled.
_DEPENDS_WITH_VALUE = ("-MF", "-MT", "-MQ")


def without_depends(args):
    """The syntax-only command without -fsyntax-only and the dependency-file flags."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in _DEPENDS_WITH_VALUE:
            skip = True
        elif a != "-fsyntax-only" and not a.startswith("-M"):
            out.append(a)
    return out


def depends_args(args):
    """The syntax-only command turned into a run that lists the files it reads, to stdout."""
    return without_depends(args) + ["-M", "-o", "-"]


def digest_flags(args, source):
    """The flags of a run, less the compiler, dependency-file flags and the source."""
    return [a for a in without_depends(args)[1:] if os.path.normpath(a) != os.path.normpath(source)]


# A path in a flag or among the files read: under the checkout it keeps its
# place in it; outside (the interpreter, NumPy's headers, a venv, the system's
# headers) only the bytes of the files read count, so a checkout built from
# another Python or folder keeps the record.
ABSOLUTE_PATH = re.compile(r"/[^\s\"']*")


def portable(text):
    def one(m):
        path = m.group(0)
        if path == ROOT or path.startswith(ROOT + os.sep):
            return "<root>" + path[len(ROOT):]
        return "<outside>"
    return ABSOLUTE_PATH.sub(one, text)


def read_depends(text):
    """The files of a make rule written by -M, in its order (escaped spaces kept in names)."""
    body = text.replace("\\\n", " ").split(":", 1)[1] if ":" in text else ""
    return [n.replace("\\ ", " ") for n in re.split(r"(?<!\\)\s+", body.strip()) if n]


# What git lists as the checkout's sources and build files.
SOURCE_PATHSPECS = ("*.cpp", "*.hpp", "*.h", "*.c", "*.cc", "*.hh", "*.inc", "*.ipp", "*.tpp",
                    "CMakeLists.txt", "*/CMakeLists.txt", "*.cmake")


def tracked(root, *pathspecs):
    """The files git tracks under `root` (those matching `pathspecs`, where
    given), relative to it; None where git cannot list them."""
    try:
        done = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *pathspecs], capture_output=True)
    except OSError:
        return None
    if done.returncode != 0:
        return None
    return sorted({name for name in done.stdout.decode("utf-8", "surrogateescape").split("\0") if name})


def file_digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


class Digests:
    """Digests of compiler runs, as described above; file hashes are kept per run."""

    def __init__(self, compiler):
        self.version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
        self.files = {}
        self.read = set()  # every file a digested run read

    def _file(self, path):
        if path not in self.files:
            self.files[path] = file_digest(path) or "unreadable"
        return self.files[path]

    def of(self, entry, args):
        """The digest of the entry's syntax-only run, or None when its files cannot be listed."""
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        done = subprocess.run(depends_args(args), cwd=entry["directory"], capture_output=True, text=True)
        if done.returncode != 0:
            return None
        h = hashlib.sha256()
        for part in (self.version, "\0".join(portable(a) for a in digest_flags(args, source))):
            h.update(part.encode() + b"\n")
        seen = set()
        for name in read_depends(done.stdout):
            path = os.path.normpath(os.path.join(entry["directory"], name))
            if path not in seen:
                seen.add(path)
                self.read.add(path)
                h.update(f"{portable(path)} {self._file(path)}\n".encode())
        return h.hexdigest()


# Lines of the record naming a file it was made from: "= digest path".
MADE_FROM = "= "


def read_record(path):
    try:
        with open(path, encoding="utf-8") as f:
            return {line.split()[0] for line in f
                    if line.strip() and not line.startswith(("#", MADE_FROM))}
    except OSError:
        return set()


def read_made_from(path):
    """{path: digest} of the files the record names as made from."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(MADE_FROM):
                digest, name = line[len(MADE_FROM):].rstrip("\n").split(" ", 1)
                out[name] = digest
    return out


def made_from(root, read=()):
    """{path: digest} of the checkout's sources and build files and of the
    files of the checkout among `read` that git tracks."""
    root = os.path.abspath(root)
    sources = tracked(root, *SOURCE_PATHSPECS) or []
    every = set(tracked(root) or ())
    inside = {os.path.relpath(p, root) for p in read if os.path.abspath(p).startswith(root + os.sep)}
    names = set(sources) | (inside & every)
    return {name: file_digest(os.path.join(root, name)) for name in sorted(names)}


def write_record(path, rows, files=None):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Sources that compiled alone (.ci/compile_alone.py): digest and source.\n")
        for source, digest in sorted(rows):
            f.write(f"{digest} {source}\n")
        if files:
            f.write("# The files the record was made from (--check-record): digest and path.\n")
            for name, digest in sorted(files.items()):
                if digest:
                    f.write(f"{MADE_FROM}{digest} {name}\n")


def check_record(record, root):
    """0 where the record names the checkout's files as they stand; 1,
    naming the files, where they changed since it was written."""
    try:
        recorded = read_made_from(record)
    except OSError as e:
        print(f"compile alone: cannot read {record}: {e}", file=sys.stderr)
        return 2
    if tracked(root) is None:
        print(f"compile alone: git cannot list the files of {root}: {record} is not checked",
              file=sys.stderr)
        return 2
    now = made_from(root, (os.path.join(root, name) for name in recorded))
    changed = sorted(n for n in set(recorded) | set(now) if recorded.get(n) != now.get(n))
    regenerate = "`make solo WERROR=ON` rewrites it; commit it with the sources"
    if not recorded:
        print(f"compile alone: {record} names no files it was made from: {regenerate}", file=sys.stderr)
        return 1
    if changed:
        print(f"compile alone: {record} is stale: {len(changed)} of the files it was made from changed, "
              f"came or went since it was written ("
              + ", ".join(changed[:20]) + (" …" if len(changed) > 20 else "")
              + f"); CI compiles their sources again. {regenerate}", file=sys.stderr)
        return 1
    print(f"compile alone: {record} stands for the checkout ({len(recorded)} files as it was made from)")
    return 0


def compiled_alone(unity_build):
    """Sources the unity build compiles with nothing of another source before them."""
    done = set()
    for _, sources in unity_batches(unity_build):
        if sources:
            done.add(os.path.normpath(os.path.join(ROOT, sources[0])))
    compiled = compiled_files(unity_build)
    if compiled is None:
        raise OSError(f"no readable compile_commands.json in {unity_build}")
    return done | {f for f in compiled if not os.path.basename(f).startswith("unity_")}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?")
    parser.add_argument("--unity", help="the unity build of the same tree")
    parser.add_argument("--record", help="digests of sources known to compile alone (read, then rewritten)")
    parser.add_argument("--record-out", help="where the rewritten record goes (default: the --record file)")
    parser.add_argument("--check-record", help="a record to check against the checkout, with no build")
    parser.add_argument("--root", default=ROOT, help="the checkout whose files the record names")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    opts = parser.parse_args(argv[1:])
    if opts.check_record:
        return check_record(opts.check_record, opts.root)
    if not opts.build:
        parser.error("give a build folder, or --check-record")
    if opts.record_out and not opts.record:
        parser.error("--record-out needs --record")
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
    # Sources the build generates (the docstring table) are not there until
    # it runs; each includes one header of its own.
    build_dir = os.path.abspath(opts.build) + os.sep
    entries = [e for e in entries
               if not os.path.normpath(os.path.join(e["directory"], e["file"])).startswith(build_dir)]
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
    known = read_record(opts.record) if opts.record else set()
    digests = None

    def command(entry):
        cmd = entry.get("command")
        return syntax_only(cmd) if cmd else syntax_only(shlex.join(entry["arguments"]))

    def run(entry):
        args = command(entry)
        digest = digests.of(entry, args) if digests else None
        if digest and digest in known:
            return entry["file"], 0, "", digest, True
        done = subprocess.run(launcher + args, cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], done.returncode, done.stdout + done.stderr, digest, False

    start = time.monotonic()
    if opts.record and entries:
        digests = Digests(command(entries[0])[0])
    with ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        results = list(pool.map(run, entries))
    recorded = sum(r[4] for r in results)
    failed = [(f, text) for f, rc, text, _, _ in results if rc != 0]
    for f, text in failed:
        print(f"--- {f}\n{text}", file=sys.stderr)
    took = time.monotonic() - start
    if failed:
        print(f"compile alone: {len(failed)} of {len(results)} sources do not compile on their own "
              f"(each must include what it uses)", file=sys.stderr)
        return 1
    def named(entry, result):
        return os.path.relpath(os.path.join(entry["directory"], result[0]), ROOT)

    if opts.record:
        write_record(opts.record_out or opts.record,
                     [(named(e, r), r[3]) for e, r in zip(entries, results) if r[3]],
                     made_from(opts.root, digests.read if digests else ()))
    print(f"compile alone: {len(results)} sources, each compiles on its own ({took:.0f} s; "
          f"{skipped} more compiled alone by the unity build"
          + (f", {recorded} unchanged since the record" if opts.record else "") + ")")
    elsewhere = opts.record_out and os.path.abspath(opts.record_out) != os.path.abspath(opts.record)
    if elsewhere and recorded < len(results):
        anew = sorted(named(e, r) for e, r in zip(entries, results) if not r[4])
        print(f"compile alone: {opts.record} lacks {len(anew)} of them, compiled again: "
              + ", ".join(anew[:20])
              + (" …" if len(anew) > 20 else "")
              + f"; `make solo WERROR=ON` rewrites it (this run's is {opts.record_out})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
