"""Tilted cells in LAMMPS data: written in LAMMPS's restricted triclinic
form (a along x, b in the xy plane, tilts within half an edge, reduced by
lattice vectors where the cell given exceeds them, the atoms turned with
the cell where it is not in that frame), so LAMMPS and MDAnalysis read the
cell given: its volume and the nearest-image distance of every pair."""
import itertools
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

R2, R3, R6 = np.sqrt(2.0), np.sqrt(3.0), np.sqrt(6.0)


def cell_of(a, b, c, alpha, beta, gamma):
    al, be, ga = np.radians([alpha, beta, gamma])
    cx = c * np.cos(be)
    cy = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    return np.array([[a, 0, 0], [b * np.cos(ga), b * np.sin(ga), 0], [cx, cy, np.sqrt(c * c - cx * cx - cy * cy)]])


def turned(m):
    """The cell turned by a rotation of no special axis."""
    q = np.array([0.3, -0.5, 0.7, 0.4])
    w, x, y, z = q / np.linalg.norm(q)
    r = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    return m @ r.T


D = 60.0
CELLS = {
    "truncated-octahedron": np.array([[D, 0, 0], [D / 3, 2 * R2 * D / 3, 0], [-D / 3, R2 * D / 3, R6 * D / 3]]),
    "dodecahedron-hexagon": np.array([[D, 0, 0], [D / 2, R3 * D / 2, 0], [D / 2, R3 * D / 6, R6 * D / 3]]),
    "dodecahedron-square": np.array([[D, 0, 0], [0, D, 0], [D / 2, D / 2, R2 * D / 2]]),
    "4lzt": cell_of(27.24, 31.87, 34.23, 88.52, 108.53, 111.89),
    # hexagonal: xy at -lx/2, where a float's digits round past the limit
    "hexagonal-45.89": cell_of(45.89, 45.89, 100.0, 90, 90, 120),
    "hexagonal-54.91": cell_of(54.91, 54.91, 108.3, 90, 90, 120),
    "hexagonal-gamma-60": cell_of(45.89, 45.89, 71.3, 90, 90, 60),
    "rhombohedral-60": cell_of(45.89, 45.89, 45.89, 60, 60, 60),
    "rhombohedral-109": cell_of(37.3, 37.3, 37.3, 109.4712, 109.4712, 109.4712),
    # tilts beyond LAMMPS's limits, given turned: reduced and turned back
    "turned-large-tilts": turned(np.array([[40.0, 0, 0], [35.0, 30.0, 0], [-25.0, 52.0, 30.0]])),
}


def nearest_distances(xyz, m):
    """Every pair's distance to its nearest image: the difference taken into
    the cell, then the shortest of the images within two cells."""
    d = xyz[:, None, :] - xyz[None, :, :]
    d -= np.round(d @ np.linalg.inv(m)) @ m
    shifts = np.array(list(itertools.product(range(-2, 3), repeat=3))) @ m
    return np.sqrt(((d[:, :, None, :] + shifts[None, None]) ** 2).sum(-1)).min(-1)


def structure(m, n=24, seed=7):
    frac = np.random.default_rng(seed).uniform(-0.2, 1.2, (n, 3))  # some atoms outside the cell
    xyz = (frac @ m).astype(np.float32)
    return {"coords": xyz.tolist(), "box": m.astype(np.float32).tolist(), "name": ["AR"] * n,
            "element": ["Ar"] * n, "resname": ["AR"] * n, "resid": list(range(1, n + 1)), "chain": ["A"] * n}


def lammps_reads(tmp_path, data):
    lmp = shutil.which("lmp")
    if lmp is None:
        pytest.skip("LAMMPS (lmp, Debian package lammps) is not installed")
    (tmp_path / "in.lmp").write_text(
        f"units real\natom_style full\nboundary p p p\nread_data {data.name}\npair_style zero 5.0\n"
        "pair_coeff * *\nrun 0\nprint \"$(vol:%.12g)\" file vol.txt\n"
        "write_dump all custom out.dump id x y z modify sort id format float %.10g\n")
    done = subprocess.run([lmp, "-in", "in.lmp", "-log", "none", "-screen", "none"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = (tmp_path / "out.dump").read_text().splitlines()
    at = lines.index(next(ln for ln in lines if ln.startswith("ITEM: BOX BOUNDS")))
    (xlo_b, xhi_b, xy), (ylo_b, yhi_b, xz), (zlo, zhi, yz) = (
        [float(v) for v in lines[at + k].split()] for k in (1, 2, 3))
    # The dump gives the bounding box of the tilted cell.
    xlo = xlo_b - min(0.0, xy, xz, xy + xz)
    xhi = xhi_b - max(0.0, xy, xz, xy + xz)
    ylo, yhi = ylo_b - min(0.0, yz), yhi_b - max(0.0, yz)
    m = np.array([[xhi - xlo, 0, 0], [xy, yhi - ylo, 0], [xz, yz, zhi - zlo]])
    xyz = np.array([[float(v) for v in ln.split()[1:]] for ln in lines[lines.index("ITEM: ATOMS id x y z") + 1:]])
    return float((tmp_path / "vol.txt").read_text()), m, xyz


@pytest.mark.parametrize("name", list(CELLS))
def test_tilted_cells_reach_lammps_and_mdanalysis_whole(tmp_path, name):
    import MDAnalysis as mda
    from MDAnalysis.lib.distances import distance_array
    from MDAnalysis.lib.mdamath import box_volume

    m = CELLS[name]
    d = structure(m)
    out = tmp_path / "cell.data"
    s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)
    text = out.read_text()
    assert "xy xz yz" in text
    lx, ly = (float(text.split(f"{k}lo")[0].split()[-1]) for k in "xy")
    xy, xz, yz = (float(v) for v in text.split(" xy xz yz")[0].split("\n")[-1].split())
    # read_data's own test: each tilt over its edge, as printed, at most one half
    assert abs(xy) / lx <= 0.5 and abs(xz) / lx <= 0.5 and abs(yz) / ly <= 0.5

    m32 = np.array(d["box"], np.float64)
    volume = abs(np.linalg.det(m32))
    want = nearest_distances(np.array(d["coords"], np.float64), m32)

    vol, lm, lxyz = lammps_reads(tmp_path, out)
    assert vol == pytest.approx(volume, rel=1e-4)
    np.testing.assert_allclose(nearest_distances(lxyz, lm), want, atol=1e-4)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(out), format="DATA")
    assert box_volume(u.dimensions) == pytest.approx(volume, rel=1e-4)
    np.testing.assert_allclose(distance_array(u.atoms.positions, u.atoms.positions, box=u.dimensions), want,
                               atol=1e-4)


def test_a_cell_already_in_lammps_form_keeps_the_atoms_as_given(tmp_path):
    m = CELLS["truncated-octahedron"]
    d = structure(m, n=3)
    out = tmp_path / "o.data"
    s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)
    rows = out.read_text().split("Atoms # full\n\n")[1].split("\n\n")[0].splitlines()
    np.testing.assert_allclose([[float(v) for v in r.split()[4:]] for r in rows], d["coords"], atol=1e-6)
    # An orthorhombic box keeps the bounds alone, as before.
    d["box"] = [30.0, 40.0, 50.0]
    s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)
    assert "xy xz yz" not in out.read_text() and "0.0 40.000000 ylo yhi" in out.read_text()
