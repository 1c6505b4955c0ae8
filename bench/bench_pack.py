"""Packing from a Packmol .inp file to the written structure: sylo_py
(`pack_from_inp` + `pack_write_output`) beside Packmol's Debian and PyPI
builds, each a whole process (start, reading, packing, writing: ours is
python3 importing sylo_py), on a 10,000-water box (tolerance 2.0, about
1 g/cm3) and a fixed, centred protein with waters and ions.

Both sides write the same format: XYZ for the 10,000 waters (a PDB cannot
number 10,000 residues: Packmol writes one anyway, ours would write
mmCIF instead), PDB for the protein case.

In each round every packer packs the same input with the round's seed, one
after the other, the first packer of each round rotating (one round per
seed; five per seed for the short protein case), after one untimed
warm-up run of each with seed 0. Each output goes through the verifier of
the tests (minimum distance between molecules, largest constraint
penalty, rigid copies); a packer with an output that fails it gets no
ratio. The figure is CPU time (user + system of the waited-for child);
wall time stands beside it. Ratios are the peer's time over ours within a
round, reported as the median of the rounds with their range.

    PYTHONPATH=build/sylo-py python3 bench/bench_pack.py [--seeds 5]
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

from benchlib import (agree, cpu_seconds, describe, fixtures_dir, print_header,  # noqa: I001 (first: thread counts)
                      record, section)

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from pack_verify import verify  # noqa: E402
from test_pack_peers import block, templates  # noqa: E402

PACKMOLS = {"Packmol (Debian)": "/usr/bin/packmol",
            "Packmol (PyPI)": str(pathlib.Path(sysconfig.get_path("scripts")) / "packmol")}
TAGS = {"sylo_py": "ours", "Packmol (Debian)": "debian", "Packmol (PyPI)": "pypi"}


def inputs(fixtures):
    """{case: (input text, output format, rounds per seed)}: the short case
    runs more rounds, so that the drift of a shared machine averages out."""
    adk = fixtures / "peer" / "adk_open.pdb"
    return {
        "10,000 waters": ("tolerance 2.0\nfiletype xyz\noutput OUTPUT\nseed SEED\n"
                          + block("water.xyz", 10000, "inside box 0. 0. 0. 67. 67. 67."), "xyz", 1),
        "fixed protein + 1,500 waters + 20 ions": ("tolerance 2.0\nfiletype pdb\noutput OUTPUT\nseed SEED\n"
                                                   + block(adk, 1, "fixed 0. 0. 0. 0. 0. 0.", "center")
                                                   + block("water.pdb", 1500, "inside box -30. -30. -30. 30. 30. 30.")
                                                   + block("na.pdb", 10, "inside box -30. -30. -30. 30. 30. 30.")
                                                   + block("cl.pdb", 10, "inside box -30. -30. -30. 30. 30. 30."),
                                                   "pdb", 5),
    }


OURS_SCRIPT = """
import sys, sylo_py
inp, fmt, out = sys.argv[1:4]
print(sylo_py.pack_write_output(sylo_py.pack_from_inp(inp), fmt, out, 1.0, False, 0.0, False, False)["path"])
"""


def ours(script):
    def run(inp, out):
        done = subprocess.run([sys.executable, str(script), str(inp), out.suffix[1:], str(out)], cwd=inp.parent,
                              capture_output=True, text=True)
        return done.returncode == 0, pathlib.Path(done.stdout.strip() or out)
    return run


def packmol(exe):
    def run(inp, out):
        with open(inp) as stdin:
            done = subprocess.run([exe], stdin=stdin, cwd=inp.parent, capture_output=True, text=True)
        return "Success!" in done.stdout, out
    return run


def xyz_template(pdb, xyz):
    """The water template as XYZ, for the XYZ case."""
    rows = [l for l in pdb.read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    xyz.write_text(f"{len(rows)}\nwater\n" + "".join(f"{l[76:78].strip()} {l[30:38]} {l[38:46]} {l[46:54]}\n"
                                                       for l in rows))


def verified(inp, written):
    """The verifier's findings; it reads PDB, so an XYZ output and its
    templates are handed to it as PDB atom records (three decimals, as
    PDB has them)."""
    if written.suffix != ".xyz":
        return verify(inp, written)
    rows = written.read_text().splitlines()[2:]
    pdb = written.with_suffix(".as.pdb")
    pdb.write_text("".join(f"ATOM  {i % 100000:5d}  X   XXX A   1    {float(x):8.3f}{float(y):8.3f}{float(z):8.3f}\n"
                           for i, (_, x, y, z) in enumerate(r.split()[:4] for r in rows if r.strip())))
    as_pdb = inp.with_suffix(".as.inp")
    as_pdb.write_text(inp.read_text().replace(".xyz", ".pdb"))
    return verify(as_pdb, pdb)


def timed(fn, inp, out):
    """(cpu seconds, wall seconds, success, path written)."""
    c0, w0 = cpu_seconds(), time.perf_counter()
    success, written = fn(inp, out)
    return cpu_seconds() - c0, time.perf_counter() - w0, success, written


def ratio_text(vals):
    return f"{statistics.median(vals):5.2f}x ({min(vals):.2f}-{max(vals):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=5, help="rounds, one seed each")
    args = ap.parse_args()
    print_header("packing from a .inp file to the written structure, whole processes (CPU time, wall beside; "
                 "rounds interleaved, seeds 1 to N)")
    peers = {k: v for k, v in PACKMOLS.items() if os.access(v, os.X_OK)}
    for name, exe in PACKMOLS.items():
        print(f"  {name}: {exe}" + ("" if name in peers else " (not installed, left out)"))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        script = tmp / "ours_pack.py"
        script.write_text(OURS_SCRIPT)
        contenders = {"sylo_py": ours(script), **{k: packmol(v) for k, v in peers.items()}}
        names = list(contenders)
        templates(fixtures_dir(), tmp)
        xyz_template(tmp / "water.pdb", tmp / "water.xyz")
        os.chdir(tmp)
        for case, (text, fmt, per_seed) in inputs(fixtures_dir()).items():
            describe({"sylo_py": f"whole process: python3 imports sylo_py, pack_from_inp reads the .inp, "
                                 f"pack_write_output writes {fmt.upper()}",
                      **{k: f"whole process: packmol reads the .inp, writes {fmt.upper()}" for k in peers}})
            rows = {k: [] for k in contenders}
            loads = []
            seeds = [0] + [seed for seed in range(1, args.seeds + 1) for _ in range(per_seed)]
            for r, seed in enumerate(seeds):
                loads.append(os.getloadavg()[0])
                for who in names[r % len(names):] + names[:r % len(names)]:
                    out = tmp / f"{TAGS[who]}_{seed}.{fmt}"
                    inp = tmp / f"{TAGS[who]}_{seed}.inp"
                    inp.write_text(text.replace("OUTPUT", str(out)).replace("SEED", str(seed)))
                    cpu, wall, success, written = timed(contenders[who], inp, out)
                    found = verified(inp, written) if success else {"ok": False}
                    if r > 0:  # round 0 is the warm-up
                        rows[who].append((cpu, wall, success and found["ok"], found))
            section(case)
            print(f"\n{case}, {fmt.upper()} written ({args.seeds} seeds, {len(seeds) - 1} rounds after a warm-up; "
                  f"load average {min(loads):.1f}-{max(loads):.1f} on {os.cpu_count()} cpus)")
            for who, rs in rows.items():
                cpu = statistics.median(c for c, _, _, _ in rs)
                wall = statistics.median(w for _, w, _, _ in rs)
                passed = sum(ok for _, _, ok, _ in rs)
                mind = min(f.get("min_distance", float("nan")) for _, _, _, f in rs)
                pen = max(f.get("max_penalty", float("nan")) for _, _, _, f in rs)
                print(f"  {who:18s} cpu {cpu:7.2f} s  wall {wall:7.2f} s  verified {passed}/{len(rs)}  "
                      f"min distance {mind:.3f} A  largest penalty {pen:.2e}")
            for peer in peers:
                failed = sum(not ok for _, _, ok, _ in rows[peer] + rows["sylo_py"])
                if not agree(peer, "sylo_py", "outputs of either side failing the verifier", failed, 0):
                    continue
                cpu_r = [p[0] / o[0] for p, o in zip(rows[peer], rows["sylo_py"])]
                wall_r = [p[1] / o[1] for p, o in zip(rows[peer], rows["sylo_py"])]
                print(f"  ratio {peer} / sylo_py: cpu {ratio_text(cpu_r)}  wall {ratio_text(wall_r)}")
                record(peer, "sylo_py", cpu_r, wall_r, warmup=True)

if __name__ == "__main__":
    main()
