"""The polymer builder core checked by peers through the test-only
extension: OpenMM energies of the prmtop written from a force-field XML,
ParmEd reading every prmtop and the transferred per-atom data, RDKit's UFF
bond parameters, scipy's neighbour counts and rotations, pycryptodome's
ChaCha20 keystream."""

import json

import numpy as np
import pytest
from scipy.spatial import cKDTree
from scipy.spatial.transform import Rotation

import _sylo_testext as t
from conftest import SANITIZED

import openmm
from openmm import app, unit
import parmed
from rdkit import Chem
from rdkit.Chem import AllChem, rdForceFieldHelpers

RESIDUES = ("HEA", "REP", "TAI")
CHARGES = {"C1": -0.1, "C2": 0.25, "C3": -0.15}


def write_pdb(path, atoms, bonds):
    """atoms: (name, resname, resid, xyz); bonds: 0-based pairs written as CONECT."""
    lines = []
    for k, (name, resname, resid, xyz) in enumerate(atoms, start=1):
        lines.append("HETATM%5d %-4s %3s A%4d    %8.3f%8.3f%8.3f  1.00  0.00           C"
                     % (k, name, resname, resid, *xyz))
    for i, j in bonds:
        lines.append("CONECT%5d%5d" % (i + 1, j + 1))
        lines.append("CONECT%5d%5d" % (j + 1, i + 1))
    lines.append("END")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def training_atoms(order=("C1", "C2", "C3")):
    """A branched zig-zag trimer: C1-C2 in the backbone, C3 a methyl on C2."""
    local = {"C1": (0.0, 0.0, 0.0), "C2": (1.25, 0.82, 0.0), "C3": (1.25, 1.85, 1.08)}
    atoms, bonds = [], []
    for r, resname in enumerate(RESIDUES):
        base = len(atoms)
        index = {}
        for name in order:
            x, y, z = local[name]
            index[name] = len(atoms)
            atoms.append((name, resname, r + 1, (x + 2.5 * r, y, z)))
        bonds += [(index["C1"], index["C2"]), (index["C2"], index["C3"])]
        if r:
            bonds.append((prev_c2, index["C1"]))
        prev_c2 = index["C2"]
    return atoms, bonds


def graph_request(tmp_path, artifact, mode="extended", seed=3):
    nodes = [{"token": r.lower(), "template_resname": r, "applied_resname": r} for r in RESIDUES]
    edges = [{"edge_id": "e%d" % k, "parent_index": k - 1, "child_index": k,
              "parent_attach_atom": "C2", "child_attach_atom": "C1"} for k in (1, 2)]
    return {"artifact_path": str(artifact), "nmer": 3, "nodes": nodes, "edges": edges, "root": 0,
            "mode": mode, "seed": seed, "coordinates_path": str(tmp_path / "out" / "run.pdb")}


FFXML = """<ForceField>
 <AtomTypes><Type name="CT" class="CT" element="C" mass="12.01"/></AtomTypes>
 <Residues>
{residues}
 </Residues>
 <HarmonicBondForce><Bond class1="CT" class2="CT" length="0.1526" k="259408.0"/></HarmonicBondForce>
 <HarmonicAngleForce><Angle class1="CT" class2="CT" class3="CT" angle="1.911135" k="334.72"/></HarmonicAngleForce>
 <PeriodicTorsionForce>
  <Proper class1="" class2="CT" class3="CT" class4="" periodicity1="3" phase1="0.0" k1="0.6508"
          periodicity2="1" phase2="3.14159265" k2="0.4"/>
  <Improper class1="" class2="" class3="" class4="" periodicity1="2" phase1="3.14159265" k1="0.0"/>
 </PeriodicTorsionForce>
 <NonbondedForce coulomb14scale="0.8333333333" lj14scale="0.5">
  <UseAttributeFromResidue name="charge"/>
  <Atom type="CT" sigma="0.339967" epsilon="0.45773"/>
 </NonbondedForce>
</ForceField>
"""


def ffxml_text():
    external = {"HEA": ["C2"], "REP": ["C1", "C2"], "TAI": ["C1"]}
    out = []
    for r in RESIDUES:
        atoms = "".join('<Atom name="%s" type="CT" charge="%s"/>' % (n, q) for n, q in CHARGES.items())
        bonds = '<Bond atomName1="C1" atomName2="C2"/><Bond atomName1="C2" atomName2="C3"/>'
        ext = "".join('<ExternalBond atomName="%s"/>' % a for a in external[r])
        out.append('  <Residue name="%s">%s%s%s</Residue>' % (r, atoms, bonds, ext))
    return FFXML.format(residues="\n".join(out))


def group_energies(system, positions):
    names = {}
    for k, force in enumerate(system.getForces()):
        force.setForceGroup(k)
        names[k] = type(force).__name__
    ctx = openmm.Context(system, openmm.VerletIntegrator(0.001), openmm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(positions)
    out = {}
    for k, name in names.items():
        e = ctx.getState(getEnergy=True, groups={k}).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
        out[name] = out.get(name, 0.0) + e
    return out


def test_forcefield_prmtop_energies_equal_openmm_forcefield(tmp_path):
    atoms, bonds = training_atoms()
    train = tmp_path / "train.pdb"
    write_pdb(train, atoms, bonds)
    xml = tmp_path / "ff.xml"
    xml.write_text(ffxml_text())
    prmtop = tmp_path / "chain.prmtop"
    built = t.build_core_run(json.dumps({
        "build": graph_request(tmp_path, train),
        "topology": {"route": "forcefield", "output": str(prmtop), "forcefield": str(xml), "training": str(train)}}))
    assert built["bond_violations"] == 0 and built["severe_clashes"] == 0
    pdb = app.PDBFile(built["built_solute_path"])
    assert pdb.topology.getNumBonds() == 8
    ours = app.AmberPrmtopFile(str(prmtop)).createSystem(nonbondedMethod=app.NoCutoff)
    peer = app.ForceField(str(xml)).createSystem(pdb.topology, nonbondedMethod=app.NoCutoff)
    a = group_energies(ours, pdb.positions)
    b = group_energies(peer, pdb.positions)
    for name in ("HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce"):
        assert abs(a[name] - b[name]) <= 1e-4 * max(abs(b[name]), 1e-3), (name, a[name], b[name])
    assert abs(b["PeriodicTorsionForce"]) > 1e-3 and abs(b["HarmonicBondForce"]) > 1e-3
    assert len(parmed.load_file(str(prmtop)).atoms) == 9
    # The synthetic route on the same chain: ParmEd reads it too.
    synthetic = tmp_path / "synthetic.prmtop"
    t.build_core_run(json.dumps({"structure": built["built_solute_path"],
                                 "topology": {"route": "synthetic", "output": str(synthetic), "training": str(train)}}))
    assert len(parmed.load_file(str(synthetic)).bonds) == 8


TYPES = {"C1": ("CA", 12.01), "C2": ("CB", 12.5), "C3": ("CC", 13.0)}


def parmed_source(pdb_path, out_path):
    """A source prmtop made by ParmEd: per-residue charges, three types, two-term
    propers on every dihedral and an improper at every branch point."""
    s = parmed.load_file(str(pdb_path))
    for a in s.atoms:
        a.type, a.mass = TYPES[a.name]
        a.atomic_number = 6
        a.charge = round(CHARGES[a.name] + 0.01 * a.residue.idx, 4)
        a.atom_type = parmed.AtomType(a.type, None, a.mass, 6)
        a.atom_type.set_lj_params(0.1 + 0.01 * ord(a.type[1]) % 3, 1.9)
    bt = parmed.BondType(310.0, 1.526, list=s.bond_types)
    s.bond_types.append(bt)
    for b in s.bonds:
        b.type = bt
    at = parmed.AngleType(40.0, 109.5, list=s.angle_types)
    s.angle_types.append(at)
    for c in s.atoms:
        nb = sorted(c.bond_partners, key=lambda x: x.idx)
        for i in range(len(nb)):
            for j in range(i + 1, len(nb)):
                s.angles.append(parmed.Angle(nb[i], c, nb[j], type=at))
    proper = parmed.DihedralTypeList([parmed.DihedralType(0.16, 3, 0.0), parmed.DihedralType(0.25, 1, 180.0)],
                                     list=s.dihedral_types)
    s.dihedral_types.append(proper)
    improper = parmed.DihedralType(1.1, 2, 180.0, list=s.dihedral_types)
    s.dihedral_types.append(improper)
    for b in s.bonds:
        for x in b.atom1.bond_partners:
            for y in b.atom2.bond_partners:
                if x is not b.atom2 and y is not b.atom1 and x is not y:
                    s.dihedrals.append(parmed.Dihedral(x, b.atom1, b.atom2, y, type=proper))
    for c in s.atoms:
        nb = sorted(c.bond_partners, key=lambda x: x.idx)
        if len(nb) == 3:
            # The builder keys impropers with the centre second.
            s.dihedrals.append(parmed.Dihedral(nb[0], c, nb[1], nb[2], improper=True, type=improper))
    parm = parmed.amber.AmberParm.from_structure(s)
    parm.write_parm(str(out_path))
    return {(a.residue.name, a.name): (a.charge, a.type, a.mass) for a in parmed.load_file(str(out_path)).atoms}


@pytest.mark.parametrize("order", [("C1", "C2", "C3"), ("C3", "C1", "C2")])
def test_transfer_from_parmed_source_keeps_per_atom_data(tmp_path, order):
    atoms, bonds = training_atoms()
    source_pdb = tmp_path / "source.pdb"
    write_pdb(source_pdb, atoms, bonds)
    source = parmed_source(source_pdb, tmp_path / "source.prmtop")
    assert sum(d.improper for d in parmed.load_file(str(tmp_path / "source.prmtop")).dihedrals) == 2
    # The training structure the chain is built from may list atoms in another order.
    atoms, bonds = training_atoms(order)
    train = tmp_path / "train.pdb"
    write_pdb(train, atoms, bonds)
    out = tmp_path / "chain.prmtop"
    built = t.build_core_run(json.dumps({"build": graph_request(tmp_path, train),
                                         "topology": {"route": "source", "output": str(out), "source": str(tmp_path / "source.prmtop")}}))
    assert [n.strip() for n in built["names"][:3]] == list(order)
    ours = parmed.load_file(str(out))
    assert len(ours.atoms) == 9 and len(ours.bonds) == 8
    for a in ours.atoms:
        charge, atype, mass = source[(a.residue.name, a.name)]
        assert a.charge == pytest.approx(charge, abs=1e-6)
        assert a.type == atype
        assert a.mass == pytest.approx(mass, abs=1e-4)
    # Multi-term propers and the improper come across.
    impropers = [d for d in ours.dihedrals if d.improper]
    assert len(impropers) == 2 and all(d.type.phi_k == pytest.approx(1.1, abs=1e-4) for d in impropers)
    assert {d.type.per for d in ours.dihedrals if not d.improper} == {1, 3}


def dummy_training(path):
    """Three lone carbons under residue names no molecule here uses, so the
    synthetic route takes every bond length from UFF itself."""
    write_pdb(path, [("C1", r, k + 1, (4.0 * k, 0.0, 0.0)) for k, r in enumerate(("AAA", "BBB", "CCC"))], [])


def synthetic_prmtop(tmp_path, smiles):
    """The synthetic route's prmtop of a molecule with its hydrogens, placed by
    RDKit and relaxed in UFF: the molecule, its PDB and the prmtop."""
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=7)
    rdForceFieldHelpers.UFFOptimizeMolecule(mol)
    pdb = tmp_path / "mol.pdb"
    Chem.MolToPDBFile(mol, str(pdb))
    train = tmp_path / "train.pdb"
    dummy_training(train)
    out = tmp_path / "mol.prmtop"
    t.build_core_run(json.dumps({"structure": str(pdb),
                                 "topology": {"route": "synthetic", "output": str(out), "training": str(train)}}))
    return mol, pdb, out


@pytest.mark.parametrize("smiles", ["CC", "CO", "CN"])
def test_synthetic_bond_parameters_equal_rdkit_uff(tmp_path, smiles):
    mol, _, out = synthetic_prmtop(tmp_path, smiles)
    ours = parmed.load_file(str(out))
    assert len(ours.bonds) == mol.GetNumBonds()
    for b in ours.bonds:
        kb, r0 = rdForceFieldHelpers.GetUFFBondStretchParams(mol, b.atom1.idx, b.atom2.idx)
        assert b.type.req == pytest.approx(r0, abs=1e-3)
        # RDKit's k belongs to ½k(r - r0)², AMBER's K to K(r - r0)².
        assert b.type.k == pytest.approx(kb / 2.0, rel=1e-3)


RADII = {"C": 1.7, "H": 1.2, "N": 1.55, "O": 1.52, "P": 1.8, "S": 1.8}


def test_overlap_count_equals_ckdtree_less_bonded_pairs():
    rng = np.random.default_rng(5)
    n = 400
    elements = list(rng.choice(["C", "H", "N", "O", "S", "Cl", ""], size=n))
    pos = rng.uniform(0.0, 14.0, size=(n, 3)).astype(np.float32)
    bonds = [(i, i + 1) for i in range(0, n - 1, 3)] + [(i + 1, i + 2) for i in range(0, n - 2, 3)]
    scale = 0.9
    got = t.build_core_overlaps(json.dumps({"elements": elements, "positions": pos.tolist(), "scale": scale,
                                            "bonds": bonds}))
    excluded = {tuple(sorted(b)) for b in bonds}
    nbrs = {}
    for i, j in bonds:
        nbrs.setdefault(i, set()).add(j)
        nbrs.setdefault(j, set()).add(i)
    for c in nbrs.values():
        excluded |= {(a, b) for a in c for b in c if a < b}
    radius = np.array([RADII.get(e, 1.6) for e in elements])
    want = []
    for i, j in sorted(cKDTree(pos).query_pairs(r=2 * 1.8 * scale)):
        if (i, j) in excluded:
            continue
        d = np.linalg.norm(pos[i].astype(np.float64) - pos[j])
        ov = scale * (radius[i] + radius[j]) - d
        if ov > 1e-4:
            want.append((i, j, ov))
    assert got["count"] == len(want) > 20
    assert sorted((p[0], p[1]) for p in got["pairs"]) == [(i, j) for i, j, _ in want]
    assert got["max_overlap"] == pytest.approx(max(ov for *_, ov in want), abs=1e-5)


@pytest.mark.parametrize("axis,target", [("x", (1, 0, 0)), ("-y", (0, -1, 0)), ("+z", (0, 0, 1)), ("-z", (0, 0, -1))])
def test_alignment_equals_scipy_rotation(axis, target):
    rng = np.random.default_rng(len(axis) + sum(target))
    pos = rng.normal(size=(30, 3)) * 4.0
    got = np.array(t.build_core_align(json.dumps({"positions": pos.tolist(), "axis": axis})))
    pos32 = pos.astype(np.float32).astype(np.float64)
    centre = pos32.mean(axis=0)
    rot, _ = Rotation.align_vectors([target], [pos32[-1] - pos32[0]])
    want = rot.apply(pos32 - centre) + centre
    assert np.abs(got - want).max() < 1e-5
    direction = got[-1] - got[0]
    assert np.dot(direction / np.linalg.norm(direction), target) == pytest.approx(1.0, abs=1e-6)


# pycryptodome loads its C parts with RTLD_DEEPBIND, which aborts an
# interpreter running under a preloaded address sanitizer; the release run checks it.
@pytest.mark.skipif(SANITIZED,
                    reason="pycryptodome cannot load under the preloaded address sanitizer")
def test_chacha_block_equals_pycryptodome_chacha20():
    from Crypto.Cipher import ChaCha20

    rng = np.random.default_rng(9)
    for counter in (0, 1, 7, 2**32 + 3):
        key = bytes(rng.integers(0, 256, size=32, dtype=np.uint8))
        nonce = bytes(rng.integers(0, 256, size=8, dtype=np.uint8))
        ours = t.build_core_chacha_block(json.dumps({"key": list(key), "nonce": list(nonce), "counter": counter,
                                                     "double_rounds": 10}))
        cipher = ChaCha20.new(key=key, nonce=nonce)
        cipher.seek(64 * counter)
        assert ours == cipher.encrypt(bytes(64))
