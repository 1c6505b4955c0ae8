"""Writes the peer reference numbers of the transport plan tests.

Run from the repository root with the shared fixtures present:

    python3 tests/python/reference/make_transport_reference.py [fixtures-dir]

Peers: MDAnalysis (EinsteinMSD, fft=True, which uses tidynamics). The
versions used are written into each file's header.
"""
import pathlib
import sys

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def fixtures_dir():
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1])
    return HERE.parents[3] / "shared" / "fixtures"


def unwrap_previous_wrapped(pos, boxes):
    """Each step is the minimum image of the wrapped difference to the
    previous frame, added to the previous unwrapped position."""
    out = np.empty_like(pos)
    out[0] = pos[0]
    for f in range(1, len(pos)):
        d = pos[f] - pos[f - 1]
        box = boxes[f][:3]
        d -= box * np.round(d / box)
        out[f] = out[f - 1] + d
    return out


def msd_reference(fx):
    import MDAnalysis as mda
    import tidynamics
    from MDAnalysis.analysis.msd import EinsteinMSD

    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    ow = u.select_atoms("name OW")
    pos = np.array([ow.positions.astype(np.float64) for _ in u.trajectory])
    boxes = np.array([ts.dimensions.astype(np.float64) for ts in u.trajectory])
    unwrapped = unwrap_previous_wrapped(pos, boxes)
    mem = mda.Merge(ow)
    mem.load_new(unwrapped.astype(np.float32), order="fac")
    msd = EinsteinMSD(mem, select="all", msd_type="xyz", fft=True).run()
    series = msd.results.timeseries[1:]
    header = (f"EinsteinMSD(msd_type='xyz', fft=True) of engine/md.xtc OW, unwrapped from the previous "
              f"wrapped position; MDAnalysis {mda.__version__}, tidynamics {tidynamics.__version__}; "
              f"lag 1..{len(series)} frames, MSD in A^2")
    np.savetxt(HERE / "msd_md_xtc_ow.txt", series, fmt="%.10g", header=header)


SPCE_CHARGES = {"OW": -0.8476, "HW1": 0.4238, "HW2": 0.4238}


def dielectric_reference(fx):
    import MDAnalysis as mda
    from MDAnalysis.analysis.dielectric import DielectricConstant

    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    u.add_TopologyAttr("charges", [SPCE_CHARGES[n] for n in u.atoms.names])
    u.atoms.guess_bonds()
    diel = DielectricConstant(u.atoms, temperature=300.0, make_whole=True).run()
    header = (f"DielectricConstant(temperature=300, make_whole=True) of engine/md.xtc, SPC/E charges "
              f"(OW -0.8476, HW 0.4238); MDAnalysis {mda.__version__}; eps_mean")
    np.savetxt(HERE / "dielectric_md_xtc.txt", [diel.results.eps_mean], fmt="%.10g", header=header)


def main():
    fx = fixtures_dir()
    msd_reference(fx)
    dielectric_reference(fx)


if __name__ == "__main__":
    main()
