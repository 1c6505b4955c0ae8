"""Membrane build, whole workflow to files: our cg_build_run against insane.

One 200 x 200 Å POPC bilayer at 60 Å² per lipid in a box 100 Å tall, Martini
water (W) and 0.15 mol/l NaCl. Ours reads the request, lays out and relaxes
both leaflets, fills the solvent and ions, checks the placement and writes
the GRO, the topology and the manifest; insane (its command line, called in
process) writes its GRO and topology. Rounds are interleaved; the median
in-round ratio is printed with both medians and each builder's counts.

    pip install insane
    PYTHONPATH=build/sylo-py python3 bench/bench_cg_build.py
"""

import argparse
import contextlib
import io
import json
import pathlib
import re
import tempfile

import benchlib
import sylo_py

SIDE, HEIGHT, APL = 200.0, 100.0, 60.0


def ours(folder):
    leaflet = {"apl_angstrom2": APL, "composition": [{"lipid": "POPC", "fraction": 1.0}]}
    req = {"schema_version": "kelm-cg.build.v1", "system": {"box_size_angstrom": [SIDE, SIDE, HEIGHT]},
           "membranes": [{"name": "bilayer", "leaflets": [{"name": "upper", "side": "upper", **leaflet},
                                                          {"name": "lower", "side": "lower", **leaflet}]}],
           "environment": {"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0.15}},
           "outputs": {"coordinates": str(folder / "ours.gro"), "topology": str(folder / "ours.top"),
                       "manifest": str(folder / "ours.json")}}
    text = json.dumps(req)

    def run():
        code, doc = sylo_py.cg_build_run(text)
        assert code == 0, doc
        s = doc["summary"]
        return [m["lipid_count"] for m in doc["placement"]["leaflet_metrics"]], s["solvent_counts"]
    return run


def insane(folder):
    from insane.cli import main

    argv = ["insane", "-o", str(folder / "insane.gro"), "-p", str(folder / "insane.top"), "-x", str(SIDE / 10),
            "-y", str(SIDE / 10), "-z", str(HEIGHT / 10), "-l", "POPC", "-sol", "W", "-salt", "0.15",
            "-a", str(APL / 100)]

    def run():
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            assert main(argv) == 0
        rows = re.findall(r"^(\S+)\s+(\d+)\s*$", (folder / "insane.top").read_text().split("[ molecules ]")[1], re.M)
        lipids = [int(n) for name, n in rows if name == "POPC"]
        return lipids, {name: int(n) for name, n in rows if name != "POPC"}
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    benchlib.print_header(f"membrane build {SIDE:.0f} x {SIDE:.0f} Å POPC, W, 0.15 M NaCl, to files", peers=("insane",))
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        out = {}
        fns = {"ours": ours(folder), "insane": insane(folder)}
        contenders = {name: (lambda name=name: out.__setitem__(name, fns[name]()) or (1, 0.0)) for name in fns}
        times, _ = benchlib.run_rounds(contenders, args.rounds)
        for name in fns:
            lipids, solvent = out[name]
            print(f"{name:<7}: {benchlib.median_both(times, name, 1e3, 'ms')}  lipids per leaflet {lipids}, "
                  f"solvent {solvent}")
        print(f"speed-up (median of in-round ratios, range): {benchlib.ratio_both(times, 'insane', 'ours')}")


if __name__ == "__main__":
    main()
