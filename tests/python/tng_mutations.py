"""Crafted damage to the TNG-compressed data of TNG files: bytes of the
bitstreams and fields of their 40-byte compression headers changed, each
changed block's MD5 digest recomputed, so that only the reader's own checks
and the isolation of the TNG library's decoders stand between the file and
the calling process.

Used by the suite's small run (test_tng_files.py) and, as a script, for the
long campaign:

    python3 tests/python/tng_mutations.py [--cases 2000] [--seed 7] [--per-process] [--work DIR]

reads every mutated file in this process (each must read its frames or
raise a parse error); with --per-process each file is read in a forked
process of its own instead, so that a build whose decoding is not isolated
can be measured: the signals and exits that end those processes are
counted. Seeds: our writer's compressed files, the fixtures' TNG files with
TNG-compressed data (SYLO_FIXTURES) and, where gmx is installed, files of
`gmx mdrun -x` and `gmx trjconv`.
"""
import argparse
import collections
import hashlib
import os
import pathlib
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import sylo_py as s

# The 40-byte header of a TNG-compressed payload: magic, then int32 fields.
HEADER_FIELDS = {4: "atoms", 8: "frames", 12: "first coding", 16: "first parameter", 20: "coding",
                 24: "parameter", 28: "precision high", 32: "precision low", 36: "first length"}
# Codings the library's decoders know (positions and velocities, first frame and the rest).
CODINGS = [1, 2, 3, 5, 6, 7, 8, 9, 10]
TELLING = [0, 1, -1, 2, 3, 7, 31, 32, 33, 63, 64, 255, 256, 1000, 2**16, 2**31 - 1, -2**31, 2**30]


def blocks(data):
    """(offset, header size, contents size) of every block, as far as they chain."""
    out, at = [], 0
    while at + 16 <= len(data):
        head, size = struct.unpack_from("<qq", data, at)
        if head < 49 or size < 0 or at + head + size > len(data):
            break
        out.append((at, head, size))
        at += head + size
    return out


def compressed_payloads(data):
    """(block offset, header size, contents size, payload offset) of every
    TNG-compressed block: the payload starts at its "TNGP"/"TNGV" magic."""
    out = []
    for at, head, size in blocks(data):
        lo, hi = at + head, at + head + min(size, 160)
        where = [i for i in (data.find(b"TNGP", lo, hi), data.find(b"TNGV", lo, hi)) if i >= 0]
        if where and min(where) + 40 <= at + head + size:
            out.append((at, head, size, min(where)))
    return out


def redigest(data, at):
    head, size = struct.unpack_from("<qq", data, at)
    if any(data[at + 24:at + 40]):
        data[at + 24:at + 40] = hashlib.md5(bytes(data[at + head:at + head + size])).digest()


def mutate(seed, rng):
    """A copy of `seed` with one to three edits to its compressed payloads,
    digests recomputed; returns (bytes, what was edited)."""
    data = bytearray(seed)
    payloads = compressed_payloads(data)
    edits = []
    for _ in range(int(rng.integers(1, 4))):
        at, head, size, p = payloads[int(rng.integers(len(payloads)))]
        end = at + head + size
        first_len = struct.unpack_from("<i", data, p + 36)[0]
        stream = (p + 40, end)
        kind = rng.random()
        if kind < 0.4 or stream[1] <= stream[0]:  # a header field
            if rng.random() < 0.15 and p + 44 + max(first_len, 0) <= end:
                field = 40 + max(first_len, 0)  # the length of the frames after the first
            else:
                field = int(rng.choice(list(HEADER_FIELDS)))
            old = struct.unpack_from("<i", data, p + field)[0]
            pick = rng.random()
            if field in (12, 20) and pick < 0.7:
                new = int(rng.choice(CODINGS))
            elif pick < 0.5:
                new = old + int(rng.integers(-3, 4))
            elif pick < 0.8:
                new = int(rng.choice(TELLING))
            else:
                new = int(rng.integers(-2**31, 2**31))
            new = (new + 2**31) % 2**32 - 2**31
            struct.pack_into("<i", data, p + field, new)
            edits.append(f"+{field}={new}")
        else:  # the bitstream
            lo, hi = stream
            n = hi - lo
            way = rng.random()
            if way < 0.4:
                for _ in range(int(rng.integers(1, 5))):
                    i = lo + int(rng.integers(n))
                    data[i] ^= 1 << int(rng.integers(8))
                edits.append("bits")
            elif way < 0.7:
                i = lo + int(rng.integers(n))
                k = min(int(rng.integers(1, 9)), hi - i)
                data[i:i + k] = rng.integers(0, 256, k, dtype=np.uint8).tobytes()
                edits.append("bytes")
            elif way < 0.85:
                i = lo + int(rng.integers(n))
                k = min(int(rng.integers(1, 33)), hi - i)
                data[i:i + k] = bytes([int(rng.choice([0, 255]))]) * k
                edits.append("run")
            else:  # a piece of the stream repeated over another place of it
                i, j = lo + int(rng.integers(n)), lo + int(rng.integers(n))
                k = min(int(rng.integers(1, 65)), hi - i, hi - j)
                data[j:j + k] = data[i:i + k]
                edits.append("copy")
        redigest(data, at)
    return bytes(data), " ".join(edits)


def read_one(path, n_atoms):
    """Reads the file whole, its last frame again and, after an error, its
    first frame: ("read", frames), ("ended", frames) where a warning says
    the frames end before the file does (cut, a frame set damaged) or
    ("refused", message). A RuntimeError other than a parse error, or any
    other exception, propagates."""
    system = s.PySystem.from_arrays({"name": ["A"] * n_atoms})
    t = None
    try:
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            t = s.PyTrajectory.open_tng(str(path), system)
            whole = t.read_chunk(include_velocities=True, include_forces=True, include_time=True)
            frames = 0 if whole is None else whole["frames"]
            if frames:
                last = t.read_frames([frames - 1], include_velocities=True)
                np.testing.assert_array_equal(last["coords"][0], whole["coords"][frames - 1])
        ended = any(re.search(r"(is damaged: | is cut \().* whole frames?, ", str(w.message)) for w in told)
        return ("ended" if ended else "read"), frames
    except RuntimeError as e:
        text = str(e)
        if not text.startswith("parse error: "):
            raise
        failed = re.search(r": frame (\d+): ", text)
        if t is not None and failed:
            # The object reads on as a fresh one would: another frame, or a parse error.
            k = int(failed.group(1))
            other = k + 1 if k + 1 < t.count_frames() else k - 1
            if other >= 0:
                try:
                    t.read_frames([other])
                except RuntimeError as again:
                    if not str(again).startswith("parse error: "):
                        raise
        return "refused", text


def writer_seed(path, n=120, frames=6):
    """Our writer's file: positions and velocities TNG-compressed."""
    rng = np.random.default_rng(5)
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    x = (rng.random((n, 3)) * 30).astype(np.float32)
    for f in range(frames):
        x = x + rng.normal(0, 0.3, (n, 3)).astype(np.float32)
        w.write_frame(x, box_lengths=np.full(3, 31, np.float32), step=10 * f,
                      velocities=rng.normal(0, 3, (n, 3)).astype(np.float32))
    w.flush()
    return path


def water_box(gmx, folder):
    """box.gro, a 1.6 nm box of SPC/E water, and its topol.top, made in
    folder by `gmx(*args)` (which runs gmx there); the atom count."""
    gmx("solvate", "-cs", "spc216.gro", "-box", "1.6", "1.6", "1.6", "-o", "box.gro")
    n = int((folder / "box.gro").read_text().splitlines()[1])
    (folder / "topol.top").write_text('#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spce.itp"\n'
                                      f"[ system ]\nwater\n[ molecules ]\nSOL {n // 3}\n")
    return n


def peer_env(**extra):
    """The environment a peer program runs in: without the sanitizer's
    runtime a sanitized build preloads (a peer is not built for it)."""
    return {**{k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}, **extra}


def gmx_env():
    """GROMACS's environment: one thread (its idle threads spin, and CI may
    have two cores), and fresh memory filled with garbage, so the slots of
    its TNG files it never writes hold garbage in every build."""
    return peer_env(OMP_NUM_THREADS="1", MALLOC_PERTURB_="65")


def gmx_seeds(folder):
    """`gmx mdrun -x` (positions compressed, many frames per block) and
    `gmx trjconv` files, or none without gmx."""
    if shutil.which("gmx") is None:
        return []
    def gmx(*args, stdin=None):
        subprocess.run(["gmx", "-quiet", *args], cwd=folder, input=stdin, capture_output=True, text=True,
                       check=True, env=gmx_env(), timeout=600)
    n = water_box(gmx, folder)
    (folder / "md.mdp").write_text("integrator = md\ndt = 0.002\nnsteps = 60\nnstxout = 0\nnstvout = 0\n"
                                   "nstxout-compressed = 5\nnstcalcenergy = 10\nnstenergy = 0\nnstlog = 0\n"
                                   "cutoff-scheme = Verlet\ncoulombtype = PME\nrcoulomb = 0.7\nrvdw = 0.7\n"
                                   "gen-vel = yes\ngen-seed = 7\n")
    gmx("grompp", "-f", "md.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "run.tpr")
    gmx("mdrun", "-nt", "1", "-s", "run.tpr", "-x", "low.tng")
    gmx("trjconv", "-f", "low.tng", "-s", "run.tpr", "-o", "conv.tng", stdin="0\n")
    return [(folder / "low.tng", n), (folder / "conv.tng", n)]


def fixture_seeds():
    root = os.environ.get("SYLO_FIXTURES")
    root = pathlib.Path(root) if root else pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "fixtures"
    if not root.is_dir():
        return []  # a run without the shared fixtures: the seeds made here only
    # Where the fixtures are, both files are: one missing is a broken checkout.
    out = [(root / rel, n) for rel, n in (("peer/coordinates/test.tng", 5), ("peer/argon_npt_compressed.tng", 1000))]
    for path, _ in out:
        if not path.is_file():
            raise FileNotFoundError(f"{path}: a TNG fixture the mutation seeds read is missing")
    return out


def seeds(folder, gmx=True):
    """(bytes, atoms, name) of every seed; each reads whole."""
    out = [(writer_seed(folder / "writer.tng"), 120)] + fixture_seeds()
    if gmx:
        out += gmx_seeds(folder)
    return [(p.read_bytes(), n, p.name) for p, n in out]


def run_in_fork(path, n_atoms, timeout):
    """Reads the file in a forked process: its outcome, or how it ended."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            kind, what = read_one(path, n_atoms)
            os.write(w, f"{kind}\n{what}".encode()[:4000])
        except BaseException as e:  # noqa: BLE001 - the child reports everything
            os.write(w, f"fault\n{type(e).__name__}: {e}".encode()[:4000])
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + timeout
    got = b""
    while True:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return "timeout", ""
        chunk = os.read(r, 4096)
        if not chunk:
            break
        got += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "signal", signal.Signals(os.WTERMSIG(status)).name
    if os.WEXITSTATUS(status) != 0 or not got:
        return "exit", str(os.WEXITSTATUS(status))
    kind, _, what = got.decode(errors="replace").partition("\n")
    return kind, what


def campaign(folder, cases, seed=7, per_process=False, gmx=True, timeout=30.0, log=None):
    """Outcomes of `cases` mutated files, by kind: read / refused, and with
    `per_process` also signal / exit / timeout / fault."""
    folder = pathlib.Path(folder)
    pool = seeds(folder, gmx)
    for data, n, name in pool:
        path = folder / f"seed_{name}"
        path.write_bytes(data)
        kind, what = read_one(path, n)
        assert kind == "read" and what > 0, (name, what)
    rng = np.random.default_rng(seed)
    tally = collections.Counter()
    path = folder / "mutated.tng"
    for case in range(cases):
        data, n, name = pool[int(rng.integers(len(pool)))]
        mutated, edits = mutate(data, rng)
        path.write_bytes(mutated)
        if per_process:
            kind, what = run_in_fork(path, n, timeout)
        else:
            kind, what = read_one(path, n)
        tally[kind] += 1
        if log and kind not in ("read", "refused", "ended"):
            kept = folder / f"case{case}_{kind}.tng"
            shutil.copyfile(path, kept)
            print(f"case {case} ({name}: {edits}): {kind} {what} -> {kept}", file=log, flush=True)
    return tally


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cases", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--per-process", action="store_true")
    ap.add_argument("--no-gmx", action="store_true")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="tng-mutations-"))
    work.mkdir(parents=True, exist_ok=True)
    t0 = time.monotonic()
    tally = campaign(work, args.cases, args.seed, args.per_process, not args.no_gmx, log=sys.stdout)
    print(f"{args.cases} cases in {time.monotonic() - t0:.0f} s: " +
          ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))


if __name__ == "__main__":
    main()
