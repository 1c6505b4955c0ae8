"""Surface-area classes: adenylate kinase against gmx sasa (run live) and
MDTraj's shrake_rupley (stored by reference/make_surf_reference.py), LCPO
with and without the probe offset, the detailed result tuple and the
constructor's checks."""
import contextlib
import pathlib
import pickle
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s
from conftest import need_programs

REF = np.load(pathlib.Path(__file__).parent / "reference" / "surf_peers.npz")


def atoms_system(names, resids=None, chains=None):
    n = len(names)
    cols = {"name": names, "resname": ["RES"] * n, "resid": list(resids or [1] * n)}
    if chains:
        cols["chain"] = chains
    return s.PySystem.from_arrays(cols)


def traj_of(*frames):
    return s.PyTrajectory.from_numpy(np.array(frames, np.float32), None)


def adk(fixtures):
    path = fixtures / "peer" / "adk_open.pdb"
    sysm = s.PySystem.from_file(str(path))
    return path, sysm, s.PyTrajectory.open_pdb(str(path), sysm)


@pytest.fixture
def pair():
    sysm = atoms_system(["C1", "O1"], resids=[1, 2])
    return sysm, lambda: traj_of([[0, 0, 0], [2.5, 0, 0]], [[0, 0, 0], [20, 0, 0]])


def test_adk_sasa_matches_mdtraj_and_gmx(fixtures, tmp_path):
    path, sysm, traj = adk(fixtures)
    total, atoms, _, _, _, frames, n_atoms = s.PyMolSurfPlan(
        sysm.select("protein"), n_sphere_points=960, atom_area=True).run(traj, sysm)
    peer = REF["mdtraj_atom_area"]
    assert (frames, n_atoms) == (1, peer.size) and atoms.shape == (1, peer.size)
    assert abs(total[0] / peer.sum() - 1) < 2e-3
    assert np.sqrt(np.mean((atoms[0] - peer) ** 2)) <= 0.3
    np.testing.assert_allclose(atoms.sum(), total[0], rtol=1e-5)
    if shutil.which("gmx") is None:
        pytest.skip("gmx not installed")
    subprocess.run(["gmx", "-quiet", "sasa", "-s", str(path), "-probe", "0.14", "-ndots", "960", "-surface",
                    "Protein", "-o", "area.xvg"], cwd=tmp_path, check=True, capture_output=True)
    rows = [ln.split() for ln in (tmp_path / "area.xvg").read_text().splitlines() if ln[:1] not in "#@"]
    gmx_total = float(rows[0][1]) * 100.0  # nm² -> Å²
    assert abs(total[0] / gmx_total - 1) < 2e-3


def test_lcpo_offset_follows_the_conformation(fixtures):
    _, sysm, traj = adk(fixtures)
    xyz = traj.read_frames([0])["coords"][0].astype(np.float64)
    rng = np.random.default_rng(3)
    frames = [xyz, xyz + rng.normal(0, 0.05, xyz.shape), 1.01 * xyz]
    prot = sysm.select("protein")
    # With no offset no radius passes the cut-off: one number for every frame.
    plain = s.PySurfPlan(prot, offset=0.0).run(traj_of(*frames), sysm)
    assert plain.dtype == np.float32 and plain.shape == (3,) and len(set(plain.tolist())) == 1
    lcpo = s.PySurfPlan(prot).run(traj_of(*frames), sysm)
    np.testing.assert_array_equal(lcpo, s.PySurfPlan(prot, offset=1.4).run(traj_of(*frames), sysm))
    sasa = s.PyMolSurfPlan(prot, n_sphere_points=960).run(traj_of(*frames), sysm)
    assert len(set(lcpo.tolist())) == 3
    assert np.all(np.abs(lcpo / sasa - 1) < 0.1)


def test_lcpo_neighbours_leave_the_water_out(tmp_path):
    """LCPO of a solvated peptide's selection is that of the peptide alone:
    without a solute selection its water buries none of it."""
    path = s.example_file("solvated.pdb")
    sysm = s.PySystem.from_file(path)
    pep = sysm.select("protein")
    traj = lambda: s.open_trajectory_auto(path, sysm)
    in_water = s.PySurfPlan(pep).run(traj(), sysm)[0]
    lines = [line for line in open(path) if line.startswith(("ATOM", "HETATM"))]
    alone_pdb = tmp_path / "alone.pdb"
    alone_pdb.write_text("".join(lines[i] for i in pep.indices) + "END\n")
    alone_sys = s.PySystem.from_file(str(alone_pdb))
    alone = s.PySurfPlan(alone_sys.select("all")).run(s.open_trajectory_auto(str(alone_pdb), alone_sys),
                                                                 alone_sys)[0]
    assert in_water == alone
    assert s.PySurfPlan(pep, solute_selection=pep).run(traj(), sysm)[0] == in_water
    # Named as the solute, the water buries most of it.
    assert s.PySurfPlan(pep, solute_selection=sysm.select("all")).run(traj(), sysm)[0] < 0.5 * in_water
    # Typed as AMBER types its amino acids (charged ends, lysine's amine,
    # the carboxylates), LCPO lies 5.4 % below the sampled spheres here.
    sasa = s.PySurfPlan(pep, algorithm="sasa").run(traj(), sysm)[0]
    assert abs(in_water / sasa - 1) < 0.07


# tleap's ff14SB peptides: every amino acid capped (ACE-X-NME), and a
# charged peptide in TIP3P with two ions; cpptraj's surf of each mask, with
# its default solute and with a solutemask, one column per row of SURF_MASKS.
AMINO_ACIDS = ("ALA ARG ASN ASP CYS GLN GLU GLY HIE ILE LEU LYS MET PHE PRO SER THR TRP TYR VAL").split()
SURF_MASKS = {
    "capped": [("*", None), (":2", None), (":2", ":2")],
    "solvated": [(":1-12", None), (":1-5", None), (":1-5", ":1-5"), (":1-12", "*"), (":1-12", ":1-12,Na+"),
                 (":WAT", None)],
    "metals": [("*", "*"), (":1-3", "*"), (":4-9", "*")],
}
METALS = ("ZN", "K+", "CA", "MG", "FE2", "CU")


def selection_of(sysm, mask):
    """The cpptraj masks above in this module's selection language."""
    if mask == "*":
        return sysm.select("all")
    names = {"WAT": "resname WAT", "Na+": "resname Na+"}
    parts = [p.lstrip(":") for p in mask.split(",")]
    return sysm.select(" or ".join(names.get(p) or f"resid {p}" for p in parts))


@pytest.fixture(scope="module")
def amber_peptides(tmp_path_factory):
    """name -> (prmtop, inpcrd, cpptraj's areas in SURF_MASKS order)."""
    need_programs("tleap", "cpptraj")
    d = tmp_path_factory.mktemp("amber")
    leap = ["source leaprc.protein.ff14SB", "source leaprc.water.tip3p"]
    for aa in AMINO_ACIDS:
        leap += [f"m{aa} = sequence {{ ACE {aa} NME }}", f"saveamberparm m{aa} {aa}.prmtop {aa}.inpcrd"]
    leap += ["s = sequence { ACE LYS GLU ASP CYS ALA SER LYS GLU PHE TRP NME }", "solvatebox s TIP3PBOX 6.0",
             "addions s Na+ 1", "addions s Cl- 1", "saveamberparm s solvated.prmtop solvated.inpcrd"]
    # Ions typed by element: calcium is no carbon, zinc and iron as cpptraj types them.
    for k, ion in enumerate(METALS):
        (d / f"ion{k}.pdb").write_text(f"HETATM    1 {ion:<4} {ion:<3} A   1    {3.0 + 3.2 * k:8.3f}   3.000   0.000\nEND\n")
        leap.append(f"i{k} = loadpdbusingseq ion{k}.pdb {{ {ion} }}")
    leap += ["p = sequence { ACE ALA NME }", "m = combine { p " + " ".join(f"i{k}" for k in range(len(METALS))) + " }",
             "saveamberparm m metals.prmtop metals.inpcrd", "quit"]
    (d / "leap.in").write_text("\n".join(leap) + "\n")
    subprocess.run(["tleap", "-f", "leap.in"], cwd=d, check=True, capture_output=True, timeout=300)
    out = {}
    for name in AMINO_ACIDS + ["solvated", "metals"]:
        rows = SURF_MASKS.get(name, SURF_MASKS["capped"])
        lines = [f"parm {name}.prmtop", f"trajin {name}.inpcrd"]
        lines += [f"surf S{k} {m}" + (f" solutemask {u}" if u else "") + f" out {name}.dat" for k, (m, u) in enumerate(rows)]
        (d / f"{name}.in").write_text("\n".join(lines + ["run"]) + "\n")
        subprocess.run(["cpptraj", "-i", f"{name}.in"], cwd=d, check=True, capture_output=True, timeout=300)
        out[name] = (d / f"{name}.prmtop", d / f"{name}.inpcrd", np.loadtxt(d / f"{name}.dat")[1:])
    return out


def amber_lcpo(sysm, inpcrd, mask, solute=None):
    traj = s.open_trajectory_auto(str(inpcrd), sysm)
    return float(s.PySurfPlan(selection_of(sysm, mask),
                              solute_selection=solute and selection_of(sysm, solute)).run(traj, sysm)[0])


def test_lcpo_equals_cpptraj_surf(amber_peptides):
    """The defaults give cpptraj's answer: AMBER types (LYS's NZ is N3, CYS's
    SG SH, the carboxylates O2), the probe in the radii, and as neighbours
    the non-solvent molecules of more than one atom, ions and water left out
    (a selection of water gives 0) unless the solutemask names them."""
    for name, (prmtop, inpcrd, peer) in amber_peptides.items():
        sysm = s.PySystem.from_file(str(prmtop))
        rows = SURF_MASKS.get(name, SURF_MASKS["capped"])
        ours = []
        for (m, u), want in zip(rows, peer):
            # A selection of water alone has no area LCPO counts, which is told.
            with pytest.warns(UserWarning, match="^lcpo: the area is 0") if want == 0 else contextlib.nullcontext():
                ours.append(amber_lcpo(sysm, inpcrd, m, u))
        np.testing.assert_allclose(ours, peer, atol=1e-3, rtol=0, err_msg=name)
    _, _, solvated = amber_peptides["solvated"]
    assert solvated[3] < 0.6 * solvated[0] and solvated[1] < solvated[2] and solvated[5] == 0


def test_lcpo_without_amber_types_reads_residue_and_atom_names(amber_peptides):
    """The same atoms, bonds and types given by from_arrays are not an AMBER
    topology's: in amino acids the N3, O, O2 and SH rows are told from the
    residue and atom names, so every capped amino acid gives the prmtop's
    area; a residue of another name is typed by its bonds (the LYS renamed
    keeps NZ, with four neighbours, on the N3 row), and a pickled topology
    keeps its types."""
    for aa in AMINO_ACIDS:
        prmtop, inpcrd, peer = amber_peptides[aa]
        table = s.PySystem.from_file(str(prmtop)).atom_table()
        cols = {k: table[k] for k in ("name", "resname", "resid", "element", "type", "bonds")}
        assert amber_lcpo(s.PySystem.from_arrays(cols), inpcrd, "*") == pytest.approx(peer[0], abs=1e-3), aa
        del cols["type"]
        assert amber_lcpo(s.PySystem.from_arrays(cols), inpcrd, "*") == pytest.approx(peer[0], abs=1e-3), aa
    prmtop, inpcrd, peer = amber_peptides["LYS"]
    sysm = s.PySystem.from_file(str(prmtop))
    cols = {k: sysm.atom_table()[k] for k in ("name", "resname", "resid", "element", "bonds")}
    cols["resname"] = ["XYZ" if r == "LYS" else r for r in cols["resname"]]
    assert amber_lcpo(s.PySystem.from_arrays(cols), inpcrd, "*") == pytest.approx(peer[0], abs=1e-3)
    assert peer[0] == pytest.approx(325.0246, abs=1e-3)
    assert amber_lcpo(pickle.loads(pickle.dumps(sysm)), inpcrd, "*") == pytest.approx(peer[0], abs=1e-3)


def test_a_plan_takes_its_typing_again_on_the_same_system_only(fixtures):
    """The LCPO typing a plan built for a system is taken again on that
    system alone: runs that go back and forth between two systems alike in
    names but typed apart (AMBER types that call the amide N an amine, atom
    names) each give that system's area."""
    amber = fixtures / "peer" / "Amber"
    table = s.PySystem.from_file(str(amber / "parmed_ala2_solv.parm7")).atom_table()
    renamed = {**table, "resname": ["ALX" if r == "ALA" else r for r in table["resname"]],
               "type": ["N3" if t == "N" else t for t in table["type"]]}
    marked = s.PySystem.from_arrays(renamed)
    unmarked = s.PySystem.from_arrays({**renamed, "amber_types": [], "solvent": []})
    plan = s.PySurfPlan(marked.select("resname ALX"))

    def area(system):
        return float(plan.run(s.open_trajectory_auto(str(amber / "parmed_ala2_solv.rst7"), system), system)[0])

    assert [area(x) for x in (marked, marked, unmarked, unmarked, marked)] == \
        pytest.approx([243.377] * 2 + [240.788] * 2 + [243.377], abs=1e-3)


# Cobrotoxin's heavy atoms (the engine's PDB) through tleap's ff14SB: its
# four disulfides as CYX and one residue each as HID, HIP, LYN, ASH and GLH;
# beside it two of its stretches as chains of their own (an N-terminal PRO,
# a free CYS, an HIE), so that every chain end, protonation state and
# thiol is met.
COBRA_VARIANTS = {3: "CYX", 24: "CYX", 17: "CYX", 41: "CYX", 43: "CYX", 54: "CYX", 55: "CYX", 60: "CYX",
                  4: "HID", 32: "HIP", 47: "LYN", 58: "ASH", 51: "GLH"}
COBRA_STRETCHES = [(range(12, 19), {}), (range(30, 36), {32: "HIE"})]


@pytest.fixture(scope="module")
def tleap_cobrotoxin(tmp_path_factory):
    """(prmtop, tleap's PDB of it, cpptraj's surf of the prmtop on the PDB's coordinates)."""
    need_programs("tleap", "cpptraj")
    from conftest import fixtures_dir
    if fixtures_dir() is None:
        pytest.skip("shared fixtures folder not found (set SYLO_FIXTURES)")
    lines = [ln for ln in open(fixtures_dir() / "peer" / "cobrotoxin.pdb") if ln.startswith("ATOM")]

    def heavy_atoms(keep, renames, shift):
        out = []
        for ln in lines:
            r = int(ln[22:26])
            name = ln[12:16]
            if r not in keep or name.strip().lstrip("123").startswith("H"):
                continue
            # GROMACS's names of ILE's CD1 and of the C-terminal oxygens.
            name = " CD1" if (ln[17:20], name) == ("ILE", " CD ") else {" O1 ": " O  ", " O2 ": " OXT"}.get(name, name)
            x, y, z = float(ln[30:38]) + shift, float(ln[38:46]), float(ln[46:54])
            out.append(f"ATOM  {0:5d} {name} {renames.get(r, ln[17:20])} A{r:4d}    {x:8.3f}{y:8.3f}{z:8.3f}\n")
        return out + ["TER\n"]

    d = tmp_path_factory.mktemp("cobrotoxin")
    text = heavy_atoms(range(1, 63), COBRA_VARIANTS, 0.0)
    for k, (keep, renames) in enumerate(COBRA_STRETCHES):
        text += heavy_atoms(keep, renames, 45.0 * (k + 1))
    (d / "in.pdb").write_text("".join(text) + "END\n")
    leap = ["source leaprc.protein.ff14SB", "m = loadpdb in.pdb"]
    leap += [f"bond m.{a}.SG m.{b}.SG" for a, b in ((3, 24), (17, 41), (43, 54), (55, 60))]
    (d / "leap.in").write_text("\n".join(leap + ["saveamberparm m c.prmtop c.inpcrd", "savepdb m c.pdb", "quit"]) + "\n")
    subprocess.run(["tleap", "-f", "leap.in"], cwd=d, check=True, capture_output=True, timeout=300)
    (d / "surf.in").write_text("parm c.prmtop\ntrajin c.pdb\nsurf S * out surf.dat\nrun\n")
    subprocess.run(["cpptraj", "-i", "surf.in"], cwd=d, check=True, capture_output=True, timeout=300)
    return d / "c.prmtop", d / "c.pdb", float(np.loadtxt(d / "surf.dat")[1])


def test_lcpo_of_a_protein_read_from_its_pdb_equals_its_prmtop(tleap_cobrotoxin, tmp_path):
    """tleap's PDB carries no types nor bonds: the chain ends, lysines,
    carboxylates (protonated or not), thiols and disulfides told from the
    names give the prmtop's LCPO on the same coordinates, residue by
    residue, and cpptraj's surf of the prmtop; the same protein as GRO
    (MDAnalysis's) and mmCIF (gemmi's) files too."""
    prmtop, pdb, peer = tleap_cobrotoxin
    amber, named = s.PySystem.from_file(str(prmtop)), s.PySystem.from_file(str(pdb))
    assert not named.atom_table()["bonds"] and named.atom_table()["name"] == amber.atom_table()["name"]
    resnames = set(named.atom_table()["resname"])
    assert {"CYX", "CYS", "HID", "HIE", "HIP", "LYN", "LYS", "ASH", "ASP", "GLH", "GLU"} <= resnames
    xyz = s.open_trajectory_auto(str(pdb), named).read_chunk()["coords"]

    def lcpo(sysm, mask, coords=xyz):
        plan = s.PySurfPlan(sysm.select(mask), solute_selection=sysm.select("all"))
        return float(plan.run(s.PyTrajectory.from_numpy(coords, None), sysm)[0])

    assert lcpo(named, "all") == pytest.approx(peer, abs=1e-3)
    n_res = max(named.atom_table()["resid"])
    got = [lcpo(named, f"resid {r}") for r in range(1, n_res + 1)]
    want = [lcpo(amber, f"resid {r}") for r in range(1, n_res + 1)]
    np.testing.assert_allclose(got, want, atol=1e-3, rtol=0)

    mda = pytest.importorskip("MDAnalysis")
    gemmi = pytest.importorskip("gemmi")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mda.Universe(str(pdb)).atoms.write(str(tmp_path / "c.gro"))
    structure = gemmi.read_structure(str(pdb))
    structure.setup_entities()
    structure.make_mmcif_document().write_file(str(tmp_path / "c.cif"))
    for path in (tmp_path / "c.gro", tmp_path / "c.cif", pdb):
        other = s.PySystem.from_file(str(path))
        coords = xyz if path.suffix == ".cif" else s.open_trajectory_auto(str(path), other).read_chunk()["coords"]
        assert lcpo(other, "all", coords) == pytest.approx(lcpo(amber, "all", coords), abs=1e-3), path.name
        # Without bonds or reference positions (from_arrays of its table)
        # the typing reads the run's first frame.
        copied = s.PySystem.from_arrays(other.atom_table())
        assert copied.positions0() is None and not copied.atom_table()["bonds"]
        assert lcpo(copied, "all", coords) == pytest.approx(lcpo(amber, "all", coords), abs=1e-3), path.name


def test_conect_records_add_to_the_bonds_the_residues_imply(tleap_cobrotoxin, tmp_path):
    """A PDB's CONECT records list hetero groups, disulfides and links, not
    its standard residues' bonds: with a disulfide-only set, a full set
    (our writer's) or none, a protein gets its prmtop's LCPO area, its
    molecules and its grouped results cut by the box edge; a Cu-S link
    beyond bonding distance counts as given, so a file keeping only that
    link equals one listing every bond beside it."""
    prmtop, pdb, peer = tleap_cobrotoxin
    amber = s.PySystem.from_file(str(prmtop))
    table, named = amber.atom_table(), s.PySystem.from_file(str(pdb))
    lines = [ln for ln in pdb.read_text().splitlines() if not ln.startswith("END")]
    atoms = [ln for ln in lines if ln.startswith("ATOM")]
    serial = [int(ln[6:11]) for ln in atoms]
    xyz = np.array([[float(ln[30:38]), float(ln[38:46]), float(ln[46:54])] for ln in atoms], np.float32)

    def conect(pairs):
        return [f"CONECT{serial[i]:5d}{serial[j]:5d}" for i, j in pairs]

    disulfides = [(i, j) for i, j in table["bonds"] if table["name"][i] == table["name"][j] == "SG"]
    assert len(disulfides) == 4
    # A copper 2.35 Å beyond the free cysteine's SG (Cu-S within bonding distance: 2.27 Å).
    free = [i for i, n in enumerate(table["name"]) if n == "SG" and table["resname"][i] == "CYS"][0]
    cb = max(i for i in range(free) if table["name"][i] == "CB")
    cu = xyz[free] + 2.35 * (xyz[free] - xyz[cb]) / np.linalg.norm(xyz[free] - xyz[cb])
    copper = [f"HETATM{max(serial) + 1:5d} CU    CU Z   1    {cu[0]:8.3f}{cu[1]:8.3f}{cu[2]:8.3f}  1.00  0.00"
              f"          CU", "TER", f"CONECT{max(serial) + 1:5d}{serial[free]:5d}"]
    files = {"none": lines, "disulfides": lines + conect(disulfides), "metal": lines + copper,
             "metal_full": lines + copper + conect(table["bonds"])}
    for name, text in files.items():
        (tmp_path / f"{name}.pdb").write_text("\n".join(text) + "\nEND\n")
    written = {"coords": xyz, "bonds": table["bonds"], "chain": named.atom_table()["chain"],
               "ter_after": named.atom_table()["ter_after"],
               **{k: table[k] for k in ("name", "element", "resname", "resid")}}
    s.pack_write_output(written, "pdb", str(tmp_path / "full.pdb"), 1.0, False, 0.0, True, False)
    assert (tmp_path / "full.pdb").read_text().count("CONECT") > 900
    systems = {name: s.PySystem.from_file(str(tmp_path / f"{name}.pdb")) for name in [*files, "full"]}
    assert len(systems["disulfides"].atom_table()["bonds"]) == 4

    def lcpo(sysm, mask="protein"):
        frame = np.concatenate([xyz, [cu]])[None, :sysm.n_atoms()]
        return float(s.PySurfPlan(sysm.select(mask), solute_selection=sysm.select("all"))
                     .run(s.PyTrajectory.from_numpy(frame, None), sysm)[0])

    molecules = named.atom_table()["molecule_id"]
    assert len(set(molecules)) == 3  # what the bonds join
    for name in ("none", "disulfides", "full"):
        sysm = systems[name]
        assert lcpo(sysm) == pytest.approx(peer, abs=1e-3), name
        assert lcpo(s.PySystem.from_arrays(sysm.atom_table())) == pytest.approx(peer, abs=1e-3), name
        assert sysm.atom_table()["molecule_id"] == molecules, name
    # The link makes the free SG a thioether's: the same area with or
    # without every other bond listed, another than without it.
    assert lcpo(systems["metal"]) == pytest.approx(lcpo(systems["metal_full"]), abs=1e-3)
    assert abs(lcpo(systems["metal"]) - peer) > 1.0
    # The copper after its TER record joins the chain its CONECT bonds it to.
    assert systems["metal"].atom_table()["molecule_id"] == molecules + [molecules[free]]
    # A table without its ids numbers them as the reader does: by every
    # bond, the listed with the implied.
    (tmp_path / "no_ter.pdb").write_text("\n".join(ln for ln in files["disulfides"] if not ln.startswith("TER"))
                                         + "\nEND\n")
    no_ter = s.PySystem.from_file(str(tmp_path / "no_ter.pdb"))
    for sysm in (systems["disulfides"], systems["full"], no_ter):
        given = sysm.atom_table()
        for positions0 in (None, sysm.positions0()):
            again = s.PySystem.from_arrays({**given, "molecule_id": [], "mol_id": []}, positions0=positions0)
            assert again.atom_table()["molecule_id"] == given["molecule_id"]
    assert len(set(no_ter.atom_table()["molecule_id"])) < no_ter.n_atoms() / 100

    # Three frames of the protein cut by an x edge of a 40 Å box between its
    # first atom and its disulfides: dipoles of every grouping and the MSD
    # of chains, as the prmtop's bonds make them whole.
    box = 40.0
    cut = 0.5 * (xyz[0, 0] + xyz[[i for pair in disulfides for i in pair], 0].mean())
    rng = np.random.default_rng(7)
    frames = np.array([(xyz + np.array([box - cut, box / 2, box / 2]) - [0, *xyz[:, 1:].mean(0)] + 0.2 * f
                        + rng.normal(0, 0.05, xyz.shape)) % box for f in range(3)], np.float32)
    charges = table["charge"]

    def grouped(sysm):
        traj = lambda: s.PyTrajectory.from_numpy(frames, np.full((3, 3), box, np.float32))
        out = [s.PyDipoleMomentPlan(sysm.select("protein"), charges=charges, group_by=g).run(traj(), sysm)
               for g in ("chain", "resid", "segid")]
        out.append(s.PyMsdPlan(sysm.select("protein"), group_by="chain").run(traj(), sysm))
        return np.concatenate([np.asarray(v, np.float64).ravel() for r in out
                               for v in (r.values() if isinstance(r, dict) else r if isinstance(r, tuple) else [r])
                               if np.asarray(v).dtype.kind == "f"])

    want = grouped(amber)
    for name in ("none", "disulfides", "full"):
        np.testing.assert_allclose(grouped(systems[name]), want, atol=2e-3, rtol=0, err_msg=name)


def test_lcpo_default_neighbours_without_a_topology(amber_peptides):
    """From a file that marks no solvent the water is told by its name or by
    its one O and two H; molecules are atoms joined by bonds or sharing a
    residue, so a system without bonds keeps its residues whole."""
    prmtop, inpcrd, peer = amber_peptides["solvated"]
    table = s.PySystem.from_file(str(prmtop)).atom_table()
    cols = {k: table[k] for k in ("name", "resname", "resid", "element", "bonds")}
    renamed = dict(cols, resname=["XYZ" if r == "WAT" else r for r in cols["resname"]])
    unbonded = {k: v for k, v in cols.items() if k != "bonds"}
    for c in (cols, renamed, unbonded):
        sysm = s.PySystem.from_arrays(c)
        solute = sysm.select("resid 1-12")
        for mask in ("resid 1-12", "resid 1-5"):
            traj = lambda: s.open_trajectory_auto(str(inpcrd), sysm)
            default = s.PySurfPlan(sysm.select(mask)).run(traj(), sysm)[0]
            assert default == s.PySurfPlan(sysm.select(mask), solute_selection=solute).run(traj(), sysm)[0]
    assert default != s.PySurfPlan(sysm.select("resid 1-5"), solute_selection=sysm.select("resid 1-5")).run(
        traj(), sysm)[0]


def test_detail_tuple(pair):
    sysm, traj = pair
    both = sysm.select("all")
    total, atoms, volume, residues, ids, frames, n = s.PySurfPlan(
        both, algorithm="sasa", atom_area=True, volume=True).run(traj(), sysm)
    assert total.dtype == np.float32 and atoms.shape == (2, 2) and volume.shape == (2,)
    assert residues is None and ids is None and (frames, n) == (2, 2)
    np.testing.assert_allclose(atoms.sum(1), total, rtol=1e-6)
    assert total[0] < total[1]  # overlapping in frame 0, apart in frame 1
    r = 1.7 + 1.4
    np.testing.assert_allclose(atoms[1, 0], 4 * np.pi * r * r, rtol=1e-6)
    out = s.PySurfPlan(both, algorithm="sasa", residue_area=True).run(traj(), sysm)
    assert out[1] is None and out[2] is None and out[3].shape == (2, 2) and out[4].tolist() == [1, 2]
    assert out[4].dtype == np.int32
    empty = s.PyMolSurfPlan(both, residue_area=True, volume=True).run(traj(), sysm, frame_indices=[])
    assert empty[0].dtype == np.float32 and empty[0].size == 0
    assert empty[1:4] == (None, None, None) and empty[4].tolist() == [1, 2] and empty[5:] == (0, 2)


def test_algorithms_and_point_counts(pair):
    sysm, traj = pair
    both = sysm.select("all")
    box = s.PySurfPlan(both, algorithm="bbox", radii=[1.0]).run(traj(), sysm)
    np.testing.assert_array_equal(box, [0.0, 0.0])
    nothing = s.PyMolSurfPlan(sysm.select("name X9"), volume=True).run(traj(), sysm)
    np.testing.assert_array_equal(nothing[0], [0, 0])
    np.testing.assert_array_equal(nothing[2], [0, 0])
    run = lambda n: s.PyMolSurfPlan(both, n_sphere_points=n).run(traj(), sysm)[0]
    assert run(0) == run(1) == run(8) != run(9)
    assert run(9) == run(9)
    custom = s.PyMolSurfPlan(both, radii=[1.0, 1.0], probe_radius=0.0).run(traj(), sysm)
    np.testing.assert_allclose(custom[1], 8 * np.pi, rtol=1e-6)
    vdw = s.PyMolSurfPlan(both, radii_mode=" VDW ")
    with pytest.raises(RuntimeError, match="^parse error: vdw radii requested but system does not carry nonbonded vdW radii$"):
        vdw.run(traj(), sysm)


@pytest.mark.parametrize("cls, kwargs, exc, message", [
    (s.PySurfPlan, {"algorithm": "LCPO"}, RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (s.PySurfPlan, {"algorithm": " sasa"}, RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (s.PySurfPlan, {"algorithm": "x", "radii_mode": "y"}, RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (s.PyMolSurfPlan, {"algorithm": "lcpo"}, RuntimeError, "algorithm must be 'bbox' or 'sasa'"),
    (s.PySurfPlan, {"radii_mode": ""}, RuntimeError, "radii_mode must be 'gb', 'parse', or 'vdw'"),
    (s.PyMolSurfPlan, {"radii_mode": "born"}, RuntimeError, "radii_mode must be 'gb', 'parse', or 'vdw'"),
    (s.PySurfPlan, {"radii": "1.5"}, TypeError, "argument 'radii': Can't extract `str` to `Vec`"),
    (s.PySurfPlan, {"algorithm": None}, TypeError, "argument 'algorithm': .*"),
    (s.PyMolSurfPlan, {"offset": None}, TypeError, "argument 'offset': .*"),
    (s.PySurfPlan, {"atom_area": None}, TypeError, "argument 'atom_area': .*"),
    (s.PyMolSurfPlan, {"nbrcut": 3.0}, TypeError, ".*nbrcut.*"),
    (s.PySurfPlan, {"n_sphere_points": -1}, OverflowError, "(?!argument).*"),
])
def test_constructor_refusals(pair, cls, kwargs, exc, message):
    sysm, _ = pair
    with pytest.raises(exc, match=f"^{message}$"):
        cls(sysm.select("all"), **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    ({"atom_area": True}, "parse error: surface detail output requires the sasa algorithm"),
    ({"algorithm": "bbox", "volume": True}, "parse error: surface detail output requires the sasa algorithm"),
    ({"radii": [1.5, 1.7]}, "parse error: lcpo surface uses LCPO atom parameters; custom radii are only supported for sasa"),
    ({"algorithm": "sasa", "radii": [1.5]}, "parse error: surf radii length must match selected atom count"),
])
def test_run_refusals_leave_plan_usable(pair, kwargs, message):
    sysm, traj = pair
    plan = s.PySurfPlan(sysm.select("all"), **kwargs)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            plan.run(traj(), sysm)


def test_solute_selection_must_hold_the_surface(pair):
    sysm, traj = pair
    plan = s.PyMolSurfPlan(sysm.select("all"), solute_selection=sysm.select("name C1"))
    with pytest.raises(RuntimeError, match="^mismatch: surface selection must be contained in solutemask$"):
        plan.run(traj(), sysm)
    inner = s.PyMolSurfPlan(sysm.select("name C1"), solute_selection=sysm.select("all")).run(traj(), sysm)
    alone = s.PyMolSurfPlan(sysm.select("name C1")).run(traj(), sysm)
    assert inner[0] < alone[0] and inner[1] == alone[1]


def test_lcpo_docstring_names_the_probe_rule():
    assert s.PySurfPlan.__text_signature__.startswith("(selection, algorithm=\"lcpo\"")
    assert "offset=None" in s.PySurfPlan.__text_signature__
    doc = s.PySurfPlan.__doc__
    assert "1.4 Å by default" in doc and "probe radius takes no part" in doc and "AMBER atom type" in doc


def test_a_split_lcpo_run_types_from_the_run_s_first_frame(client, tmp_path):
    # Neither bonds nor reference positions: the typing reads the distances
    # of the run's first frame, which only the first block of a split run
    # holds; the split run takes one block and equals one process.
    names = ["C1", "C2", "C3", "O1", "N1"]
    system = s.PySystem.from_arrays({"name": names, "resname": ["LIG"] * 5, "resid": [1] * 5,
                                     "element": ["C", "C", "C", "O", "N"]})
    start = np.array([[0, 0, 0], [1.5, 0, 0], [3, 0, 0], [-1.2, 0.6, 0], [4.4, 0.3, 0]], np.float32)
    path = tmp_path / "lig.xtc"
    w = s.PyTrajectoryWriter.open(str(path), "xtc", 5)
    for i in range(8):
        frame = start.copy()
        if i:
            frame[3] = [-2.6, 1.2, 0]  # O1 past bonding distance after the first frame
        w.write_frame(frame, box_lengths=np.full(3, 30, np.float32), step=i, time_ps=float(i))
    w.close()
    plan = s.PySurfPlan(system.select("all"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # atoms typed without bonded neighbours are told
        one = plan.run(s.PyTrajectory.open_xtc(str(path), system), system)
        split = plan.run(s.PyTrajectory.open_xtc(str(path), system), system, backend="dask",
                         client=client, n_blocks=2)
    assert one[1] != one[0]
    np.testing.assert_array_equal(split, one)


def surf_with_warnings(plan, sysm, coords):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = plan.run(s.PyTrajectory.from_numpy(coords, None), sysm)
    return out, [str(w.message) for w in caught]


def test_particles_without_element_or_mass_take_no_area(tleap_cobrotoxin, tmp_path):
    """Drude particles (D and their atom's name) and lone pairs beside each
    heavy atom, read from a PDB with no element column for them, and sites
    of any name given by from_arrays with no element and no mass: LCPO and
    sampled spheres equal the protein without them, and one warning names
    what was left out; a selection of nothing else is refused."""
    _, pdb, _ = tleap_cobrotoxin
    lines = [ln for ln in pdb.read_text().splitlines() if ln.startswith("ATOM")]
    out = []
    for ln in lines:
        out.append(ln)
        name = ln[12:16].strip()
        if ln[76:78].strip() == "H" or len(name) > 3:
            continue
        x, y, z = float(ln[30:38]), float(ln[38:46]), float(ln[46:54])
        out.append(f"{ln[:12]}D{name:<3}{ln[16:30]}{x + 0.05:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00")
        if name.startswith("O"):
            for k, dx in enumerate((0.35, -0.35)):
                out.append(f"{ln[:12]}LP{k + 1} {ln[16:30]}{x:8.3f}{y + dx:8.3f}{z:8.3f}  1.00  0.00")
    (tmp_path / "drude.pdb").write_text("\n".join(out) + "\nEND\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # their masses are told apart
        drude = s.PySystem.from_file(str(tmp_path / "drude.pdb"))
    plain = s.PySystem.from_file(str(pdb))
    table = drude.atom_table()
    sites = [i for i, n in enumerate(table["name"]) if n.startswith(("D", "LP"))]
    assert len(sites) > 600 and all(table["element"][i] == "" and table["mass"][i] == 0 for i in sites)
    assert "DCA" in table["name"] and "D" not in set(table["element"])
    real = np.setdiff1d(np.arange(drude.n_atoms()), sites)
    xyz = s.open_trajectory_auto(str(tmp_path / "drude.pdb"), drude).read_chunk()["coords"]
    # The same sites under other names, given by from_arrays.
    renamed = s.PySystem.from_arrays({**table, "name": ["X" if i in set(sites) else n
                                                        for i, n in enumerate(table["name"])]})
    for make in (lambda m: s.PySurfPlan(m), lambda m: s.PyMolSurfPlan(m, n_sphere_points=240)):
        want = float(make(plain.select("protein")).run(
            s.PyTrajectory.from_numpy(xyz[:, real], None), plain)[0])
        for sysm in (drude, renamed):
            got, said = surf_with_warnings(make(sysm.select("protein")), sysm, xyz)
            assert float(np.ravel(got[0] if isinstance(got, tuple) else got)[0]) == pytest.approx(want, abs=1e-3)
            notes = [w for w in said if "without element or mass" in w]
            assert len(notes) == 1 and f"({len(sites)} in all)" in notes[0], said
    assert "DN of" in notes[0] or "X of" in notes[0]
    only = drude.select("name LP1 LP2")
    for plan in (s.PySurfPlan(only), s.PyMolSurfPlan(only)):
        with pytest.raises(RuntimeError, match="^parse error: surf selection holds only particles without element or "
                                               "mass, which have no surface: .*LP1 of"):
            plan.run(s.PyTrajectory.from_numpy(xyz, None), drude)


@pytest.fixture(scope="module")
def tleap_protonation(tmp_path_factory):
    """name -> (prmtop, PDB as the test reads it, cpptraj's surf of the
    prmtop on the PDB's coordinates): cobrotoxin with free thiols and two
    lone cysteines whose SG sit at S-S distance (tleap adds every HG);
    ASH and GLH written under their plain names; an N-terminal ALA3 under
    CHARMM's names (HT1-HT3) against a topology that types its N NH3, as a
    chamber one does; a water named MOL in a topology without a box."""
    need_programs("tleap", "cpptraj")
    parmed = pytest.importorskip("parmed")
    from conftest import fixtures_dir
    if fixtures_dir() is None:
        pytest.skip("shared fixtures folder not found (set SYLO_FIXTURES)")
    d = tmp_path_factory.mktemp("protonation")
    lines = [ln for ln in open(fixtures_dir() / "peer" / "cobrotoxin.pdb") if ln.startswith("ATOM")]

    def heavy(keep, chain, shift):
        out = []
        for ln in lines:
            name = ln[12:16]
            if int(ln[22:26]) not in keep or name.strip().lstrip("123").startswith("H"):
                continue
            name = " CD1" if (ln[17:20], name) == ("ILE", " CD ") else {" O1 ": " O  ", " O2 ": " OXT"}.get(name, name)
            resname = "CYS" if ln[17:20] in ("CYX", "CYS") else ln[17:20]
            out.append(f"ATOM  {0:5d} {name} {resname} {chain}{int(ln[22:26]):4d}    {float(ln[30:38]) + shift:8.3f}"
                       f"{ln[38:54]}\n")
        return out + ["TER\n"]

    (d / "thiols.pdb").write_text("".join(heavy(range(1, 63), "A", 0) + heavy([3], "B", 60) + heavy([24], "C", 60))
                                  + "END\n")
    leap = ["source leaprc.protein.ff14SB", "source leaprc.water.tip3p", "t = loadpdb thiols.pdb",
            "saveamberparm t thiols.prmtop thiols.inpcrd", "savepdb t thiols.pdb",
            "a = sequence { ACE ASH GLH NME }", "saveamberparm a acids.prmtop acids.inpcrd", "savepdb a acids.pdb",
            "c = sequence { NALA ALA CALA }", "saveamberparm c ala3.prmtop ala3.inpcrd", "savepdb c ala3.pdb",
            "w = loadpdbusingseq water.pdb { WAT }", "saveamberparm w water.prmtop water.inpcrd", "quit"]
    (d / "water.pdb").write_text("HETATM    1  O   WAT     1       0.000   0.000   0.000\n"
                                 "HETATM    2  H1  WAT     1       0.957   0.000   0.000\n"
                                 "HETATM    3  H2  WAT     1      -0.240   0.927   0.000\nEND\n")
    (d / "leap.in").write_text("\n".join(leap) + "\n")
    subprocess.run(["tleap", "-f", "leap.in"], cwd=d, check=True, capture_output=True, timeout=300)
    acids = (d / "acids.pdb").read_text().replace("ASH", "ASP").replace("GLH", "GLU")
    (d / "acids.pdb").write_text(acids)
    charmm = [ln[:12] + {" H1 ": "HT1 ", " H2 ": "HT2 ", " H3 ": "HT3 "}.get(ln[12:16], ln[12:16]) + ln[16:]
              if ln.startswith("ATOM") and int(ln[22:26]) == 1 else ln for ln in (d / "ala3.pdb").read_text().splitlines()]
    (d / "ala3.pdb").write_text("\n".join(charmm) + "\n")
    ala3 = parmed.load_file(str(d / "ala3.prmtop"))
    ala3.atoms[0].type = "NH3"
    ala3.save(str(d / "ala3.prmtop"), overwrite=True)
    water = parmed.load_file(str(d / "water.prmtop"))
    water.residues[0].name = "MOL"
    water.save(str(d / "water.prmtop"), overwrite=True)
    out = {}
    for name, coords in (("thiols", "thiols.pdb"), ("acids", "acids.pdb"), ("ala3", "ala3.pdb"),
                         ("water", "water.inpcrd")):
        (d / f"{name}.in").write_text(f"parm {name}.prmtop\ntrajin {coords}\nsurf S * out {name}.dat\nrun\n")
        subprocess.run(["cpptraj", "-i", f"{name}.in"], cwd=d, check=True, capture_output=True, timeout=300)
        out[name] = (d / f"{name}.prmtop", d / coords, float(np.loadtxt(d / f"{name}.dat")[1]))
    return out


def test_protonation_and_solvent_follow_the_atoms(tleap_protonation, tmp_path):
    """The hydrogens present tell a thiol from a disulfide's S (even at S-S
    distance, even with every bond listed), an acid from its carboxylate
    under plain names, and CHARMM's N terminus by its HT names; a topology
    that marks no solvent takes water by its residue name alone, so a water
    named MOL is solute: each equals cpptraj's surf of its topology."""
    for name in ("thiols", "acids", "ala3"):
        prmtop, pdb, peer = tleap_protonation[name]
        sysm = s.PySystem.from_file(str(pdb))
        got, said = surf_with_warnings(s.PySurfPlan(sysm.select("all")), sysm,
                                       s.open_trajectory_auto(str(pdb), sysm).read_chunk()["coords"])
        assert float(got[0]) == pytest.approx(peer, abs=1e-3), name
    prmtop, coords, peer = tleap_protonation["water"]
    water = s.PySystem.from_file(str(prmtop))
    assert set(water.atom_table()["resname"]) == {"MOL"} and peer > 80
    assert float(s.PySurfPlan(water.select("all")).run(s.open_trajectory_auto(str(coords), water), water)[0]) == \
        pytest.approx(peer, abs=1e-3)
    # The two lone cysteines stay apart with every bond listed in CONECT
    # records (our writer's): the topology's molecules, each polymer one
    # ended by a TER record the writer gives where the source had none.
    prmtop, pdb, _ = tleap_protonation["thiols"]
    amber = s.PySystem.from_file(str(prmtop))
    table = amber.atom_table()
    xyz = s.open_trajectory_auto(str(pdb), amber).read_chunk()["coords"][0]
    s.pack_write_output({**{k: table[k] for k in ("name", "element", "resname", "resid", "chain", "bonds")},
                         "coords": xyz}, "pdb", str(tmp_path / "full.pdb"), 1.0, False, 0.0, True, False)
    full = s.PySystem.from_file(str(tmp_path / "full.pdb"))
    mol = table["molecule_id"]
    assert full.atom_table()["ter_after"] == [k for k in range(len(mol) - 1) if mol[k + 1] != mol[k]] + [len(mol) - 1]
    assert len(set(full.atom_table()["molecule_id"])) == len(set(mol)) == 3


def test_a_named_residue_with_an_extra_substituent_is_typed_by_its_bonds(amber_peptides):
    """A lysine carboxylated on NZ (KCX) under the name LYS: NZ, joined to
    a carbon the table does not name, is an amide's N as its bonds say, and
    the carboxyl's O are O2: the same area as under a name no table holds."""
    prmtop, inpcrd, _ = amber_peptides["LYS"]
    sysm = s.PySystem.from_file(str(prmtop))
    t = sysm.atom_table()
    xyz = s.open_trajectory_auto(str(inpcrd), sysm).read_chunk()["coords"][0].astype(np.float64)
    nz, hz3 = t["name"].index("NZ"), t["name"].index("HZ3")
    u = (xyz[hz3] - xyz[nz]) / np.linalg.norm(xyz[hz3] - xyz[nz])
    v = np.cross(u, [0.0, 0.0, 1.0])
    v /= np.linalg.norm(v)
    cx = xyz[nz] + 1.35 * u
    new_xyz = np.vstack([xyz[:hz3], [cx, cx + 1.25 * (0.5 * u + 0.866 * v), cx + 1.25 * (0.5 * u - 0.866 * v)],
                         xyz[hz3 + 1:]]).astype(np.float32)
    shift = lambda i: i if i < hz3 else i + 2
    bonds = [(shift(i), shift(j)) for i, j in t["bonds"]] + [(hz3, hz3 + 1), (hz3, hz3 + 2)]
    extend = lambda col, new: col[:hz3] + new + col[hz3 + 1:]
    cols = {"name": extend(t["name"], ["CX", "OQ1", "OQ2"]), "element": extend(t["element"], ["C", "O", "O"]),
            "resname": extend(t["resname"], ["LYS"] * 3), "resid": extend(t["resid"], [t["resid"][nz]] * 3),
            "bonds": bonds}
    traj = lambda: s.PyTrajectory.from_numpy(new_xyz[None], None)

    def area(c):
        sysm = s.PySystem.from_arrays(c)
        return float(s.PySurfPlan(sysm.select("all")).run(traj(), sysm)[0])

    renamed = dict(cols, resname=["XYZ" if r == "LYS" else r for r in cols["resname"]])
    assert area(cols) == pytest.approx(area(renamed), abs=1e-3)


def test_mol2_written_from_a_pdb_carries_its_implied_bonds(fixtures, tmp_path):
    """A two-chain protein read from a PDB without CONECT, written as mol2
    from its atom table: the BOND section holds the bonds the residues
    imply (the chain break kept), cpptraj reads one molecule per chain, and
    the file read back gives the PDB's LCPO."""
    need_programs("cpptraj")
    protein = [ln for ln in open(fixtures / "peer" / "cobrotoxin.pdb")
               if ln.startswith("ATOM") and ln[17:20].strip() not in ("SOL", "NA", "CL")]
    text = []
    for chain, shift in (("A", 0.0), ("B", 60.0)):
        text += [f"{ln[:21]}{chain}{ln[22:30]}{float(ln[30:38]) + shift:8.3f}{ln[38:]}" for ln in protein]
        text.append("TER\n")
    (tmp_path / "two.pdb").write_text("".join(text) + "END\n")
    pdb = s.PySystem.from_file(str(tmp_path / "two.pdb"))
    table = pdb.atom_table()
    xyz = s.open_trajectory_auto(str(tmp_path / "two.pdb"), pdb).read_chunk()["coords"]
    s.pack_write_output({**table, "coords": xyz[0]}, "mol2", str(tmp_path / "two.mol2"), 1.0, False, 0.0, True, False)
    counts = (tmp_path / "two.mol2").read_text().splitlines()[2].split()
    assert not table["bonds"] and int(counts[1]) > pdb.n_atoms()
    (tmp_path / "m.in").write_text(f"parm {tmp_path / 'two.mol2'}\nparminfo\n")
    info = subprocess.run(["cpptraj", "-i", str(tmp_path / "m.in")], capture_output=True, text=True, check=True).stdout
    assert "2 molecules" in info, info
    back = s.PySystem.from_file(str(tmp_path / "two.mol2"))
    lcpo = lambda sysm: float(s.PySurfPlan(sysm.select("protein")).run(s.PyTrajectory.from_numpy(xyz, None), sysm)[0])
    assert lcpo(back) == pytest.approx(lcpo(pdb), abs=1e-3) and lcpo(pdb) > 8000


def test_a_zero_lcpo_over_atoms_with_area_is_told(fixtures, tmp_path):
    """A model of Cα atoms alone holds no molecule of more than one atom:
    its LCPO total is 0, said with the reason; named as the solute they
    count."""
    (tmp_path / "ca.pdb").write_text("".join(ln for ln in open(fixtures / "peer" / "adk_open.pdb")
                                             if ln.startswith("ATOM") and ln[12:16].strip() == "CA") + "END\n")
    sysm = s.PySystem.from_file(str(tmp_path / "ca.pdb"))
    xyz = s.open_trajectory_auto(str(tmp_path / "ca.pdb"), sysm).read_chunk()["coords"]
    got, said = surf_with_warnings(s.PySurfPlan(sysm.select("all")), sysm, xyz)
    assert sysm.n_atoms() == 214 and float(got[0]) == 0.0
    assert len(said) == 1 and "area is 0" in said[0] and "214 selected atoms" in said[0] and "alone" in said[0]
    got, said = surf_with_warnings(s.PySurfPlan(sysm.select("all"), solute_selection=sysm.select("all")), sysm, xyz)
    assert float(got[0]) > 0 and not any("area is 0" in w for w in said)
