"""What pack_write_output and the pack agent write is what the structure
holds, as the readers of each format take it: PQR radii and four-decimal
charges, GRO and Gromos96 in nanometres at the scale they ask for (and a
warning at 1.0), mol2 residues apart (insertion codes too), atoms without an
element as mol2's dummy type (beads too), solvent and ions in chains of their
own, and no non-finite charge written."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s
from conftest import need_programs

DATA = pathlib.Path(__file__).parents[2] / "kelm-pack" / "data"


def structure_dict(path, box=200.0):
    """A file's atoms as the packed-structure dict holds them, where they stand."""
    return s.pack_from_json(json.dumps({"box": {"size": [box] * 3}, "seed": 1, "structures": [
        {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))


def write(d, fmt, path, scale=1.0):
    return s.pack_write_output(d, fmt, str(path), scale, False, 0.0, False, False)


def mda_universe(path, **kw):
    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), **kw)


def test_pqr_radii_and_charges_round_trip_to_four_decimals(fixtures, tmp_path):
    src = fixtures / "peer" / "adk_open.pqr"
    d = structure_dict(src)
    given = [line.split() for line in src.read_text().splitlines() if line.startswith("ATOM")]
    radii, charges = np.array([float(t[-1]) for t in given]), np.array([float(t[-2]) for t in given])
    assert (radii.min(), radii.max()) == (0.2245, 2.275)
    np.testing.assert_allclose(d["radius"], radii, atol=1e-6)
    out = tmp_path / "o.pqr"
    write(d, "pqr", out)
    u = mda_universe(out)
    np.testing.assert_allclose(u.atoms.radii, radii, atol=1e-4)
    np.testing.assert_allclose(u.atoms.charges, charges, atol=1e-4)
    back = structure_dict(out)
    np.testing.assert_allclose(back["radius"], radii, atol=1e-4)
    np.testing.assert_allclose(back["charge"], charges, atol=1e-4)
    # A dict without radii (made by hand) writes none, as before.
    bare = {k: v for k, v in d.items() if k != "radius"}
    write(bare, "pqr", out)
    assert set(structure_dict(out)["radius"]) == {0.0}


@pytest.mark.parametrize("fmt", ["gro", "g96"])
def test_gro_and_gromos96_take_a_scale_of_a_tenth_and_warn_at_one(fixtures, tmp_path, fmt):
    d = structure_dict(fixtures / "peer" / "4x8u.pdbx")
    d["box"] = [40.0, 50.0, 60.0]
    at_one = write(d, fmt, tmp_path / f"a.{fmt}", 1.0)
    # The structure's insertion codes, which the format has no column for,
    # are said either way.
    [codes] = write(d, fmt, tmp_path / f"n.{fmt}", 0.1)["warnings"]
    assert "left out 4 insertion codes" in codes and "'A' of residue 60" in codes
    warning, also = at_one["warnings"]
    assert "nanometres" in warning and "scale 0.1" in warning and also == codes
    # At 0.1 the file reads back where the atoms stand, by us and MDAnalysis.
    back = structure_dict(tmp_path / f"n.{fmt}")
    np.testing.assert_allclose(back["coords"], d["coords"], atol=6e-3 if fmt == "gro" else 1e-5)
    if fmt == "gro":
        u = mda_universe(tmp_path / "n.gro")
        np.testing.assert_allclose(u.atoms.positions, d["coords"], atol=6e-3)
        np.testing.assert_allclose(u.dimensions[:3], d["box"], atol=1e-3)
    # At 1.0 they stand ten times as far.
    far = structure_dict(tmp_path / f"a.{fmt}", box=2000.0)
    np.testing.assert_allclose(far["coords"], d["coords"] * 10, atol=6e-2)
    assert "nanometres" in s.pack_write_output.__doc__ and "0.1" in s.pack_write_output.__doc__


def elementless(d):
    """The dict with some atoms of no element: a name that spells one (CB),
    and names that spell none (T3, a LAMMPS type; MW, a TIP4P site's name)."""
    d = dict(d)
    d["element"] = list(d["element"])
    d["name"] = list(d["name"])
    for i, name in ((0, None), (1, "T3"), (2, "MW")):
        d["element"][i] = ""
        if name:
            d["name"][i] = name
    return d


def test_mol2_keeps_residues_apart_by_insertion_code_and_types_every_atom(fixtures, tmp_path):
    d = elementless(structure_dict(fixtures / "peer" / "4x8u.pdbx"))
    keys = list(zip(d["chain"], d["resid"], d["insertion_code"]))
    residues = list(dict.fromkeys(keys))
    assert len(residues) == 7 and any(code for _, _, code in residues)
    name_of = dict(zip(keys, d["resname"]))
    out = tmp_path / "o.mol2"
    write(d, "mol2", out)
    u = mda_universe(out)
    # subst_id numbers the residues in order, subst_name is the plain name.
    assert len(u.residues) == len(residues)
    assert list(u.residues.resids) == list(range(1, 8))
    assert list(u.residues.resnames) == [name_of[r] for r in residues]
    # The element-less atoms are the dummy type, whatever their names
    # spell; the others keep their SYBYL types.
    assert list(u.atoms.types[:3]) == ["Du", "Du", "Du"]
    assert list(u.atoms.elements[:3]) == ["", "", ""]
    assert all(t != "Du" for t in u.atoms.types[3:])
    back = structure_dict(out)
    assert back["name"] == d["name"] and back["element"][:3] == ["", "", ""]
    assert back["element"][3:] == d["element"][3:]
    # SUBSTRUCTURE gives ours each residue's chain, number and code back.
    assert list(zip(back["chain"], back["resid"], back["insertion_code"])) == keys
    # Without insertion codes too.
    plain = {**d, "insertion_code": [""] * len(d["name"]), "resid": [r + 100 for r in d["resid"]]}
    write(plain, "mol2", out)
    assert list(mda_universe(out).residues.resids) == list(range(1, 8))
    assert structure_dict(out)["resid"] == plain["resid"]


def test_mol2_writes_beads_without_an_element_as_dummies(tmp_path):
    """Martini beads read with no element (PO4, BB, SC1, W) are Du, not
    polonium, boron, sulfur or tungsten; the water beside them keeps its
    elements' types."""
    rows = [(1, "POPC", "NC3"), (1, "POPC", "PO4"), (1, "POPC", "GL1"), (1, "POPC", "C1A"),
            (2, "ALA", "BB"), (2, "ALA", "SC1"), (3, "W", "W")]
    gro = tmp_path / "beads.gro"
    gro.write_text("beads\n7\n" + "".join(f"{r:5d}{rn:<5s}{n:>5s}{i + 1:5d}{1 + i / 4:8.3f}   1.000   1.000\n"
                                          for i, (r, rn, n) in enumerate(rows)) + "   5.0   5.0   5.0\n")
    water = tmp_path / "water.pdb"
    water.write_text("".join(f"HETATM{i + 1:5d}  {n:<3s} HOH B   9    {x:8.3f}   4.000   4.000  1.00  0.00          {e:>2s}\n"
                             for i, (n, x, e) in enumerate([("O", 4.0, "O"), ("H1", 4.96, "H"), ("H2", 3.76, "H")])))
    spec = lambda path: {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}
    d = s.pack_from_json(json.dumps({"box": {"size": [60] * 3}, "seed": 1, "structures": [spec(gro), spec(water)]}))
    assert d["element"] == [""] * 7 + ["O", "H", "H"]
    out = tmp_path / "b.mol2"
    write(d, "mol2", out)
    assert list(mda_universe(out).atoms.types) == ["Du"] * 7 + ["O.3", "H", "H"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back = s.PySystem.from_file(str(out)).atom_table()
    assert back["element"] == [""] * 7 + ["O", "H", "H"] and back["mass"][:7] == [0.0] * 7


def test_xyz_writes_every_atom_a_symbol_readers_take(fixtures, tmp_path):
    d = elementless(structure_dict(fixtures / "peer" / "4x8u.pdbx"))
    out = tmp_path / "o.xyz"
    write(d, "xyz", out)
    symbols = [line.split()[0] for line in out.read_text().splitlines()[2:]]
    assert symbols[:3] == [d["name"][0][0], "X", "X"] and symbols[3:] == d["element"][3:]
    u = mda_universe(out)
    assert len(u.atoms) == len(d["name"])
    np.testing.assert_allclose(structure_dict(out)["coords"], d["coords"], atol=1e-5)


@pytest.mark.parametrize("solute_chain, waters, ions", [("A", "W", "I"), ("W", "A", "I"), ("I", "W", "A")])
def test_the_pack_agent_gives_solvent_and_ions_chains_of_their_own(tmp_path, solute_chain, waters, ions):
    pep = tmp_path / "pep.pdb"
    s.pep_build(sequence="AKA", output=str(pep))
    text = pep.read_text()
    pep.write_text("".join(line[:21] + solute_chain + line[22:] if line.startswith(("ATOM", "HETATM", "TER"))
                           else line for line in text.splitlines(keepends=True)))
    req = {"schema_version": "kelm-pack.agent.v1", "solute": {"path": str(pep)},
           "environment": {"box": {"mode": "padding", "padding_angstrom": 6.0},
                           "solvent": {"mode": "explicit", "model": "tip3p"},
                           "ions": {"neutralize": False, "salt": {"name": "nacl", "molar": 0.5}}},
           "outputs": {"coordinates": str(tmp_path / "o" / "box.pdb"), "manifest": str(tmp_path / "o" / "m.json")}}
    os.environ["KELM_MD_PACK_DATA_DIR"] = str(DATA)
    try:
        code, env = s.pack_agent_run(json.dumps(req))
    finally:
        del os.environ["KELM_MD_PACK_DATA_DIR"]
    assert code == 0, env
    u = mda_universe(tmp_path / "o" / "box.pdb")
    chains = {}
    for a in u.atoms:
        kind = "water" if a.resname == "HOH" else "ion" if a.resname in ("NA", "CL") else "solute"
        chains.setdefault(kind, set()).add(a.chainID)
    assert chains == {"solute": {solute_chain}, "water": {waters}, "ion": {ions}}


CHARGED = {"coords": np.zeros((3, 3), np.float32) + np.arange(3, dtype=np.float32)[:, None],
           "box": [10.0, 10.0, 10.0], "name": ["C1", "C2", "C3"], "element": ["C"] * 3,
           "resname": ["MOL"] * 3, "resid": [1] * 3, "chain": ["A"] * 3}


@pytest.mark.parametrize("fmt, label", [("pqr", "PQR charge"), ("mol2", "mol2 charge"),
                                        ("lammps", "lammps data charge"),
                                        ("crd", "CHARMM crd weighting")])
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_every_writer_refuses_a_charge_that_is_not_a_number(tmp_path, fmt, label, bad):
    out = tmp_path / f"o.{fmt}"
    out.write_bytes(b"before")
    d = {**CHARGED, "charge": [0.5, bad, -0.5]}
    with pytest.raises(RuntimeError, match=rf"^invalid structure data: {label} -?(nan|inf) of atom 1 "):
        write(d, fmt, out)
    assert out.read_bytes() == b"before"
    write({**CHARGED, "charge": [0.5, 0.0, -0.5]}, fmt, out)
    assert out.read_bytes() != b"before"
    if fmt == "pqr":
        with pytest.raises(RuntimeError, match=r"PQR radius nan of atom 2 is not a finite number"):
            write({**CHARGED, "radius": [1.0, 1.0, float("nan")]}, fmt, out)


MARTINI_GRO = """two lipids, water and an ion
9
    1POPC   NC3    1   1.000   1.000   1.000
    1POPC   PO4    2   1.000   1.000   1.470
    1POPC   GL1    3   1.000   1.000   1.940
    2POPC   NC3    4   2.000   1.000   1.000
    2POPC   PO4    5   2.000   1.000   1.470
    2POPC   GL1    6   2.000   1.000   1.940
    3W        W    7   3.000   3.000   3.000
    4W        W    8   3.500   3.000   3.000
    5NA     NA+    9   4.000   3.000   3.000
   5.00000   5.00000   5.00000
"""


def martini_dict(tmp_path, **extra):
    (tmp_path / "m.gro").write_text(MARTINI_GRO)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # beads weigh 0 until given masses
        system = s.PySystem.from_file(str(tmp_path / "m.gro"))
    return {**system.atom_table(), "coords": system.positions0(), "mass": [72.0] * 8 + [45.0],
            "box": [50.0] * 3, **extra}


def test_optional_arguments_take_their_defaults(tmp_path):
    d = martini_dict(tmp_path)
    out = s.pack_write_output(d, "gro", str(tmp_path / "a.gro"))
    assert out["warnings"] == []  # the format's own nm, not the 1.0 warning
    write(d, "gro", tmp_path / "b.gro", scale=0.1)
    assert (tmp_path / "a.gro").read_text() == (tmp_path / "b.gro").read_text()
    s.pack_write_output(d, "pdb", str(tmp_path / "c.pdb"))
    s.pack_write_output(d, "pdb", str(tmp_path / "d.pdb"), 1.0, False, 0.0, False, False)
    assert (tmp_path / "c.pdb").read_text() == (tmp_path / "d.pdb").read_text()


def test_columns_a_format_cannot_hold_are_refused_or_warned(tmp_path):
    d = martini_dict(tmp_path)
    zeros = np.zeros((9, 3), np.float32)
    for key, formats in (("velocities", "gro, g96, h5md, tng, cpt, trr and netcdf"),
                         ("forces", "h5md, tng, trr and netcdf")):
        for fmt in ("rst7", "gro", "pdb", "lammps"):
            path = tmp_path / f"v.{fmt}"
            with pytest.raises(RuntimeError) as exc:
                write({**d, key: zeros}, fmt, path)
            assert str(exc.value).startswith(f"pack_write_output writes no {key}: ")
            assert f"PyTrajectoryWriter, whose {formats} formats hold them" in str(exc.value)
            assert not path.exists()
        assert write({**d, key: []}, "pdb", tmp_path / "empty.pdb")["warnings"] == []
    # Charges: written where the format has a place for them; a format that
    # holds none leaves them out without a word, as atom_table() gives them.
    charged = {**d, "charge": [1.0, -1.0] + [0.0] * 7}
    for fmt in ("pdb", "rst7", "gro", "xyz", "cif", "g96", "pqr", "mol2", "lammps", "crd"):
        scale = 0.1 if fmt in ("gro", "g96") else 1.0
        assert not [w for w in write(charged, fmt, tmp_path / f"q.{fmt}", scale)["warnings"] if "charge" in w], fmt


def lammps_atoms(path):
    """id -> (molecule, type) and type -> (mass, comment) of an atom_style full file."""
    lines = pathlib.Path(path).read_text().splitlines()
    masses, atoms = {}, {}
    section = None
    for line in lines:
        head = line.split("#")[0].strip()
        if head in ("Masses", "Atoms", "Bonds", "Velocities"):
            section = head
            continue
        if not head:
            continue
        f = head.split()
        if section == "Masses":
            masses[int(f[0])] = (float(f[1]), line.partition("#")[2].strip())
        elif section == "Atoms":
            atoms[int(f[0])] = (int(f[1]), int(f[2]))
    return atoms, masses


@pytest.mark.parametrize("bonds, molecules", [
    ([], [1, 1, 1, 2, 2, 2, 3, 4, 5]),
    # Joined by bonds: the two lipids one molecule; the rest each alone.
    ([(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)], [1, 1, 1, 1, 1, 1, 2, 3, 4]),
])
def test_martini_beads_as_lammps_data(tmp_path, bonds, molecules):
    need_programs("lmp")
    d = martini_dict(tmp_path, bonds=bonds)
    if bonds:
        del d["mol_id"]  # the file's molecules: these bonds join others
    write(d, "lammps", tmp_path / "m.data")
    atoms, masses = lammps_atoms(tmp_path / "m.data")
    assert [atoms[i][0] for i in range(1, 10)] == molecules
    assert {t: masses[atoms[i][1]] for i, t in zip(range(1, 10), d["name"])} == {
        "NC3": (72.0, "NC3"), "PO4": (72.0, "PO4"), "GL1": (72.0, "GL1"), "W": (72.0, "W"), "NA+": (45.0, "NA+")}
    assert len(masses) == 5
    # LAMMPS reads it and writes back the same types and molecules.
    script = ("units real\natom_style full\nread_data m.data\n"
              + ("bond_style zero\nbond_coeff *\n" if bonds else "")
              + "pair_style zero 10.0\npair_coeff * *\nwrite_data back.data nocoeff\n")
    (tmp_path / "in.lmp").write_text(script)
    done = subprocess.run([shutil.which("lmp"), "-in", "in.lmp", "-log", "none", "-echo", "none"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert "5 atom types" in (tmp_path / "back.data").read_text()
    back, _ = lammps_atoms(tmp_path / "back.data")
    assert back == atoms


TIP4PEW = ("HETATM    1  OW  SOL A   1       0.000   0.000   0.000  1.00  0.00           O\n"
           "HETATM    2  HW1 SOL A   1       0.757   0.586   0.000  1.00  0.00           H\n"
           "HETATM    3  HW2 SOL A   1      -0.757   0.586   0.000  1.00  0.00           H\n"
           "HETATM    4  MW  SOL A   1       0.000   0.125   0.000  1.00  0.00\nEND\n")


def cross_molecule_min_distance(coords, per_molecule, box):
    """The closest pair of atoms of two molecules, over the periodic images of `box`."""
    x = np.asarray(coords, float)
    mol = np.arange(len(x)) // per_molecule
    d = x[:, None, :] - x[None, :, :]
    d -= box * np.round(d / box)
    r = np.sqrt((d ** 2).sum(-1))
    r[mol[:, None] == mol[None, :]] = np.inf
    return r.min()


def test_a_water_box_packed_with_defaults_keeps_its_tolerance_across_the_faces(tmp_path, monkeypatch):
    # 420 TIP4P-Ew waters in a 24 A cube (0.91 g/cm^3): the box written is
    # periodic, and the default packs with its images.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tip4pew.pdb").write_text(TIP4PEW)
    doc = {"box": {"size": [24, 24, 24]}, "seed": 1, "structures": [{"path": "tip4pew.pdb", "count": 420}]}
    packed = s.pack_from_json(json.dumps(doc))
    assert list(packed["box"]) == [24.0, 24.0, 24.0]
    assert cross_molecule_min_distance(packed["coords"], 4, 24.0) >= 2.0
    # "pbc": false packs without images, as Packmol does: pairs closer than
    # the tolerance across the faces of the same box.
    loose = s.pack_from_json(json.dumps(dict(doc, pbc=False)))
    assert cross_molecule_min_distance(loose["coords"], 4, 24.0) < 2.0
    s.pack_write_output(packed, "gro", "water.gro")
    if shutil.which("gmx") is None:
        pytest.skip("gmx is not installed (make test installs it)")
    (tmp_path / "topol.top").write_text('#include "amber99sb-ildn.ff/forcefield.itp"\n'
                                        '#include "amber99sb-ildn.ff/tip4pew.itp"\n'
                                        "[ system ]\nwater\n[ molecules ]\nSOL 420\n")
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 200\nemtol = 1000\ncutoff-scheme = Verlet\n"
                                     "coulombtype = PME\nrcoulomb = 1.0\nrvdw = 1.0\n")
    gmx = shutil.which("gmx")
    done = subprocess.run([gmx, "-quiet", "grompp", "-f", "em.mdp", "-c", "water.gro", "-p", "topol.top",
                           "-o", "em.tpr", "-maxwarn", "0"], capture_output=True, text=True, timeout=200)
    assert done.returncode == 0, done.stderr[-3000:]
    done = subprocess.run([gmx, "-quiet", "mdrun", "-deffnm", "em", "-nt", "1"], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    log = (tmp_path / "em.log").read_text()
    assert "can not be settled" not in log + done.stderr, done.stderr[-3000:]
    energy = float(re.search(r"converged to Fmax < 1000 in \d+ steps\nPotential Energy\s+=\s+(\S+)", log).group(1))
    assert energy < 0.0, log[-2000:]
