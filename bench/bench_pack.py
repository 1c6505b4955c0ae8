"""Packing from a Packmol .inp file to the written PDB: sylo_py
(`pack_from_inp` + `pack_write_output`, in this process) beside Packmol's
Debian and PyPI builds (whole process: reading, packing, writing), on a
10,000-water box (tolerance 2.0, about 1 g/cm3) and a fixed, centred
protein with waters and ions.

In each round every packer packs the same input with the round's seed, one
after the other, the first packer of each round rotating (one round per
seed; five per seed for the short protein case). Each output goes
through the verifier of the tests (minimum distance between molecules,
largest constraint penalty, rigid copies). The figure is CPU time (user +
system, children included: ours in this process, Packmol's as a waited-for
child); wall time stands beside it. Ratios are the peer's time over ours
within a round, reported as the median of the rounds with their range.

    PYTHONPATH=build/sylo-py python3 bench/bench_pack.py [--seeds 3]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

from benchlib import (cpu_seconds, fixtures_dir, print_header,  # noqa: I001 (first: thread counts before numpy)
                      record, section)

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import sylo_py  # noqa: E402
from pack_verify import verify  # noqa: E402
from test_pack_peers import block, templates  # noqa: E402

PACKMOLS = {"Packmol (Debian)": "/usr/bin/packmol",
            "Packmol (PyPI)": str(pathlib.Path(sysconfig.get_path("scripts")) / "packmol")}
TAGS = {"sylo_py": "ours", "Packmol (Debian)": "debian", "Packmol (PyPI)": "pypi"}


def inputs(fixtures):
    """{case: (input text, rounds per seed)}: the short case runs more rounds,
    so that the drift of a shared machine averages out."""
    head = "tolerance 2.0\nfiletype pdb\noutput OUTPUT\nseed SEED\n"
    adk = fixtures / "peer" / "adk_open.pdb"
    return {
        "10,000 waters": (head + block("water.pdb", 10000, "inside box 0. 0. 0. 67. 67. 67."), 1),
        "fixed protein + 1,500 waters + 20 ions": (head
                                                   + block(adk, 1, "fixed 0. 0. 0. 0. 0. 0.", "center")
                                                   + block("water.pdb", 1500, "inside box -30. -30. -30. 30. 30. 30.")
                                                   + block("na.pdb", 10, "inside box -30. -30. -30. 30. 30. 30.")
                                                   + block("cl.pdb", 10, "inside box -30. -30. -30. 30. 30. 30."), 5),
    }


def ours(inp, out):
    written = sylo_py.pack_write_output(sylo_py.pack_from_inp(str(inp)), "pdb", str(out), 1.0, False, 0.0, False,
                                        False)["path"]
    return True, written


def packmol(exe):
    def run(inp, out):
        with open(inp) as stdin:
            done = subprocess.run([exe], stdin=stdin, cwd=inp.parent, capture_output=True, text=True)
        return "Success!" in done.stdout, out
    return run


def timed(fn, inp, out):
    """(cpu seconds, wall seconds, success, path written)."""
    c0, w0 = cpu_seconds(), time.perf_counter()
    success, written = fn(inp, out)
    return cpu_seconds() - c0, time.perf_counter() - w0, success, written


def ratio_text(vals):
    return f"{statistics.median(vals):5.2f}x ({min(vals):.2f}-{max(vals):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=3, help="rounds, one seed each")
    args = ap.parse_args()
    print_header("packing from a .inp file to the written PDB (CPU time, wall beside; rounds interleaved, seeds 1 to N)")
    peers = {k: v for k, v in PACKMOLS.items() if os.access(v, os.X_OK)}
    for name, exe in PACKMOLS.items():
        print(f"  {name}: {exe}" + ("" if name in peers else " (not installed, left out)"))
    contenders = {"sylo_py": ours, **{k: packmol(v) for k, v in peers.items()}}
    names = list(contenders)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        templates(fixtures_dir(), tmp)
        os.chdir(tmp)
        for case, (text, per_seed) in inputs(fixtures_dir()).items():
            rows = {k: [] for k in contenders}
            loads = []
            seeds = [seed for seed in range(1, args.seeds + 1) for _ in range(per_seed)]
            for r, seed in enumerate(seeds):
                loads.append(os.getloadavg()[0])
                for who in names[r % len(names):] + names[:r % len(names)]:
                    out = tmp / f"{TAGS[who]}_{seed}.pdb"
                    inp = tmp / f"{TAGS[who]}_{seed}.inp"
                    inp.write_text(text.replace("OUTPUT", str(out)).replace("SEED", str(seed)))
                    cpu, wall, success, written = timed(contenders[who], inp, out)
                    found = verify(inp, written) if success else {"ok": False}
                    rows[who].append((cpu, wall, success and found["ok"], found))
            section(case)
            print(f"\n{case} ({args.seeds} seeds, {len(seeds)} rounds; load average {min(loads):.1f}-{max(loads):.1f} "
                  f"on {os.cpu_count()} cpus)")
            for who, rs in rows.items():
                cpu = statistics.median(c for c, _, _, _ in rs)
                wall = statistics.median(w for _, w, _, _ in rs)
                passed = sum(ok for _, _, ok, _ in rs)
                mind = min(f.get("min_distance", float("nan")) for _, _, _, f in rs)
                pen = max(f.get("max_penalty", float("nan")) for _, _, _, f in rs)
                print(f"  {who:18s} cpu {cpu:7.2f} s  wall {wall:7.2f} s  verified {passed}/{len(rs)}  "
                      f"min distance {mind:.3f} A  largest penalty {pen:.2e}")
            for peer in peers:
                cpu_r = [p[0] / o[0] for p, o in zip(rows[peer], rows["sylo_py"])]
                wall_r = [p[1] / o[1] for p, o in zip(rows[peer], rows["sylo_py"])]
                print(f"  ratio {peer} / sylo_py: cpu {ratio_text(cpu_r)}  wall {ratio_text(wall_r)}")
                record(peer, "sylo_py", cpu_r, wall_r)


if __name__ == "__main__":
    main()
