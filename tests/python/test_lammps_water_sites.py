"""TIP4P waters in LAMMPS data as LAMMPS's TIP4P pair styles read them: the
M site left out, its charge on the O atom (which the pair styles put back
on the M site), the O and its two H atoms in consecutive ids, each water a
molecule of its own, and a warning naming the pair style, the types and the
qdist of the structure's own M sites. LAMMPS runs the file: every water
neutral, and its Coulomb energy that of the same waters written with their
M sites as plain charged atoms. TIP5P, whose lone pairs no pair style
places, is refused."""
import json
import re
import shutil
import subprocess

import numpy as np
import pytest

import sylo_py as s

# TIP4P/2005: O-H 0.9572 Å, H-O-H 104.52°, O-M 0.1546 Å, H +0.5564, M -1.1128.
QDIST, CHARGES = 0.1546, {"OW": 0.0, "HW1": 0.5564, "HW2": 0.5564, "MW": -1.1128}


def water_pdb(path, order=("OW", "HW1", "HW2", "MW")):
    half = np.radians(104.52 / 2)
    at = {"OW": (0.0, 0.0, 0.0), "HW1": (0.9572 * np.sin(half), 0.9572 * np.cos(half), 0.0),
          "HW2": (-0.9572 * np.sin(half), 0.9572 * np.cos(half), 0.0), "MW": (0.0, QDIST, 0.0)}
    element = {"OW": "O", "HW1": "H", "HW2": "H", "MW": ""}
    path.write_text("".join(f"HETATM{k + 1:5d}  {n:<3} SOL A   1    {at[n][0]:8.4f}{at[n][1]:8.4f}{at[n][2]:8.4f}"
                            f"  1.00  0.00          {element[n]:>2}\n" for k, n in enumerate(order)) + "END\n")
    return path


def packed_waters(tmp_path, order=("OW", "HW1", "HW2", "MW"), count=16, box=14.0):
    water = water_pdb(tmp_path / "w.pdb", order)
    inp = tmp_path / "pack.inp"
    inp.write_text(f"tolerance 2.6\nseed 5\noutput {tmp_path / 'x.pdb'}\nstructure {water}\n  number {count}\n"
                   f"  inside box 1. 1. 1. {box - 1} {box - 1} {box - 1}\nend structure\n")
    d = s.pack_from_inp(str(inp))
    d["charge"] = [CHARGES[n] for n in d["name"]]
    d["box"] = [box] * 3
    d["mol_id"] = [1] * len(d["name"])  # as a structure read from a file numbers them
    return d


def lmp_or_skip():
    lmp = shutil.which("lmp")
    if lmp is None:
        pytest.skip("LAMMPS (lmp, Debian package lammps) is not installed")
    return lmp


def coulomb_and_charge(tmp_path, data, styles):
    """LAMMPS's run 0 on a data file: the Coulomb energy (pair and k-space) and the total charge."""
    out = tmp_path / f"{data.stem}.energy"
    script = tmp_path / f"{data.stem}.in"
    script.write_text(
        f"units real\natom_style full\nboundary p p p\nbond_style zero\nangle_style zero\n{styles}\n"
        f"read_data {data.name}\nbond_coeff * 0.9572\nangle_coeff * 104.52\npair_coeff * * 0.0 1.0\n"
        "compute q all property/atom q\ncompute total all reduce sum c_q\nthermo_style custom step pe c_total\n"
        f'run 0\nprint "$(ecoul:%.12g) $(elong:%.12g) $(c_total:%.12g)" file {out.name}\n')
    done = subprocess.run([lmp_or_skip(), "-in", script.name, "-log", "none", "-screen", "none"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and out.exists(), done.stdout + done.stderr
    ecoul, elong, total = (float(x) for x in out.read_text().split())
    return ecoul + elong, total


def explicit_sites(d, path, box):
    """The same waters with each M site a charged atom of its own (mass 1),
    bonded to its O so that the pair style excludes it within its water."""
    xyz, names = np.asarray(d["coords"], float), d["name"]
    atoms, bonds, angles = [], [], []
    for w in range(len(names) // 4):
        at = {names[4 * w + k]: 4 * w + k for k in range(4)}
        first = len(atoms) + 1
        for n, t in (("OW", 1), ("HW1", 2), ("HW2", 2), ("MW", 3)):
            atoms.append((w + 1, t, CHARGES[n], xyz[at[n]]))
        o, h1, h2, m = range(first, first + 4)
        bonds += [(1, o, h1), (1, o, h2), (2, o, m)]
        angles += [(1, h1, o, h2), (2, h1, o, m), (2, h2, o, m)]
    text = (f"explicit M sites\n\n{len(atoms)} atoms\n{len(bonds)} bonds\n{len(angles)} angles\n3 atom types\n"
            f"2 bond types\n2 angle types\n\n0 {box} xlo xhi\n0 {box} ylo yhi\n0 {box} zlo zhi\n\n"
            "Masses\n\n1 15.999\n2 1.008\n3 1.0\n\nAtoms # full\n\n")
    text += "".join(f"{k + 1} {mol} {t} {q:.4f} {x[0]:.6f} {x[1]:.6f} {x[2]:.6f}\n"
                    for k, (mol, t, q, x) in enumerate(atoms))
    text += "\nBonds\n\n" + "".join(f"{k + 1} {t} {a} {b}\n" for k, (t, a, b) in enumerate(bonds))
    text += "\nAngles\n\n" + "".join(f"{k + 1} {t} {a} {b} {c}\n" for k, (t, a, b, c) in enumerate(angles))
    path.write_text(text)


def atom_lines(text):
    return [line.split() for line in text.split("Atoms # full\n\n")[1].split("\n\n")[0].splitlines()]


@pytest.mark.parametrize("order", [("OW", "HW1", "HW2", "MW"), ("HW1", "OW", "MW", "HW2")])
def test_tip4p_waters_run_neutral_with_the_coulomb_energy_of_their_m_sites(tmp_path, order):
    d = packed_waters(tmp_path, order)
    out = tmp_path / "tip4p.data"
    [warning] = s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)["warnings"]
    assert warning.startswith("lammps data: 16 massless water sites (MW) left out")
    assert "each its M site's charge on its O atom" in warning and "each a molecule of its own" in warning
    o, h, bond, angle, qdist = re.search(
        r"pair_style lj/cut/tip4p/long \(or lj/cut/tip4p/cut\) with types (\d+) (\d+) (\d+) (\d+) "
        r"and qdist (\S+), the O-M distance", warning).groups()
    assert float(qdist) == pytest.approx(QDIST, abs=1e-4)
    # O then its two H atoms, each water neutral and a molecule of its own.
    lines = atom_lines(out.read_text())
    assert [t[2] for t in lines] == [o, h, h] * 16
    assert [int(t[1]) for t in lines] == [w + 1 for w in range(16) for _ in range(3)]
    assert all(abs(sum(float(t[3]) for t in lines[k:k + 3])) < 1e-9 for k in range(0, 48, 3))

    tip4p, total = coulomb_and_charge(
        tmp_path, out, f"pair_style lj/cut/tip4p/long {o} {h} {bond} {angle} {qdist} 6.5\n"
                       "kspace_style pppm/tip4p 1.0e-6")
    assert total == pytest.approx(0.0, abs=1e-9)
    explicit_sites(d, tmp_path / "explicit.data", 14.0)
    sites, total = coulomb_and_charge(tmp_path, tmp_path / "explicit.data",
                                      "pair_style lj/cut/coul/long 6.5\nkspace_style pppm 1.0e-6")
    assert total == pytest.approx(0.0, abs=1e-9)
    # Both runs split real and reciprocal space alike, to PPPM's 1e-6; the
    # pair styles place each M site on its water's bisector at qdist, where
    # the file's M stands to the 4 decimals of the coordinates packed.
    assert tip4p == pytest.approx(sites, abs=2e-3)


@pytest.mark.parametrize("site", ["MW", "EPW"])
def test_tip4p_bonded_o_h_only_is_one_molecule_per_water(tmp_path, site):
    """Bonds of O-H only, as GROMACS, OpenMM and CHARMM topologies list
    them, and no molecule ids: each M site goes with its water, as
    from_file numbers them, and LAMMPS runs the file."""
    d = packed_waters(tmp_path)
    del d["mol_id"]
    names = d["name"]
    d["bonds"] = [(k, k + j) for k in range(0, len(names), 4) for j in (1, 2)]
    d["name"] = [site if n == "MW" else n for n in names]
    out = tmp_path / "bonded.data"
    [warning] = s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)["warnings"]
    assert warning.startswith(f"lammps data: 16 massless water sites ({site}) left out")
    lines = atom_lines(out.read_text())
    assert [int(t[1]) for t in lines] == [w + 1 for w in range(16) for _ in range(3)]
    o, h, bond, angle, qdist = re.search(r"with types (\d+) (\d+) (\d+) (\d+) and qdist ([\d.]+)", warning).groups()
    _, total = coulomb_and_charge(tmp_path, out, f"pair_style lj/cut/tip4p/long {o} {h} {bond} {angle} {qdist} 6.5\n"
                                                 "kspace_style pppm/tip4p 1.0e-6")
    assert total == pytest.approx(0.0, abs=1e-9)


# TIP5P's lone pairs as GROMACS names them, and as OpenMM's tip5p.pdb does
# (M1, M2, no element column, read from a file): known by the water's shape.
@pytest.mark.parametrize("sites", [("EP1", "EP2"), ("M1", "M2")])
def test_tip5p_is_refused_naming_why_and_nothing_is_written(tmp_path, sites):
    names = ["OW", "HW1", "HW2", *sites] * 2
    five = {"coords": np.array([[0, 0, 0], [0.57, 0.76, 0], [-0.57, 0.76, 0], [0, -0.4, 0.57], [0, -0.4, -0.57]]
                               * 2, np.float32) + np.repeat([[2, 2, 2], [6, 6, 6]], 5, axis=0).astype(np.float32),
            "box": [12.0] * 3, "name": names, "element": ["O", "H", "H", "", ""] * 2, "resname": ["SOL"] * 10,
            "resid": [1] * 5 + [2] * 5, "chain": ["A"] * 10, "charge": [0.0, 0.241, 0.241, -0.241, -0.241] * 2}
    if sites == ("M1", "M2"):
        pdb = tmp_path / "tip5p.pdb"
        pdb.write_text("".join(f"ATOM  {k + 1:5d}  {n:<3} HOH A{k // 5 + 1:4d}    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00\n"
                               for k, (n, (x, y, z)) in enumerate(zip(names, five["coords"]))) + "END\n")
        table = s.PySystem.from_file(str(pdb)).atom_table()
        assert table["element"] == ["O", "H", "H", "", ""] * 2 and table["resid"] == five["resid"]
        five.update({k: table[k] for k in ("name", "element", "resname", "resid", "chain", "mass")})
    out = tmp_path / "tip5p.data"
    out.write_text("kept\n")
    with pytest.raises(RuntimeError, match=rf"4 massless sites of TIP5P waters \({sites[0]}, {sites[1]}; first atom 3\): no "
                                           r"LAMMPS pair style places TIP5P's lone pairs .* a lone pair without mass is "
                                           r"no atom LAMMPS can integrate"):
        s.pack_write_output(five, "lammps", str(out), 1.0, False, 0.0, False, False)
    assert out.read_text() == "kept\n"


@pytest.mark.parametrize("kind", ["gro", "pdb"])
def test_charmm_named_tip4p_is_written_as_gromacs_named_tip4p_is(tmp_path, kind):
    """CHARMM's TIP4 (OH2, H1, H2 and its massless OM) and a TIP4P whose site
    is a virtual site VS1, read from a file that names no elements, reach
    LAMMPS data as SOL with MW does: the site left out, its charge on the O."""
    half = np.radians(104.52 / 2)
    at = [(0.0, 0.0, 0.0), (0.9572 * np.sin(half), 0.9572 * np.cos(half), 0.0),
          (-0.9572 * np.sin(half), 0.9572 * np.cos(half), 0.0), (0.0, QDIST, 0.0)]

    def written(resname, names):
        path = tmp_path / f"{resname}.{kind}"
        rows = [(w + 1, n, (x + 4.0 * w + 2.0, y + 2.0, z + 2.0)) for w in range(3) for n, (x, y, z) in zip(names, at)]
        if kind == "gro":
            path.write_text("w\n" + f"{len(rows):5d}\n" + "".join(
                f"{r:5d}{resname:<5s}{n:>5s}{k + 1:5d}{0.1 * x:8.4f}{0.1 * y:8.4f}{0.1 * z:8.4f}\n"
                for k, (r, n, (x, y, z)) in enumerate(rows)) + "   1.40000   1.40000   1.40000\n")
        else:
            path.write_text("CRYST1   14.000   14.000   14.000  90.00  90.00  90.00 P 1           1\n" + "".join(
                f"ATOM  {k + 1:5d} {n:<4s} {resname:<4s} {r:4d}    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00\n"
                for k, (r, n, (x, y, z)) in enumerate(rows)) + "END\n")
        d = s.pack_from_json(json.dumps({"box": {"size": [14.0] * 3}, "seed": 1, "structures": [
            {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))
        d["charge"] = [0.0, 0.5564, 0.5564, -1.1128] * 3
        out = tmp_path / f"{resname}.data"
        [warning] = s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)["warnings"]
        return out.read_text(), warning

    charmm, told = written("TIP4", ["OH2", "H1", "H2", "OM"])
    gromacs, _ = written("SOL", ["OW", "HW1", "HW2", "MW"])
    assert told.startswith("lammps data: 3 massless water sites (OM) left out")
    assert charmm == gromacs and "6 bonds" in charmm and "9 atoms" in charmm
    # A virtual site VS1 (no vanadium: no element, told by its place beside
    # O, H and H), in a residue named as water or not, the same.
    for resname in ("SOL", "LIG"):
        vs1, told = written(resname, ["OW", "HW1", "HW2", "VS1"])
        assert told.startswith("lammps data: 3 massless water sites (VS1) left out") and vs1 == gromacs


# TIP4P-Ew's and OPC's charges on H (the M site carries minus twice that).
@pytest.mark.parametrize("model, site, q", [("HOH", "M", 0.52422), ("OPC", "EPW", 0.6791)])
def test_openmm_box_through_from_arrays_with_o_h_bonds_runs(tmp_path, model, site, q):
    """OpenMM's TIP4P-Ew box (its names, and as OPC under AMBER's) through
    from_arrays with the O-H bonds alone and no molecule ids: each site with
    its water, so LAMMPS data takes every M site's charge onto its O."""
    import pathlib
    app = pytest.importorskip("openmm.app", reason="OpenMM's water boxes come with the openmm package")
    src = pathlib.Path(app.__file__).parent / "data" / "tip4pew.pdb"
    read = s.PySystem.from_file(str(src))
    t = read.atom_table()
    n = len(t["name"])
    names = [site if x == "M" else x for x in t["name"]]
    bonds = [(k - 1 if x == "H1" else k - 2, k) for k, x in enumerate(t["name"]) if x in ("H1", "H2")]
    d = {"name": names, "resname": [model] * n, "resid": t["resid"], "chain": t["chain"], "element": t["element"],
         "bonds": bonds, "charge": [{"O": 0.0, "H1": q, "H2": q}.get(x, -2 * q) for x in t["name"]]}
    table = s.PySystem.from_arrays(d, read.positions0()).atom_table()
    assert len(set(table["molecule_id"])) == 895
    table["coords"], table["box"] = read.positions0(), [30.0] * 3
    out = tmp_path / f"{model}.data"
    [warning] = s.pack_write_output(table, "lammps", str(out), 1.0, False, 0.0, False, False)["warnings"]
    assert warning.startswith(f"lammps data: 895 massless water sites ({site}) left out")
    o, h, bond, angle, qdist = re.search(r"with types (\d+) (\d+) (\d+) (\d+) and qdist ([\d.]+)", warning).groups()
    _, total = coulomb_and_charge(tmp_path, out, f"pair_style lj/cut/tip4p/long {o} {h} {bond} {angle} {qdist} 8.0\n"
                                                 "kspace_style pppm/tip4p 1.0e-5")
    assert total == pytest.approx(0.0, abs=1e-6)


def test_polarisable_water_is_refused_as_such(tmp_path):
    """SWM4-NDP's Drude particle and M site: no LAMMPS style places them,
    and the refusal says which water it is."""
    import pathlib
    app = pytest.importorskip("openmm.app", reason="OpenMM's water boxes come with the openmm package")
    read = s.PySystem.from_file(str(pathlib.Path(app.__file__).parent / "data" / "swm4ndp.pdb"))
    table = read.atom_table()
    table["coords"], table["box"] = read.positions0(), [30.0] * 3
    table["charge"] = [{"O": 1.71636, "H1": 0.55733, "H2": 0.55733, "DOH2": -1.71636}.get(x, -1.11466)
                       for x in table["name"]]
    out = tmp_path / "swm4.data"
    with pytest.raises(RuntimeError, match=r"1790 massless sites of polarisable waters \(DOH2, OM; first atom 3\)"):
        s.pack_write_output(table, "lammps", str(out), 1.0, False, 0.0, False, False)
    assert not out.exists()
