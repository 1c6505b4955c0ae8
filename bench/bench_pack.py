"""Packing from a Packmol .inp file to the written PDB: sylo_py
(`pack_from_inp` + `pack_write_output`, in this process) beside Packmol's
PyPI and Debian builds (whole process), on a 10,000-water box (tolerance
2.0, about 1 g/cm3) and a fixed, centred protein with waters and ions.
Every seed runs every packer once, in turn; each output goes through the
verifier of the tests (minimum distance between molecules, largest
constraint penalty, rigid copies). Times are wall times, medians over the
seeds.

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

from benchlib import fixtures_dir, print_header  # noqa: I001 (first: thread counts before numpy)

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import sylo_py  # noqa: E402
from pack_verify import verify  # noqa: E402
from test_pack_peers import block, templates  # noqa: E402

PACKMOLS = {"Packmol (PyPI)": str(pathlib.Path(sysconfig.get_path("scripts")) / "packmol"),
            "Packmol (Debian)": "/usr/bin/packmol"}


def inputs(fixtures):
    head = "tolerance 2.0\nfiletype pdb\noutput OUTPUT\nseed SEED\n"
    adk = fixtures / "peer" / "adk_open.pdb"
    return {
        "10,000 waters": head + block("water.pdb", 10000, "inside box 0. 0. 0. 67. 67. 67."),
        "fixed protein + 1,500 waters + 20 ions": head
        + block(adk, 1, "fixed 0. 0. 0. 0. 0. 0.", "center")
        + block("water.pdb", 1500, "inside box -30. -30. -30. 30. 30. 30.")
        + block("na.pdb", 10, "inside box -30. -30. -30. 30. 30. 30.")
        + block("cl.pdb", 10, "inside box -30. -30. -30. 30. 30. 30."),
    }


def ours(inp, out):
    t0 = time.perf_counter()
    written = sylo_py.pack_write_output(sylo_py.pack_from_inp(str(inp)), "pdb", str(out), 1.0, False, 0.0, False,
                                        False)["path"]
    return time.perf_counter() - t0, True, written


def packmol(exe):
    def run(inp, out):
        t0 = time.perf_counter()
        with open(inp) as stdin:
            done = subprocess.run([exe], stdin=stdin, cwd=inp.parent, capture_output=True, text=True)
        return time.perf_counter() - t0, "Success!" in done.stdout, out
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=5)
    args = ap.parse_args()
    print_header("packing from a .inp file to the written PDB (wall time, median over seeds)")
    for name, exe in PACKMOLS.items():
        print(f"  {name}: {exe}")
    contenders = {"sylo_py": ours, **{k: packmol(v) for k, v in PACKMOLS.items()}}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        templates(fixtures_dir(), tmp)
        os.chdir(tmp)
        for case, text in inputs(fixtures_dir()).items():
            rows = {k: [] for k in contenders}
            for seed in range(1, args.seeds + 1):
                for who, fn in contenders.items():
                    tag = {"sylo_py": "ours", "Packmol (PyPI)": "pypi", "Packmol (Debian)": "debian"}[who]
                    out = tmp / f"{tag}_{seed}.pdb"
                    inp = tmp / f"{tag}_{seed}.inp"
                    inp.write_text(text.replace("OUTPUT", str(out)).replace("SEED", str(seed)))
                    dt, success, written = fn(inp, out)
                    found = verify(inp, written) if success else {"ok": False}
                    rows[who].append((dt, success and found["ok"], found))
            print(f"\n{case}")
            med = {}
            for who, r in rows.items():
                med[who] = statistics.median(t for t, _, _ in r)
                passed = sum(ok for _, ok, _ in r)
                mind = min(f.get("min_distance", float("nan")) for _, _, f in r)
                pen = max(f.get("max_penalty", float("nan")) for _, _, f in r)
                print(f"  {who:18s} {med[who]:8.2f} s  verified {passed}/{len(r)}  "
                      f"min distance {mind:.3f} A  largest penalty {pen:.2e}")
            fastest = min((k for k in med if k != "sylo_py"), key=med.get)
            print(f"  ratio sylo_py / {fastest}: {med[fastest] / med['sylo_py']:.2f}x")


if __name__ == "__main__":
    main()
