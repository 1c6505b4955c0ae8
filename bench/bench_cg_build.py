"""Membrane build, whole workflow to files: our cg_build_run against insane.

One 200 x 200 Å POPC bilayer at 60 Å² per lipid in a box 100 Å tall, Martini
water (W) and 0.15 mol/l NaCl. Ours reads the request, lays out and relaxes
both leaflets, fills the solvent and ions, checks the placement and writes
the GRO, the topology and the manifest; insane (its command line, called in
process) writes its GRO and topology. Both are calls from Python.

Left to themselves the two build different systems: insane puts its lipids
on a square grid (676 a leaflet here, where 60 Å² gives 667) and keeps
water out of a thicker slab around the bilayer (17,051 W beads against our
20,554). So insane runs once first, untimed, and ours is asked for the
composition it built: its lipid count per leaflet and its W beads per
lipid. The counts of both builds (lipids per leaflet, W, NA, CL) are
compared before the ratio: the ions follow from 0.15 mol/l of that water,
rounded each its own way, so the counts may differ by 2 %; more gets no
ratio. Rounds are interleaved after an untimed warm-up round, whose results
are compared before any round is timed (unequal results are not timed); the
median in-round ratio is printed with both medians and each builder's
counts.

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


def ours(folder, per_leaflet, w_per_lipid):
    leaflet = {"apl_angstrom2": APL, "composition": [{"lipid": "POPC", "count": per_leaflet}]}
    req = {"schema_version": "kelm-cg.build.v1", "system": {"box_size_angstrom": [SIDE, SIDE, HEIGHT]},
           "membranes": [{"name": "bilayer", "leaflets": [{"name": "upper", "side": "upper", **leaflet},
                                                          {"name": "lower", "side": "lower", **leaflet}]}],
           "environment": {"solvent": {"enabled": True, "solvent_per_lipid": w_per_lipid},
                           "ions": {"salt_molarity_mol_l": 0.15}},
           "outputs": {"coordinates": str(folder / "ours.gro"), "topology": str(folder / "ours.top"),
                       "manifest": str(folder / "ours.json")}}
    text = json.dumps(req)

    def run():
        code, doc = sylo_py.cg_build_run(text)
        assert code == 0, doc
        s = doc["summary"]
        return [m["lipid_count"] for m in doc["placement"]["leaflet_metrics"]], dict(s["solvent_counts"])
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
        return lipids, {name.rstrip("+-"): int(n) for name, n in rows if name != "POPC"}
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    benchlib.print_header(f"membrane build {SIDE:.0f} x {SIDE:.0f} Å POPC, W, 0.15 M NaCl, to files", peers=("insane",))
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        out = {}
        lipids, solvent = insane(folder)()  # the composition ours is asked for
        per_leaflet = sum(lipids) // 2
        fns = {"ours": ours(folder, per_leaflet, solvent["W"] / (2 * per_leaflet)), "insane": insane(folder)}
        benchlib.describe({"ours": "call: cg_build_run from the JSON request, writes GRO, topology and manifest",
                           "insane": "call: insane's command-line main in process, writes GRO and topology"})
        contenders = {name: (lambda name=name: out.__setitem__(name, fns[name]()) or (1, 0.0)) for name in fns}
        counts = {}

        def check(_):
            for name in fns:
                lipids, solvent = out[name]
                counts[name] = [sum(lipids) / 2] + [solvent.get(k, 0) for k in ("W", "NA", "CL")]
                print(f"{name:<7}: lipids per leaflet {lipids}, solvent {solvent}")
            diff = max(abs(a - b) / max(b, 1) for a, b in zip(counts["ours"], counts["insane"]))
            return benchlib.agree("insane", "ours", "largest relative difference of the lipid, W, NA and CL counts",
                                  diff, 0.02)

        times, _ = benchlib.run_rounds(contenders, args.rounds, check=check)
        for name in fns:
            if times[name]:
                print(f"{name:<7}: {benchlib.median_both(times, name, 1e3, 'ms')}")
        benchlib.print_ratio(times, "ours", ["insane"])


if __name__ == "__main__":
    main()
