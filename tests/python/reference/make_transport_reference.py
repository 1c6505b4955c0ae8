"""Writes the peer reference numbers of the transport plan tests.

Run from the repository root with the shared fixtures present:

    python3 tests/python/reference/make_transport_reference.py [fixtures-dir]

Peers: MDAnalysis (EinsteinMSD with fft=True, which uses tidynamics:
pip install tidynamics; NoJump; DielectricConstant), PyWavelets (wavedec) and GROMACS (`gmx grompp`, `gmx rotacf`). The versions
used are written into each file's header.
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

    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    ow = u.select_atoms("name OW")
    pos = np.array([ow.positions.astype(np.float64) for _ in u.trajectory])
    boxes = np.array([ts.dimensions.astype(np.float64) for ts in u.trajectory])
    unwrapped = unwrap_previous_wrapped(pos, boxes)
    mem = mda.Merge(ow)
    mem.load_new(unwrapped.astype(np.float32), order="fac")
    write_einstein_msd(mem, "all", "msd_md_xtc_ow.txt",
                       "EinsteinMSD(msd_type='xyz', fft=True) of engine/md.xtc OW, unwrapped from the previous "
                       "wrapped position")


def msd_triclinic_reference():
    """tests/python/data/water_dodecahedron.xtc: a rhombic dodecahedron
    (NPT), its jumps removed by MDAnalysis' NoJump transformation."""
    import MDAnalysis as mda
    from MDAnalysis.transformations import NoJump

    data = HERE.parent / "data"
    u = mda.Universe(str(data / "water_dodecahedron.gro"), str(data / "water_dodecahedron.xtc"))
    u.trajectory.add_transformations(NoJump())
    write_einstein_msd(u, "name OW", "msd_water_dodecahedron_ow.txt",
                       "EinsteinMSD(select='name OW', msd_type='xyz', fft=True) after NoJump of "
                       "water_dodecahedron.xtc")


def write_einstein_msd(u, select, name, what):
    import MDAnalysis as mda
    import tidynamics
    from MDAnalysis.analysis.msd import EinsteinMSD

    series = EinsteinMSD(u, select=select, msd_type="xyz", fft=True).run().results.timeseries[1:]
    header = (f"{what}; MDAnalysis {mda.__version__}, tidynamics {tidynamics.__version__}; "
              f"lag 1..{len(series)} frames, MSD in A^2")
    np.savetxt(HERE / name, series, fmt="%.10g", header=header)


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


def rotacf_reference(fx):
    import shutil
    import subprocess
    import tempfile

    eng = fx / "engine"
    version = subprocess.run(["gmx", "--version"], capture_output=True, text=True).stdout
    version = next((l.split(":")[-1].strip() for l in version.splitlines() if "GROMACS version" in l), "?")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for name in ("box.gro", "topol.top", "md.mdp", "md.xtc"):
            shutil.copy(eng / name, tmp / name)
        subprocess.run(["gmx", "grompp", "-f", "md.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "topol.tpr",
                        "-maxwarn", "5"], cwd=tmp, check=True, capture_output=True)
        pairs = "\n".join(f"{3 * i + 1} {3 * i + 2}" for i in range(348))
        (tmp / "pairs.ndx").write_text(f"[ OH1 ]\n{pairs}\n")
        columns = []
        for order in (1, 2):
            subprocess.run(["gmx", "rotacf", "-s", "topol.tpr", "-f", "md.xtc", "-n", "pairs.ndx", "-d", "-P",
                            str(order), "-o", f"p{order}.xvg"], cwd=tmp, input="OH1\n", text=True, check=True,
                           capture_output=True)
            rows = [l.split() for l in (tmp / f"p{order}.xvg").read_text().splitlines() if l and l[0] not in "#@&"]
            columns.append([float(r[1]) for r in rows])
            times = [float(r[0]) for r in rows]
    header = (f"gmx rotacf -d -P 1 and -P 2 of the OW->HW1 vector of every water of engine/md.xtc; "
              f"GROMACS {version}; columns: time (ps), P1, P2")
    np.savetxt(HERE / "rotacf_md_xtc_oh1.txt", np.column_stack([times, *columns]), fmt="%.6g", header=header)


def wavelet_reference(fx):
    """Haar details of the distance between the plain centres of residues 1
    and 2 of engine/md.xtc over its first 16 frames."""
    import MDAnalysis as mda
    import pywt

    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    a, b = u.select_atoms("resid 1"), u.select_atoms("resid 2")
    x = np.array([np.linalg.norm(b.positions.astype(np.float64).mean(0) - a.positions.astype(np.float64).mean(0))
                  for _ in u.trajectory[:16]])
    coeffs = pywt.wavedec(x, "haar", mode="periodization")
    details = coeffs[:0:-1]  # cD1 (finest) first
    table = np.zeros((len(details), 8))
    for k, d in enumerate(details):
        table[k, :len(d)] = d
    header = (f"pywt.wavedec(x, 'haar', mode='periodization') details cD1..cD4 (rows, zero-padded) of the distance "
              f"between the centres of residues 1 and 2 of engine/md.xtc, frames 0-15; PyWavelets {pywt.__version__}")
    np.savetxt(HERE / "wavelet_md_xtc_res12.txt", table, fmt="%.10g", header=header)


def main():
    fx = fixtures_dir()
    msd_reference(fx)
    msd_triclinic_reference()
    dielectric_reference(fx)
    rotacf_reference(fx)
    wavelet_reference(fx)


if __name__ == "__main__":
    main()
