"""Writes data/lipid_peer_reference.npz: lipyphilic's numbers (and MDAnalysis's
LeafletFinder groups) on the synthetic bilayer and vesicle of membrane.py.

The membranes are written with our GRO text and our XTC writer, then read by
the peers through MDAnalysis. test_lipid_peers.py rebuilds the same files and
compares our plans with the stored numbers, so CI needs no peer installed.

Run: PYTHONPATH=build/sylo-py python3 tests/python/make_lipid_reference.py
"""

import pathlib
import tempfile
import warnings

import numpy as np

import membrane

OUT = pathlib.Path(__file__).resolve().parent / "data" / "lipid_peer_reference.npz"

# Selections shared with the test.
HEADS = "name PO4"
TAIL = "name C1 C2"
ALL = "name PO4 GL C1 C2"
MIDPLANE_CUTOFF = 8.0
NEIGHBOUR_CUTOFF = 10.0
REGISTRATION_BINS = 8
# lipyphilic smooths with gaussian_sd in cells of its grid: at 1 Å cells
# (its default grid) that is our gaussian_sd in Å.
SMOOTHED_BINS = 64
SMOOTHING_SD = (1.0, 6.0)
VESICLE_CUTOFF = 8.0


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import freud
    import lipyphilic
    from lipyphilic import AssignLeaflets
    from lipyphilic.analysis import (SCC, MSD, AreaPerLipid, FlipFlop, MembThickness, Neighbours, Registration,
                                     ZAngles, ZPositions, ZThickness)
    from MDAnalysis.analysis.leaflet import LeafletFinder

    ref = {"peers": np.array([f"lipyphilic {lipyphilic.__version__}", f"MDAnalysis {mda.__version__}",
                              f"freud {freud.__version__}"])}
    with tempfile.TemporaryDirectory() as tmp:
        gro, xtc, _ = membrane.bilayer_files(pathlib.Path(tmp))
        u = mda.Universe(str(gro), str(xtc))

        def run(analysis):
            analysis.run()
            return analysis

        leaflets = run(AssignLeaflets(u, HEADS)).leaflets
        ref["leaflets_bins1"] = leaflets
        ref["leaflets_bins4"] = run(AssignLeaflets(u, HEADS, n_bins=4)).leaflets
        midplane_sel = f"resid {membrane.FLIPPER + 1} and name PO4"
        ref["leaflets_midplane"] = run(AssignLeaflets(u, HEADS, midplane_sel=midplane_sel,
                                                      midplane_cutoff=MIDPLANE_CUTOFF)).leaflets
        ff = run(FlipFlop(u, HEADS, leaflets=ref["leaflets_midplane"], frame_cutoff=2))
        ref["flip_flops"] = np.asarray(ff.flip_flops, np.int64).reshape(-1, 4)
        ref["flip_flop_success"] = np.asarray(ff.flip_flop_success, str)

        nb = run(Neighbours(u, HEADS, cutoff=NEIGHBOUR_CUTOFF))
        counts = nb.count_neighbours().sort_values(["Resindex", "Frame"])
        ref["neighbour_counts"] = counts["Total"].to_numpy().reshape(u.residues.n_residues, -1)
        ref["largest_cluster"] = np.asarray(nb.largest_cluster())

        ref["z_positions"] = run(ZPositions(u, ALL, HEADS)).z_positions
        ref["z_positions_bins4"] = run(ZPositions(u, ALL, HEADS, n_bins=4)).z_positions
        ref["z_thickness"] = run(ZThickness(u, TAIL)).z_thickness
        ref["memb_thickness"] = run(MembThickness(u, HEADS, leaflets=leaflets)).memb_thickness
        ref["areas"] = run(AreaPerLipid(u, HEADS, leaflets=leaflets)).areas
        ref["scc"] = run(SCC(u, TAIL)).SCC
        ref["z_angles"] = run(ZAngles(u, "name PO4", "name GL")).z_angles
        ref["msd"] = run(MSD(u, HEADS)).msd
        ref["registration"] = run(Registration(u, HEADS, "name C2", leaflets=leaflets, n_bins=REGISTRATION_BINS,
                                               gaussian_sd=0)).registration
        for sd in SMOOTHING_SD:
            ref[f"registration_sd{sd:g}"] = run(Registration(u, HEADS, "name C2", leaflets=leaflets,
                                                             n_bins=SMOOTHED_BINS, gaussian_sd=sd)).registration

        vgro, vxtc, _ = membrane.vesicle_files(pathlib.Path(tmp))
        v = mda.Universe(str(vgro), str(vxtc))
        finder = LeafletFinder(v, HEADS, cutoff=VESICLE_CUTOFF)
        groups = sorted(finder.groups(), key=len, reverse=True)
        ref["vesicle_group0"] = groups[0].residues.resindices
        ref["vesicle_group1"] = groups[1].residues.resindices
    OUT.parent.mkdir(exist_ok=True)
    np.savez_compressed(OUT, **ref)
    print(f"wrote {OUT} ({', '.join(ref['peers'])})")


if __name__ == "__main__":
    main()
