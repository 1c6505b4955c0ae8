"""Molecules of files whose bonds are partial or absent (PDB, GRO, mmCIF):
the components of the listed and implied bonds, the distances taken at the
nearest image of the file's cell, so that a water or ligand cut by a face
stays one molecule; TER records part no bonded atoms, and a chain's pieces
apart are molecules apart. Against MDAnalysis (unwrap and guess_bonds) and
cpptraj on files MDAnalysis, RDKit, tleap, ParmEd, cpptraj, OpenMM and
gemmi write here."""

import pickle
import re
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s
from conftest import need_programs

mda = pytest.importorskip("MDAnalysis")
from MDAnalysis.lib.mdamath import triclinic_vectors  # noqa: E402


def quiet_universe(*args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*args, **kw)


def wrap(pos, box):
    f = pos @ np.linalg.inv(box)
    return (f - np.floor(f)) @ box


def rotation(rng):
    q = rng.normal(size=4)
    a, b, c, d = q / np.linalg.norm(q)
    return np.array([[a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)],
                     [2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)],
                     [2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d]])


def water_box(side, length, gamma, frames=3, seed=1):
    """TIP3P waters on a jittered lattice of the cell, all O first then the
    H pairs (one residue), every atom wrapped into the cell: frames of
    whole positions (each water moved and turned) and the true bonds."""
    rng = np.random.default_rng(seed)
    n = side ** 3
    dims = np.array([length, length, length, 90, 90, gamma], float)
    box = triclinic_vectors(dims).astype(float)
    ang = np.radians(104.52)
    arm = np.array([[0.9572, 0, 0], [0.9572 * np.cos(ang), 0.9572 * np.sin(ang), 0]])
    lattice = (np.indices((side,) * 3).reshape(3, -1).T + rng.uniform(0, 1, 3)
               + rng.uniform(-0.08, 0.08, (n, 3))) / side @ box
    out = []
    for f in range(frames):
        centre = lattice + f * rng.normal(0, 0.15, (n, 3))
        turns = [rotation(rng) for _ in range(n)]
        pos = np.zeros((3 * n, 3))
        pos[:n] = centre
        for k in range(n):
            pos[n + 2 * k:n + 2 * k + 2] = centre[k] + arm @ turns[k].T
        out.append(pos)
    bonds = [(k, n + 2 * k + j) for k in range(n) for j in (0, 1)]
    return np.array(out), bonds, dims, box


def write_water_pdb(path, pos, dims, listed):
    n = len(pos) // 3
    u = mda.Universe.empty(3 * n, n_residues=1, atom_resindex=np.zeros(3 * n, int), trajectory=True)
    u.add_TopologyAttr("name", ["OW"] * n + ["HW1", "HW2"] * n)
    u.add_TopologyAttr("element", ["O"] * n + ["H"] * (2 * n))
    u.add_TopologyAttr("resname", ["HOH"])
    u.add_TopologyAttr("resid", [1])
    u.add_TopologyAttr("chainID", ["A"] * (3 * n))
    u.atoms.positions = pos
    u.dimensions = dims
    if listed:
        u.add_TopologyAttr("bonds", listed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(path), bonds="all" if listed else None)
    return str(path)


def write_dcd(path, frames, box):
    w = s.PyTrajectoryWriter.open(str(path), "dcd", frames.shape[1])
    for f in frames:
        w.write_frame(f.astype(np.float32), box_matrix=box.astype(np.float32))
    w.flush()
    return str(path)


def leaves(x):
    """The numbers of a result (dicts, tuples, arrays) as flat arrays."""
    if isinstance(x, dict):
        return [a for k in sorted(x) for a in leaves(x[k])]
    if isinstance(x, (tuple, list)) and x and not np.isscalar(x[0]):
        return [a for v in x for a in leaves(v)]
    if x is None or isinstance(x, str):
        return []
    return [np.asarray(x, float).ravel()]


def mda_dipoles(top, traj, charges, bonds):
    """Σ q r per frame of the atoms made whole by MDAnalysis along `bonds`."""
    u = quiet_universe(top, traj)
    if hasattr(u.atoms, "bonds"):
        u.delete_bonds(u.bonds)
        u.add_bonds(bonds)
    else:
        u.add_TopologyAttr("bonds", bonds)
    u.add_TopologyAttr("charges", charges)
    out = []
    for _ in u.trajectory:
        u.atoms.unwrap(compound="fragments")
        out.append(charges @ u.atoms.positions.astype(np.float64))
    return np.array(out)


@pytest.mark.parametrize("side, length, gamma", [(10, 31.04, 90.0), (8, 25.0, 70.0)])
def test_waters_of_one_residue_cut_by_the_faces(tmp_path, side, length, gamma):
    """Partial CONECT (a tenth of the waters), none, or every water's: each
    water one molecule, and the dipoles, dielectric constant and MSD of the
    residue alike, the dipoles those of MDAnalysis on the true bonds."""
    frames, bonds, dims, box = water_box(side, length, gamma)
    n = side ** 3
    wrapped = np.array([wrap(f, box) for f in frames])
    truth = np.concatenate([np.arange(n), np.repeat(np.arange(n), 2)]) + 1
    charges = np.array([-0.834] * n + [0.417] * (2 * n))
    dcd = write_dcd(tmp_path / "w.dcd", wrapped, box)
    results = {}
    for name, listed in (("partial", [b for b in bonds if b[0] < n // 10]), ("none", []), ("all", bonds)):
        pdb = write_water_pdb(tmp_path / f"{name}.pdb", wrapped[0], dims, listed)
        system = s.PySystem.from_file(pdb)
        assert system.atom_table()["molecule_id"] == truth.tolist(), name
        cut = (wrapped[0][n:] - wrapped[0][np.repeat(np.arange(n), 2)])
        assert (np.linalg.norm(cut, axis=1) > 2).sum() > n // 20  # the faces cut many waters
        sel = system.select("all")
        traj = lambda: s.PyTrajectory.open_dcd(dcd, system)
        _, dip = s.PyDipoleMomentPlan(sel, charges=charges.tolist()).run(traj(), system)
        results[name] = (np.asarray(dip).reshape(len(frames), 3),
                         s.PyDielectricPlan(sel, charges.tolist()).run(traj(), system),
                         s.PyMsdPlan(sel).run(traj(), system))
    want = mda_dipoles(str(tmp_path / "none.pdb"), dcd, charges, bonds)
    np.testing.assert_allclose(results["partial"][0], want, rtol=1e-4, atol=1e-4 * np.abs(want).max())
    assert float(np.ravel(results["partial"][1]["dielectric_total"])[-1]) > 2  # the waters turn
    for name in ("none", "all"):
        got, ref = leaves(results[name]), leaves(results["partial"])
        assert len(got) == len(ref) > 3
        for a, b in zip(got, ref):
            np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-9, err_msg=name)


def atp(seed=7):
    """ATP with its hydrogens from RDKit: elements, names, positions,
    Gasteiger charges and bonds."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem
    mol = Chem.AddHs(Chem.MolFromSmiles(
        "Nc1ncnc2c1ncn2[C@@H]1O[C@H](COP(=O)(O)OP(=O)(O)OP(=O)(O)O)[C@@H](O)[C@H]1O"))
    assert AllChem.EmbedMolecule(mol, randomSeed=seed) == 0
    AllChem.ComputeGasteigerCharges(mol)
    elements = [a.GetSymbol() for a in mol.GetAtoms()]
    names = [f"{e}{i + 1}" for i, e in enumerate(elements)]
    xyz = mol.GetConformer().GetPositions()
    q = np.array([a.GetDoubleProp("_GasteigerCharge") for a in mol.GetAtoms()])
    bonds = [(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()]
    return elements, names, xyz, q - q.mean(), bonds


def write_hetero_pdb(path, elements, names, resnames, resids, pos, dims, conect, ter_after=()):
    """HETATM records as the archive writes a ligand, CONECT for `conect`."""
    lines = [f"CRYST1{dims[0]:9.3f}{dims[1]:9.3f}{dims[2]:9.3f}{dims[3]:7.2f}{dims[4]:7.2f}{dims[5]:7.2f} P 1"]
    for i, (e, nm, rn, ri, p) in enumerate(zip(elements, names, resnames, resids, pos)):
        lines.append(f"HETATM{i + 1:5d} {nm:<4s} {rn:>3s} A{ri:4d}    {p[0]:8.3f}{p[1]:8.3f}{p[2]:8.3f}"
                     f"  1.00  0.00          {e:>2s}")
        if i in ter_after:
            lines.append("TER")
    for i, j in conect:
        lines.append(f"CONECT{i + 1:5d}{j + 1:5d}")
    path.write_text("\n".join(lines) + "\nEND\n")
    return str(path)


def test_ligand_cut_by_a_face_with_heavy_atom_conect(tmp_path):
    """ATP across the x face of a 30 Å cell, CONECT for its heavy atoms
    only (the archive's way): one molecule, and its dipole MDAnalysis's
    with the molecule made whole on its true bonds."""
    elements, names, xyz, q, bonds = atp()
    dims = np.array([30.0, 30.0, 30.0, 90, 90, 90])
    box = np.diag(dims[:3])
    # The face between the H most along x and its heavy atom.
    heavy = [(i, j) for i, j in bonds if elements[i] != "H" and elements[j] != "H"]
    i, j = max((b for b in bonds if b not in heavy), key=lambda b: abs(xyz[b[0], 0] - xyz[b[1], 0]))
    pos = xyz - [(xyz[i, 0] + xyz[j, 0]) / 2, *xyz[:, 1:].mean(0)] + [0.0, 15.0, 15.0]
    cut = wrap(pos, box)
    assert np.linalg.norm(cut[i] - cut[j]) > 20
    n = len(elements)
    pdb = write_hetero_pdb(tmp_path / "atp.pdb", elements, names, ["ATP"] * n, [1] * n, cut, dims, heavy)
    system = s.PySystem.from_file(pdb)
    assert set(system.atom_table()["molecule_id"]) == {1}
    dcd = write_dcd(tmp_path / "atp.dcd", cut[None], box)
    _, dip = s.PyDipoleMomentPlan(system.select("all"), charges=q.tolist()).run(
        s.PyTrajectory.open_dcd(dcd, system), system)
    want = mda_dipoles(pdb, dcd, q, bonds)
    np.testing.assert_allclose(np.asarray(dip).reshape(1, 3), want, rtol=1e-4, atol=1e-6)
    # The same atoms from a GRO, which lists no bond: the plan by molecule
    # makes it whole on the implied bonds alike.
    gro = tmp_path / "atp.gro"
    s.pack_write_output({**system.atom_table(), "coords": system.positions0()}, "gro", str(gro),
                        0.1, False, 0.0, False, False)
    from_gro = s.PySystem.from_file(str(gro))
    assert from_gro.atom_table()["bonds"] == [] and set(from_gro.atom_table()["bonds_partial"]) == {True}
    _, dip = s.PyDipoleMomentPlan(from_gro.select("all"), charges=q.tolist()).run(
        s.PyTrajectory.open_dcd(dcd, from_gro), from_gro)
    np.testing.assert_allclose(np.asarray(dip).reshape(1, 3), want, rtol=1e-3, atol=1e-3)
    # LCPO types by the bonds: those of the reference positions in the
    # file's cell, or, from_arrays of the table (no positions), of the
    # run's first frame in its box, are the true ones.
    table = system.atom_table()

    def lcpo(sysm):
        plan = s.PySurfPlan(sysm.select("all"), solute_selection=sysm.select("all"))
        return float(np.asarray(plan.run(s.PyTrajectory.open_dcd(dcd, sysm), sysm)[0]).ravel()[0])

    true = lcpo(s.PySystem.from_arrays({**table, "bonds": bonds, "bonds_partial": []}))
    assert lcpo(system) == pytest.approx(true, abs=1e-3)
    assert lcpo(pickle.loads(pickle.dumps(system))) == pytest.approx(true, abs=1e-3)  # its cell kept
    assert lcpo(s.PySystem.from_arrays(table)) == pytest.approx(true, abs=1e-3)
    # The table carries the cell: with the positions, and without the ids,
    # from_arrays gives the file's molecule and typing, not the cut pieces.
    bare = {k: v for k, v in table.items() if k not in ("molecule_id", "mol_id")}
    again = s.PySystem.from_arrays(bare, system.positions0())
    assert set(again.atom_table()["molecule_id"]) == {1}
    assert lcpo(again) == pytest.approx(true, abs=1e-3)
    assert len(set(s.PySystem.from_arrays({**bare, "cell": None}, system.positions0()).atom_table()["molecule_id"])) > 1


def canonical(ids):
    """Molecule labels renumbered by first appearance: the partition alone."""
    seen = {}
    return [seen.setdefault(i, len(seen)) for i in ids]


def guessed_fragments(path):
    u = quiet_universe(str(path), guess_bonds=True, vdwradii={"NA": 2.27, "CL": 1.75})
    return canonical(u.atoms.fragindices)


@pytest.fixture(scope="module")
def two_chains(tmp_path_factory):
    """Two peptides (a TER between them in ParmEd's PDB, none after), TIP3P
    waters and Na+/Cl- ions: tleap's prmtop and ParmEd's PDB."""
    need_programs("tleap")
    parmed = pytest.importorskip("parmed")
    d = tmp_path_factory.mktemp("chains")
    (d / "leap.in").write_text("\n".join([
        "source leaprc.protein.ff14SB", "source leaprc.water.tip3p",
        "a = sequence { NALA GLY SER LYS CALA }", "b = sequence { NGLY ASP TRP CGLY }",
        "translate b { 0 10 0 }", "m = combine { a b }", "solvateBox m TIP3PBOX 5.0",
        "addIons2 m Na+ 2 Cl- 2", "saveamberparm m x.prmtop x.inpcrd", "quit"]) + "\n")
    subprocess.run(["tleap", "-f", "leap.in"], cwd=d, check=True, capture_output=True, timeout=300)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        parmed.load_file(str(d / "x.prmtop"), str(d / "x.inpcrd")).save(str(d / "x.pdb"), overwrite=True)
    return d


def test_molecules_are_what_the_bonds_join_whatever_the_ter_records(two_chains, tmp_path):
    """ParmEd's PDB (TER only between the chains), the same without TER,
    and the archive's layout (a ligand, ions and waters after the last TER,
    CONECT for the ligand's heavy atoms): molecule ids are the prmtop's
    bond components and MDAnalysis's guessed fragments, kept by
    from_arrays of the table; water-water counts by molecule equal those
    by residue."""
    d = two_chains
    prmtop = canonical(s.PySystem.from_file(str(d / "x.prmtop")).atom_table()["molecule_id"])
    lines = (d / "x.pdb").read_text().splitlines()
    peptide = sum(ln.startswith("ATOM") for ln in lines)
    assert len(set(prmtop)) == 2 + 4 + (len(prmtop) - peptide - 4) // 3  # chains, ions, waters
    assert sum(ln.startswith("TER") for ln in lines) == 2
    (tmp_path / "bare.pdb").write_text("\n".join(ln for ln in lines if not ln.startswith("TER")) + "\n")

    # The archive's layout: ATP where the waters stood farthest from the
    # peptides, the waters and ions it would touch left out.
    atoms = [ln for ln in lines if ln.startswith(("ATOM", "HETATM"))]
    xyz = np.array([[float(ln[30:38]), float(ln[38:46]), float(ln[46:54])] for ln in atoms])
    protein = [k for k, ln in enumerate(atoms) if ln.startswith("ATOM")]
    gap = np.linalg.norm(xyz[:, None] - xyz[None, protein], axis=2).min(1)
    elements, names, lig, _, bonds = atp()
    lig = lig - lig.mean(0) + xyz[int(np.argmax(gap))]
    resid = [int(ln[22:26]) for ln in atoms]
    clash = {resid[k] for k in range(len(atoms)) if np.linalg.norm(lig - xyz[k], axis=1).min() < 3.5}
    assert not clash & {resid[k] for k in protein}
    out, serial = [], 0

    def record(ln):
        nonlocal serial
        serial += 1
        out.append(f"{ln[:6]}{serial:5d}{ln[11:17]}{ln[17:20].replace('WAT', 'HOH')}{ln[20:]}")

    kept_solvent = [ln for ln in atoms[len(protein):] if int(ln[22:26]) not in clash]
    for ln in lines:
        if ln.startswith("ATOM"):
            record(ln)
        elif ln.startswith("TER"):
            out.append("TER")
    first = serial
    for k, (e, nm, p) in enumerate(zip(elements, names, lig)):
        record(f"HETATM{0:5d} {nm:<4s} ATP C 900    {p[0]:8.3f}{p[1]:8.3f}{p[2]:8.3f}  1.00  0.00"
               f"          {e:>2s}")
    for ln in kept_solvent:
        record(ln)
    out += [f"CONECT{first + i + 1:5d}{first + j + 1:5d}" for i, j in bonds
            if elements[i] != "H" and elements[j] != "H"]
    (tmp_path / "archive.pdb").write_text("\n".join([lines[0], *out, "END"]) + "\n")

    solvent_kept = [k for k in range(len(protein), len(atoms)) if resid[k] not in clash]
    archive_truth = canonical(prmtop[:len(protein)] + [-1] * len(elements) + [prmtop[k] for k in solvent_kept])
    for path, want in ((d / "x.pdb", prmtop), (tmp_path / "bare.pdb", prmtop),
                       (tmp_path / "archive.pdb", archive_truth)):
        system = s.PySystem.from_file(str(path))
        got = system.atom_table()["molecule_id"]
        assert canonical(got) == want, path.name
        assert canonical(got) == guessed_fragments(path), path.name
        assert s.PySystem.from_arrays(system.atom_table()).atom_table()["molecule_id"] == got

    system = s.PySystem.from_file(str(tmp_path / "archive.pdb"))
    water = system.select("resname HOH")
    assert len(water.indices) > 300

    def rdf(**by):
        return s.PyRdfPlan(water, water, 60, 12.0, pbc="none", raw_rdf=True, **by).run(
            s.PyTrajectory.open_pdb(str(tmp_path / "archive.pdb"), system), system)

    by_mol, by_res = rdf(bymol1=True, bymol2=True), rdf(byres1=True, byres2=True)
    assert np.asarray(by_res[2]).sum() > 1000
    for a, b in zip(leaves(by_mol), leaves(by_res)):
        np.testing.assert_array_equal(a, b)


def test_prmtop_molecules_follow_its_bonds(two_chains, tmp_path):
    """ATOMS_PER_MOLECULE that parts the two peptides otherwise than their
    bonds: the bond components, with a warning naming the section."""
    text = (two_chains / "x.prmtop").read_text()
    head, rest = text.split("%FLAG ATOMS_PER_MOLECULE", 1)
    _, fmt, first, tail = rest.split("\n", 3)
    counts = first.split()
    assert counts[:2] == ["63", "53"]
    edited = "".join(f"{c:>8s}" for c in ["60", "56", *counts[2:]])
    path = tmp_path / "moved.prmtop"
    path.write_text("\n".join([head + "%FLAG ATOMS_PER_MOLECULE", fmt, edited, tail]))
    plain = s.PySystem.from_file(str(two_chains / "x.prmtop")).atom_table()["molecule_id"]
    with pytest.warns(UserWarning, match="ATOMS_PER_MOLECULE parts the atoms into 490 molecules otherwise than the bonds, which join 490"):
        moved = s.PySystem.from_file(str(path))
    assert moved.atom_table()["molecule_id"] == plain
    assert plain[:116] == [1] * 63 + [2] * 53


def test_lammps_data_numbers_the_molecules_the_bonds_join(two_chains, tmp_path):
    """Written from a PDB-read system, the data file's molecule-ID column is
    the system's molecules (two chains, each ion and water its own), and
    LAMMPS reads it."""
    need_programs("lmp")
    system = s.PySystem.from_file(str(two_chains / "x.pdb"))
    table = system.atom_table()
    cell = [float(v) for v in (two_chains / "x.pdb").read_text().split("\n", 1)[0].split()[1:4]]
    out = tmp_path / "x.data"
    s.pack_write_output({**table, "coords": np.asarray(system.positions0())[:, :3], "box": cell},
                        "lammps", str(out), 1.0, False, 0.0, False, False)
    lines = out.read_text().split("Atoms", 1)[1].split("\n\n", 2)[1].splitlines()
    written = {int(ln.split()[0]): int(ln.split()[1]) for ln in lines}
    assert canonical([written[k + 1] for k in range(system.n_atoms())]) == canonical(table["molecule_id"])
    assert len(set(written.values())) == len(set(table["molecule_id"])) > 400
    (tmp_path / "in.lmp").write_text("units real\natom_style full\nread_data x.data\n"
                                     "pair_style zero 5.0\npair_coeff * *\nrun 0\n")
    done = subprocess.run(["lmp", "-in", "in.lmp", "-log", "none", "-screen", "none"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def run_cpptraj(d, text, tag):
    (d / f"{tag}.in").write_text(text)
    return subprocess.run(["cpptraj", "-i", f"{tag}.in"], cwd=d, check=True, capture_output=True, text=True,
                          timeout=300).stdout


def lcpo_at_file(system):
    traj = s.PyTrajectory.from_numpy(np.asarray(system.positions0())[None, :, :3].astype(np.float32), None)
    return float(s.PySurfPlan(system.select("all")).run(traj, system)[0])


# Residues of tleap's extended trpzip2 that cpptraj keeps: a mask's output,
# a chain with a missing loop (also as the archive names the chain) and
# residues far apart, each 9-30 Å across its gaps.
GAPPED = {"mask": ":1-4,9,11", "loop": ":1-5,8-12", "loop_chain": ":1-5,8-12", "spread": ":2,5,7,12"}


@pytest.fixture(scope="module")
def gapped(tmp_path_factory):
    """cpptraj's PDBs of residues of a peptide, with `noter` and with the
    TER records it writes at each gap, the stripped prmtops, and the prmtop
    stripped to its CA atoms (no bonds, no box)."""
    need_programs("tleap", "cpptraj")
    d = tmp_path_factory.mktemp("gapped")
    (d / "leap.in").write_text("source leaprc.protein.ff14SB\n"
                               "p = sequence { NSER TRP THR TRP GLU ASN GLY LYS TRP THR TRP CLYS }\n"
                               "saveamberparm p tz2.prmtop tz2.inpcrd\nquit\n")
    subprocess.run(["tleap", "-f", "leap.in"], cwd=d, check=True, capture_output=True, timeout=300)
    for tag, mask in GAPPED.items():
        run_cpptraj(d, f"parm tz2.prmtop\nparmstrip !{mask}\nparmwrite out {tag}.prmtop\n", tag)
        run_cpptraj(d, f"parm tz2.prmtop\ntrajin tz2.inpcrd\nstrip !{mask}\ntrajout {tag}.pdb pdb noter\n"
                       f"trajout {tag}_ter.pdb pdb\nrun\n", tag)
    for name in ("loop_chain.pdb", "loop_chain_ter.pdb"):
        path = d / name
        path.write_text("".join(ln[:21] + "H" + ln[22:] if ln.startswith(("ATOM", "TER ")) and len(ln) > 22 else ln
                                for ln in path.read_text().splitlines(True)))
    run_cpptraj(d, "parm tz2.prmtop\nparmstrip !@CA\nparmwrite out strip.tz2.parm7\n", "ca")
    return d


@pytest.mark.parametrize("tag", GAPPED)
def test_a_chain_s_pieces_apart_are_molecules_apart(gapped, tag):
    """No TER between residues 9-30 Å apart: molecule ids are the bond
    components cpptraj and MDAnalysis find, and LCPO types the pieces'
    ends as ends: that of the file with cpptraj's TER at each gap, and
    cpptraj's `surf` of the stripped prmtop. Without positions the names
    link the chain."""
    d = gapped
    noter, ter = d / f"{tag}.pdb", d / f"{tag}_ter.pdb"
    assert "TER" not in noter.read_text() and "TER" in ter.read_text()
    pieces = int(re.search(r"(\d+) molecules", run_cpptraj(d, f"parm {noter.name}\nparminfo\n", tag)).group(1))
    assert pieces == ter.read_text().count("TER") > 1
    run_cpptraj(d, f"parm {tag}.prmtop\ntrajin {noter.name}\nsurf S * out {tag}.dat\nrun\n", tag)
    peer = float(np.loadtxt(d / f"{tag}.dat")[1])
    areas = []
    for path in (noter, ter):
        system = s.PySystem.from_file(str(path))
        ids = system.atom_table()["molecule_id"]
        assert len(set(ids)) == pieces, path.name
        assert canonical(ids) == guessed_fragments(path), path.name
        areas.append(lcpo_at_file(system))
    assert areas[0] == pytest.approx(areas[1], abs=1e-3)
    assert areas[0] == pytest.approx(peer, abs=0.02)
    # The same atoms as MDAnalysis writes them in GRO and gemmi in mmCIF.
    gemmi = pytest.importorskip("gemmi")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # no cell: MDAnalysis writes a zero box
        quiet_universe(str(noter)).atoms.write(str(d / f"{tag}.gro"))
    st = gemmi.read_structure(str(noter))
    st.setup_entities()
    st.make_mmcif_document().write_file(str(d / f"{tag}.cif"))
    system = s.PySystem.from_file(str(noter))
    for other in (d / f"{tag}.gro", d / f"{tag}.cif"):
        assert s.PySystem.from_file(str(other)).atom_table()["molecule_id"] == \
            system.atom_table()["molecule_id"], other.name
    table = {k: v for k, v in system.atom_table().items() if k not in ("molecule_id", "mol_id")}
    assert set(s.PySystem.from_arrays(table).atom_table()["molecule_id"]) == {1}
    placed = s.PySystem.from_arrays(table, system.positions0())
    assert placed.atom_table()["molecule_id"] == system.atom_table()["molecule_id"]


def test_a_prmtop_without_bonds_has_a_molecule_per_residue(gapped):
    """cpptraj's prmtop of the CA atoms alone (no bonds, no box): one
    molecule per residue, as cpptraj counts them."""
    out = run_cpptraj(gapped, "parm strip.tz2.parm7\nparminfo\n", "ca_info")
    assert int(re.search(r"(\d+) molecules", out).group(1)) == 12
    assert s.PySystem.from_file(str(gapped / "strip.tz2.parm7")).atom_table()["molecule_id"] == list(range(1, 13))


def rename_atoms(src, dst, names, resname=None, elements=True):
    out = []
    for ln in src.read_text().splitlines(True):
        if ln.startswith(("ATOM", "HETATM")):
            name = names.get(ln[12:16].strip(), ln[12:16].strip())
            ln = ln[:12] + (name if len(name) == 4 else " " + name).ljust(4) + ln[16:]
            if resname:
                ln = ln[:17] + f"{resname:<4s}" + ln[21:]
            if not elements:
                ln = ln[:76].rstrip() + "\n"
        out.append(ln)
    dst.write_text("".join(out))
    return dst


@pytest.fixture(scope="module")
def water_models(tmp_path_factory):
    """Boxes of four- and five-site waters and of SWM4-NDP as OpenMM's
    Modeller and PDBFile write them (sites with element EP)."""
    app = pytest.importorskip("openmm.app")
    import openmm
    from openmm import unit
    d = tmp_path_factory.mktemp("waters")
    fields = {"swm4ndp": (["charmm_polar_2023.xml"], "swm4ndp"), "tip4pew": (["amber14/tip4pew.xml"], "tip4pew"),
              "tip5p": (["tip5p.xml"], "tip5p"), "opc": (["amber14/opc.xml"], "tip4pew")}
    for name, (xml, model) in fields.items():
        modeller = app.Modeller(app.Topology(), [])
        modeller.addSolvent(app.ForceField(*xml), model=model, boxSize=openmm.Vec3(1.6, 1.6, 1.6) * unit.nanometer)
        with open(d / f"{name}.pdb", "w") as f:
            app.PDBFile.writeFile(modeller.topology, modeller.positions, f)
    return d


# The sites as engines and force fields name them: OpenMM's M, M1/M2 and
# OM; GROMACS's MW and LP1/LP2; AMBER's EPW and EP1/EP2; CHARMM's TIP4P
# (OH2, OM in residue TIP4).
SITE_NAMES = {"openmm": ({}, None), "gromacs": ({"M": "MW", "M1": "LP1", "M2": "LP2"}, "SOL"),
              "amber": ({"M": "EPW", "M1": "EP1", "M2": "EP2"}, "WAT"),
              "charmm": ({"O": "OH2", "M": "OM", "M1": "LP1", "M2": "LP2"}, "TIP4")}


@pytest.mark.parametrize("model", ["swm4ndp", "tip4pew", "tip5p", "opc"])
def test_each_water_with_its_sites_is_one_molecule(water_models, model, tmp_path):
    """With and without element columns, and as gemmi writes the file in
    mmCIF (the sites' EP as X), however its sites are named (OM, nearer
    each H than its O is, read as oxygen by its name): one molecule per
    water."""
    gemmi = pytest.importorskip("gemmi")
    src = water_models / f"{model}.pdb"
    for tag, (names, resname) in SITE_NAMES.items():
        for elements in (True, False):
            path = rename_atoms(src, tmp_path / f"{tag}{int(elements)}.pdb", names, resname, elements)
            paths = [path]
            if elements:
                st = gemmi.read_structure(str(path))
                st.setup_entities()
                st.make_mmcif_document().write_file(str(path.with_suffix(".cif")))
                paths.append(path.with_suffix(".cif"))
            for p in paths:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # masses guessed from names, told elsewhere
                    table = s.PySystem.from_file(str(p)).atom_table()
                assert [m + 1 for m in canonical(table["resid"])] == table["molecule_id"], p.name


def tile_through_peers(u, copies, chains, tmp_path):
    """`copies` of a universe side by side along x, chain ids `chains`
    (one per copy, or one for all), written as PDB by MDAnalysis and that
    PDB as mmCIF by gemmi."""
    gemmi = pytest.importorskip("gemmi")
    side = u.dimensions[0]
    big = mda.Merge(*([u.atoms] * copies))
    big.atoms.positions = np.concatenate([u.atoms.positions + [side * k, 0, 0] for k in range(copies)])
    big.dimensions = [side * copies, *u.dimensions[1:3], 90, 90, 90]
    n = len(u.atoms)
    big.add_TopologyAttr("chainID", [chains[min(k // n, len(chains) - 1)] for k in range(len(big.atoms))])
    pdb, cif = tmp_path / "tiled.pdb", tmp_path / "tiled.cif"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        big.atoms.write(str(pdb))
    st = gemmi.read_structure(str(pdb))
    st.setup_entities()
    st.make_mmcif_document().write_file(str(cif))
    return pdb, cif


def partition_by_atom(path):
    """Molecules as sets of (name, position) keys: files that order the same
    atoms otherwise compare equal."""
    system = s.PySystem.from_file(str(path))
    table = system.atom_table()
    xyz = np.round(np.asarray(system.positions0())[:, :3], 2).tolist()
    groups = {}
    for name, p, m in zip(table["name"], xyz, table["molecule_id"]):
        groups.setdefault(m, set()).add((name, tuple(p)))
    return {frozenset(g) for g in groups.values()}


@pytest.mark.parametrize("chains", ["X", "ABC"])
def test_mmcif_of_copies_gives_the_molecules_of_the_gro_and_pdb(fixtures, tmp_path, chains):
    """adk_oplsaa.gro tiled three times, through MDAnalysis's PDB writer and
    gemmi's mmCIF writer: with one chain id for all (gemmi merges each
    residue's copies into one residue) or one per copy, the mmCIF's
    molecules are the GRO's and the PDB's, whole proteins and waters."""
    gro = fixtures / "peer" / "adk_oplsaa.gro"
    u = quiet_universe(str(gro))
    pdb, cif = tile_through_peers(u, 3, chains, tmp_path)
    one = s.PySystem.from_file(str(gro)).atom_table()["molecule_id"]
    want = partition_by_atom(pdb)
    assert len(want) == 3 * len(set(one))
    assert max(len(g) for g in want) == one.count(1) == 3341
    assert partition_by_atom(cif) == want
