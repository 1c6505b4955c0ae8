"""`make demo` runs examples/demo.py: run here too, so that it cannot rot, and
hold every number it prints to what it should be."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT

JITTER = 0.25  # the demo's jitter, Å


def number(pattern, text):
    found = re.search(pattern, text)
    assert found, f"{pattern!r} not in {text!r}"
    return [float(g) for g in found.groups()]


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    keep = tmp_path_factory.mktemp("demo")
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--keep", str(keep)],
                         env=dict(os.environ), capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [line.split()[0] for line in lines[1:]] == \
        ["build", "pack", "write", "Rg", "RMSD", "DSSP", "g(r)"], out.stdout
    return keep, {line.split()[0]: line for line in lines[1:]}


def test_demo_numbers_are_what_they_should_be(demo):
    keep, line = demo
    (rise,) = number(r"([\d.]+) Å rise per residue", line["build"])
    assert abs(rise - 1.5) <= 0.1  # an alpha helix rises 1.5 Å a residue

    waters, side, atoms, density = number(
        r"(\d+) TIP3P waters .* a ([\d.]+) Å cube: (\d+) atoms, ([\d.]+) g/cm³", line["pack"])
    pdb = (keep / "packed" / "system.pdb").read_text().splitlines()
    oxygens = [r for r in pdb if r.startswith(("ATOM", "HETATM")) and r[17:20] == "HOH" and r[12:16].strip() == "OW"]
    assert waters == len(oxygens) and atoms == sum(r.startswith(("ATOM", "HETATM")) for r in pdb)
    assert abs(density - 0.8 * 0.997) <= 0.03  # 80 % of liquid water, as the agent fills

    n_frames, first, last = number(r"(\d+) XTC frames .* ([\d.]+) to ([\d.]+) ps", line["write"])
    assert (n_frames, first, last) == (20, 0, 19)

    (frame0_closest,) = number(r"no pair is closer than ([\d.]+) Å", line["g(r)"])
    assert frame0_closest >= 2.0 - 0.1  # the packer's tolerance, to a bin

    (helix,) = number(r"alpha helix in (\d+) %", line["DSSP"])
    assert "frame 0 reads 0HHHHHHHHHH0 (H: alpha helix, 0: none, the two end residues" in line["DSSP"]
    assert helix >= 80

    # The g(r) beside the same pairs counted in NumPy, and liquid water's.
    height, place, np_height, np_place = number(
        r"first peak ([\d.]+) at ([\d.]+) Å \(the same pairs counted in NumPy: ([\d.]+) at ([\d.]+) Å;", line["g(r)"])
    assert abs(height - np_height) <= 0.006 and place == np_place
    assert "liquid water at 25 °C by X-ray diffraction, Skinner et al. 2013: 2.57 at 2.80 Å" in line["g(r)"]


def test_demo_numbers_equal_mdanalysis(demo):
    keep, line = demo
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import rdf, rms

    u = mda.Universe(str(keep / "packed" / "system.pdb"), str(keep / "run.xtc"))
    ca = u.select_atoms("protein and name CA")
    rg = np.array([ca.radius_of_gyration() for _ in u.trajectory])
    mean, spread, frame0 = number(r"([\d.]+) ± ([\d.]+) Å over the CA atoms \(.*: ([\d.]+)\)", line["Rg"])
    assert abs(mean - rg.mean()) <= 0.006 and abs(spread - rg.std()) <= 0.006
    assert abs(frame0 - rg[0]) <= 0.006

    rmsd, expect = number(r"([\d.]+) Å from frame 0 .* about ([\d.]+)\)", line["RMSD"])
    peer = rms.RMSD(ca, ca, ref_frame=0).run().results.rmsd[1:, 2]
    assert abs(rmsd - peer.mean()) <= 0.006
    # Fitted jitter: sigma * sqrt(3 - 6/N), and 19 frames of 12 atoms sit close to it.
    assert abs(expect - JITTER * np.sqrt(3 - 6 / len(ca))) <= 0.006
    assert abs(rmsd - expect) <= 0.1 * expect

    o = u.select_atoms("resname HOH and name OW")
    g = rdf.InterRDF(o, o, nbins=80, range=(0, 8), exclusion_block=(1, 1)).run().results
    height, place = number(r"first peak ([\d.]+) at ([\d.]+) Å", line["g(r)"])
    assert abs(height - g.rdf.max()) <= 0.006
    assert abs(place - g.bins[np.argmax(g.rdf)]) <= 0.05 + 1e-6
    assert 1.0 < height  # a liquid's first shell stands above the mean density
