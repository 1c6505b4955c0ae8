"""The first read in a fresh process, as a one-off PySystem.from_file meets
it: the 476,810-atom PDB of bench_structure.py (adk_oplsaa.gro replicated
10 times, written as PDB by MDAnalysis to bench/data/) read once in each of
--rounds fresh processes a side, rounds interleaved (ours, ours with
transparent huge pages disabled for the process by
prctl(PR_SET_THP_DISABLE), gemmi read_structure), the file in the page
cache. Each child times its one call (wall, and its user and system CPU
from getrusage) after its imports; the median and slowest of each side are
printed with the ratios to gemmi (above 1: ours faster) and ours against
ours without huge pages (at most 1.10 is the aim: the advice costs a first
read nothing), and the kernel's huge-page settings.

    PYTHONPATH=build/sylo-py python3 bench/bench_first_read.py [--rounds 20] [--atoms 47681]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
from bench_structure import pdb_of, replicate_gro

CHILD = r"""
import ctypes, json, resource, sys, time, warnings
side, path = sys.argv[1], sys.argv[2]
if side == "ours, huge pages disabled":
    PR_SET_THP_DISABLE = 41
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise SystemExit("prctl(PR_SET_THP_DISABLE) failed")
warnings.filterwarnings("ignore")
if side == "gemmi":
    import gemmi
    call = lambda: gemmi.read_structure(path)[0].count_atom_sites()
else:
    import sylo_py
    call = lambda: sylo_py.PySystem.from_file(path).n_atoms()
r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
n = call()
t1, r1 = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"atoms": n, "wall": t1 - t0, "user": r1.ru_utime - r0.ru_utime,
                  "sys": r1.ru_stime - r0.ru_stime}))
"""

SIDES = ("ours", "ours, huge pages disabled", "gemmi")


def thp_settings():
    out = {}
    for name in ("enabled", "defrag"):
        try:
            out[name] = pathlib.Path(f"/sys/kernel/mm/transparent_hugepage/{name}").read_text().strip()
        except OSError:
            out[name] = "unknown"
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--atoms", type=int, choices=(47681, 476810), default=476810)
    args = ap.parse_args()
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    if args.atoms == 47681:
        pdb = pdb_of(gro, benchlib.DATA / "adk_oplsaa.pdb")
    else:
        big = benchlib.DATA / "adk_x10.gro"
        big.parent.mkdir(exist_ok=True)
        if not big.exists():
            replicate_gro(gro, big, 10)
        pdb = pdb_of(big, benchlib.DATA / "adk_x10.pdb")
    pdb.read_bytes()  # into the page cache
    print(f"first read in a fresh process: {pdb.name}, {args.rounds} processes a side, interleaved")
    print(f"transparent huge pages: {thp_settings()}")
    got = {side: [] for side in SIDES}
    env = dict(os.environ)
    for _ in range(args.rounds):
        for side in SIDES:
            done = subprocess.run([sys.executable, "-c", CHILD, side, str(pdb)], capture_output=True, text=True,
                                  env=env, check=True)
            got[side].append(json.loads(done.stdout.splitlines()[-1]))
    atoms = {side: {r["atoms"] for r in rows} for side, rows in got.items()}
    if len({n for s in atoms.values() for n in s}) != 1:
        raise SystemExit(f"the sides read different atom counts: {atoms}")
    print(f"atoms read by every side: {atoms['gemmi'].pop()}")
    for side in SIDES:
        wall = [r["wall"] * 1e3 for r in got[side]]
        system = [r["sys"] * 1e3 for r in got[side]]
        print(f"  {side:28s} wall median {statistics.median(wall):7.1f} ms, slowest {max(wall):7.1f}, fastest "
              f"{min(wall):7.1f}; system CPU median {statistics.median(system):6.1f} ms, most {max(system):6.1f}")
    med = {side: statistics.median(r["wall"] for r in got[side]) for side in SIDES}
    worst = {side: max(r["wall"] for r in got[side]) for side in SIDES}
    ratios = sorted(g["wall"] / o["wall"] for g, o in zip(got["gemmi"], got["ours"]))
    print(f"  ours against gemmi (gemmi's wall / ours, per round): median {statistics.median(ratios):.2f} "
          f"({ratios[0]:.2f}-{ratios[-1]:.2f})")
    print(f"  ours against ours without huge pages: median {med['ours'] / med['ours, huge pages disabled']:.3f}, "
          f"slowest {worst['ours'] / worst['ours, huge pages disabled']:.3f} (at most 1.10: no cost)")
    benchlib.print_load()


if __name__ == "__main__":
    main()
