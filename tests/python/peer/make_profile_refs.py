"""Writes profile_refs.json: reference profiles of the engine water box
(../shared/fixtures/engine, 21 frames of 348 SPC/E waters) from GROMACS
(`gmx density`, `gmx densmap`, `gmx h2order`, `gmx sorient`, `gmx potential` on frame 20, run on a .tpr made by
`gmx grompp` from topol.top, md.mdp and box.gro) and from MDAnalysis
LinearDensity. Peer versions are stored beside the numbers.

Usage: python3 tests/python/peer/make_profile_refs.py [fixtures_dir]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
SLICES = 20
DENSMAP_BIN = 0.2


def gmx(args, stdin, cwd):
    subprocess.run(["gmx", "-quiet", *args], input=stdin, cwd=cwd, check=True, text=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def xvg(path):
    return np.loadtxt(path, comments=("#", "@"))


def gmx_version():
    out = subprocess.run(["gmx", "--version"], capture_output=True, text=True).stdout
    return next(line.split(":", 1)[1].strip() for line in out.splitlines() if "GROMACS version" in line)


def main():
    fixtures = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                            os.environ.get("SYLO_FIXTURES", HERE.parents[3] / "shared" / "fixtures"))
    eng = fixtures / "engine"
    xtc = str(eng / "md.xtc")
    refs = {"gmx_version": gmx_version(), "slices": SLICES, "densmap_bin": DENSMAP_BIN}
    with tempfile.TemporaryDirectory() as tmp:
        gmx(["grompp", "-f", str(eng / "md.mdp"), "-c", str(eng / "box.gro"), "-p", str(eng / "topol.top"),
             "-o", "t.tpr", "-maxwarn", "5"], "", tmp)
        for kind in ("number", "mass", "charge"):
            gmx(["density", "-f", xtc, "-s", "t.tpr", "-o", f"{kind}.xvg", "-dens", kind, "-sl", str(SLICES),
                 "-d", "Z", "-xvg", "none"], "System\n", tmp)
            d = xvg(os.path.join(tmp, f"{kind}.xvg"))
            refs[f"density_{kind}"] = {"coordinate": d[:, 0].tolist(), "value": d[:, 1].tolist()}
        gmx(["densmap", "-f", xtc, "-s", "t.tpr", "-od", "dm.dat", "-bin", str(DENSMAP_BIN), "-aver", "z"],
            "System\n", tmp)
        dm = np.loadtxt(os.path.join(tmp, "dm.dat"))
        refs["densmap"] = dm[1:, 1:].tolist()
        gmx(["h2order", "-f", xtc, "-s", "t.tpr", "-n", str(eng / "index.ndx"), "-o", "h2order.xvg",
             "-sl", str(SLICES), "-d", "Z", "-xvg", "none"], "SOL\n", tmp)
        h2 = xvg(os.path.join(tmp, "h2order.xvg"))
        refs["h2order"] = {"dipole": h2[:, 1:4].tolist(), "order": h2[:, 4].tolist()}
        # Solvent orientation around the centre of mass of water 97, which
        # stays near the box centre (whole, so gmx's plain centre is right).
        ndx = pathlib.Path(tmp) / "sorient.ndx"
        rest = " ".join(str(i) for i in range(1, 1045) if not 289 <= i <= 291)
        ndx.write_text(f"[ W1 ]\n289 290 291\n[ Rest ]\n{rest}\n")
        gmx(["sorient", "-f", xtc, "-s", "t.tpr", "-n", str(ndx), "-com", "-o", "sori.xvg", "-no", "snor.xvg",
             "-ro", "sord.xvg", "-co", "scum.xvg", "-rc", "scount.xvg", "-xvg", "none"], "W1\nRest\n", tmp)
        sord, scum = xvg(os.path.join(tmp, "sord.xvg")), xvg(os.path.join(tmp, "scum.xvg"))
        refs["sorient"] = {"mean_cos_theta1": sord[:, 1].tolist(), "mean_p2_theta2": sord[:, 2].tolist(),
                           "count_density": xvg(os.path.join(tmp, "scount.xvg"))[:, 1].tolist(),
                           "cumulative_r": scum[:, 0].tolist(), "cumulative_cos_theta1": scum[:, 1].tolist(),
                           "cumulative_p2_theta2": scum[:, 2].tolist()}
        # gmx potential divides by the volume of the last frame it read, so
        # it gets one frame of its own: the last (frame 20), written out as .gro.
        gmx(["trjconv", "-f", xtc, "-s", "t.tpr", "-o", "f0.gro", "-dump", "0.4"], "System\n", tmp)
        gmx(["potential", "-f", "f0.gro", "-s", "t.tpr", "-n", str(eng / "index.ndx"), "-o", "pot.xvg",
             "-oc", "chg.xvg", "-of", "fld.xvg", "-sl", str(SLICES), "-xvg", "none"], "0\n", tmp)
        refs["potential"] = {name: xvg(os.path.join(tmp, f"{name}.xvg"))[:, 1].tolist()
                             for name in ("pot", "chg", "fld")}

    import MDAnalysis as mda
    from MDAnalysis.analysis.lineardensity import LinearDensity

    u = mda.Universe(str(eng / "box.gro"), xtc)
    # SPC/E charges as in the force field of topol.top.
    u.add_TopologyAttr("charges", np.where(u.atoms.names == "OW", -0.8476, 0.4238))
    ow = u.select_atoms("name OW")
    # LinearDensity bins over the first frame's box whatever the later boxes
    # are; one frame (the last) keeps the comparison exact under NPT.
    u.trajectory[20]
    box_z = float(u.dimensions[2])
    ld = LinearDensity(ow, grouping="atoms", binsize=1.0).run(start=20, stop=21)
    refs["mdanalysis_version"] = mda.__version__
    refs["mda_lineardensity_z"] = {"binsize": 1.0, "box_z": box_z, "mass_density": ld.results.z.mass_density.tolist(),
                                   "charge_density": ld.results.z.charge_density.tolist(),
                                   "n_bins": int(ld.nbins)}
    (HERE / "profile_refs.json").write_text(json.dumps(refs, indent=1) + "\n")


if __name__ == "__main__":
    main()
