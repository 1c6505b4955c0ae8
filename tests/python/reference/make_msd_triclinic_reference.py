"""Writes msd_water_dodecahedron_ow.txt: the MSD of the water oxygens of
tests/python/data/water_dodecahedron.{gro,xtc} (a rhombic dodecahedron,
NPT) from MDAnalysis EinsteinMSD(select="name OW", msd_type="xyz",
fft=True) after the NoJump transformation. The FFT path needs tidynamics
(pip install tidynamics). Peer versions go into the file's header.

    python3 tests/python/reference/make_msd_triclinic_reference.py
"""
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "data"


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import tidynamics
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.transformations import NoJump

    u = mda.Universe(str(DATA / "water_dodecahedron.gro"), str(DATA / "water_dodecahedron.xtc"))
    u.trajectory.add_transformations(NoJump())
    msd = EinsteinMSD(u, select="name OW", msd_type="xyz", fft=True).run()
    series = msd.results.timeseries[1:]
    header = (f"EinsteinMSD(select='name OW', msd_type='xyz', fft=True) after NoJump of "
              f"water_dodecahedron.xtc; MDAnalysis {mda.__version__}, tidynamics {tidynamics.__version__}; "
              f"lag 1..{len(series)} frames, MSD in A^2")
    np.savetxt(HERE / "msd_water_dodecahedron_ow.txt", series, fmt="%.10g", header=header)


if __name__ == "__main__":
    main()
