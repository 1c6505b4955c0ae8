"""The atom table's charge, segment and insertion-code columns (against ParmEd,
MDAnalysis and gemmi), selections by segment and by insertion code (against
MDAnalysis), and the plans that take their charges from the system."""

import warnings

import numpy as np
import pytest

import sylo_py as s

# Chymotrypsin numbering: a light chain 1H … 1A, 1, 2 before the heavy chain,
# a hirudin residue numbered 1 too; segment ids in columns 73-76.
THROMBIN = [  # name, resname, chain, resid, code, segid
    ("N", "THR", "L", 1, "H", "LIGH"), ("CA", "THR", "L", 1, "H", "LIGH"), ("N", "PHE", "L", 1, "G", "LIGH"),
    ("CA", "PHE", "L", 1, "G", "LIGH"), ("N", "GLY", "L", 1, "F", "LIGH"), ("N", "ALA", "L", 1, "", "LIGH"),
    ("CA", "ALA", "L", 1, "", "LIGH"), ("N", "ASP", "L", 1, "A", "LIGH"), ("N", "CYS", "L", 1, "B", "LIGH"),
    ("N", "GLY", "L", 1, "C", "LIGH"), ("N", "LEU", "L", 2, "", "LIGH"), ("N", "ILE", "H", 16, "", "HEAV"),
    ("N", "VAL", "H", 17, "", "HEAV"), ("N", "GLU", "I", 1, "", "HIRU"),
]


def write_thrombin(path):
    path.write_text("".join(
        f"ATOM  {i:5d}  {n:<3} {r:>3} {c}{resid:4d}{code or ' '}   {10.0 + i:8.3f}{10.0:8.3f}{10.0:8.3f}  1.00  0.00"
        f"      {seg:<4}{n[0]:>2}\n" for i, (n, r, c, resid, code, seg) in enumerate(THROMBIN, 1)) + "END\n")


def mda_universe(*paths, **kw):
    mda = pytest.importorskip("MDAnalysis")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths), **kw)


def test_segments_and_insertion_codes_read_as_mdanalysis_and_gemmi_read_them(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    pdb = tmp_path / "thrombin.pdb"
    write_thrombin(pdb)
    u = mda_universe(pdb)
    t = s.PySystem.from_file(str(pdb)).atom_table()
    assert t["segid"] == list(u.atoms.segids)
    assert t["insertion_code"] == list(u.atoms.icodes)
    assert t["resid"] == u.atoms.resids.tolist() and t["charge"] == []
    # The same residues through mmCIF (pdbx_PDB_ins_code), as gemmi reads them.
    st = gemmi.read_structure(str(pdb))
    st.setup_entities()
    st.make_mmcif_document().write_file(str(tmp_path / "thrombin.cif"))
    cif = s.PySystem.from_file(str(tmp_path / "thrombin.cif")).atom_table()
    res = [r for ch in gemmi.read_structure(str(tmp_path / "thrombin.cif"))[0] for r in ch for _ in r]
    assert cif["insertion_code"] == [r.seqid.icode.strip() for r in res]
    assert cif["resid"] == [r.seqid.num for r in res]
    # PQR carries insertion codes after the residue number (MDAnalysis writes none).
    (tmp_path / "thrombin.pqr").write_text("".join(
        f"ATOM  {i:5d}  {n:<3} {r:>3} {c} {resid:3d}{code or ' '}    {10.0 + i:8.3f}{10.0:8.3f}{10.0:8.3f} "
        f"{0.1:7.4f} 1.5000\n" for i, (n, r, c, resid, code, _) in enumerate(THROMBIN, 1)))
    pqr = s.PySystem.from_file(str(tmp_path / "thrombin.pqr")).atom_table()
    peer = mda_universe(tmp_path / "thrombin.pqr").atoms
    assert pqr["insertion_code"] == list(peer.icodes) and pqr["resid"] == peer.resids.tolist()
    np.testing.assert_allclose(pqr["charge"], peer.charges, atol=1e-6)


def test_selections_by_segment_and_insertion_code_as_mdanalysis_makes_them(tmp_path):
    pdb = tmp_path / "thrombin.pdb"
    write_thrombin(pdb)
    u = mda_universe(pdb)
    sysm = s.PySystem.from_file(str(pdb))
    for text in ("resid 1A", "resid 1A-1C", "resid 1A:1C", "resid 1B 2", "resid 1-1B", "resid 1C-2",
                 "resid 1H and name CA", "segid LIGH", "segid HEAV HIRU", "segid HIRU and resid 1",
                 "segid LIGH and not resid 1A-1C"):
        assert sysm.select(text).indices == u.select_atoms(text).indices.tolist(), text
    # Codes ignore letter case here, as names do; MDAnalysis's do not.
    assert sysm.select("resid 1a").indices == [7] and u.select_atoms("resid 1a").indices.tolist() == []
    # resid 1 is every residue numbered 1, whatever its code; MDAnalysis's only the one without.
    assert sysm.select("resid 1").indices == list(range(10)) + [13]
    assert u.select_atoms("resid 1").indices.tolist() == [5, 6, 13]


def test_insertion_codes_keep_their_case_on_every_route(tmp_path):
    """Lower-case codes (chemfiles' insertion-code.pdb holds a, c, x) as the
    file writes them: in the atom table of PDB, mmCIF and PQR, through a dict
    made from it and written back, and through from_arrays; a resid item's
    code takes either case."""
    gemmi = pytest.importorskip("gemmi")
    rows = [(n, r, c, resid, code.lower(), seg) for n, r, c, resid, code, seg in THROMBIN]
    pdb = tmp_path / "lower.pdb"
    pdb.write_text("".join(
        f"ATOM  {i:5d}  {n:<3} {r:>3} {c}{resid:4d}{code or ' '}   {10.0 + i:8.3f}{10.0:8.3f}{10.0:8.3f}  1.00  0.00"
        f"      {seg:<4}{n[0]:>2}\n" for i, (n, r, c, resid, code, seg) in enumerate(rows, 1)) + "END\n")
    want = [code for *_, code, _ in rows]
    assert list(mda_universe(pdb).atoms.icodes) == want
    st = gemmi.read_structure(str(pdb))
    st.setup_entities()
    st.make_mmcif_document().write_file(str(tmp_path / "lower.cif"))
    (tmp_path / "lower.pqr").write_text("".join(
        f"ATOM  {i:5d}  {n:<3} {r:>3} {c} {resid:3d}{code or ' '}    {10.0 + i:8.3f}{10.0:8.3f}{10.0:8.3f} "
        f"{0.1:7.4f} 1.5000\n" for i, (n, r, c, resid, code, _) in enumerate(rows, 1)))
    for path in (pdb, tmp_path / "lower.cif", tmp_path / "lower.pqr"):
        system = s.PySystem.from_file(str(path))
        t = system.atom_table()
        assert t["insertion_code"] == want, path.name
        assert system.select("resid 1a").indices == system.select("resid 1A").indices == [7], path.name
        assert system.select("resid 1a-1c").indices == [7, 8, 9], path.name
    d = {"coords": np.asarray(system.positions0(), np.float32)[:, :3],
         **{k: t[k] for k in ("name", "element", "resname", "resid", "chain", "insertion_code")}}
    s.pack_write_output(d, "pdb", str(tmp_path / "back.pdb"), 1.0, False, 0.0, False, False)
    assert list(mda_universe(tmp_path / "back.pdb").atoms.icodes) == want
    again = s.PySystem.from_arrays({k: t[k] for k in ("name", "resid", "insertion_code")})
    assert again.atom_table()["insertion_code"] == want and again.select("resid 1A").indices == [7]


# Thrombin's heavy chain around its insertions: 1H … 1A before 1, codes on
# 3, 14, 36, 60 (60A … 60I), 184 and 186.
CODED = ([(1, c) for c in "HGFEDCBA"] + [(1, ""), (2, ""), (3, ""), (3, "A"), (4, ""), (10, ""), (10, "A"), (11, ""),
                                          (14, ""), (14, "A"), (14, "B"), (15, ""), (36, ""), (36, "A"), (37, ""),
                                          (59, ""), (60, "")]
         + [(60, c) for c in "ABCDEFGHI"] + [(61, ""), (184, ""), (184, "A"), (185, ""), (186, "")]
         + [(186, c) for c in "ABCD"] + [(187, ""), (188, "")])

FORWARD_RANGES = ["resid 59-60", "resid 36A-60", "resid 184-186", "resid 1B-3", "resid 2:10", "resid 1-1B",
                  "resid 1A-2", "resid 14-14B", "resid 60A-61", "resid 186B-187", "resid 3-3A", "resid 60B:60D",
                  "resid 1-3", "resid 10A-14A", "resid 1-1", "resid 59-60 186A-186C"]


def test_insertion_code_ranges_select_as_mdanalysis_selects_them(tmp_path):
    """A bare end of a range is the residue without a code, as in MDAnalysis;
    `resid 1` alone is every residue numbered 1; a reversed range is the
    range written forward, where MDAnalysis selects its two end numbers (the
    first written with its codes), or nothing where codes order the ends."""
    pdb = tmp_path / "coded.pdb"
    pdb.write_text("".join(
        f"ATOM  {2 * k + j + 1:5d}  {n:<3} ALA H{r:4d}{c or ' '}   {k:8.3f}{j:8.3f}{0:8.3f}  1.00  0.00           {n[0]}\n"
        for k, (r, c) in enumerate(CODED) for j, n in enumerate(("N", "CA"))) + "END\n")
    u = mda_universe(pdb)
    sysm = s.PySystem.from_file(str(pdb))
    for text in FORWARD_RANGES:
        assert sysm.select(text).indices == u.select_atoms(text).indices.tolist(), text
    assert len(sysm.select("resid 59-60").indices) == 4 and len(sysm.select("resid 60").indices) == 20
    assert len(u.select_atoms("resid 60").indices) == 2
    codes = lambda sel: [f"{r.resid}{r.icode}" for r in sel.residues]
    for forward, reverse, peer in [("resid 59-60", "resid 60-59", ["59", "60"] + [f"60{c}" for c in "ABCDEFGHI"]),
                                   ("resid 1-3", "resid 3-1", ["1", "3", "3A"]),
                                   ("resid 1A-1B", "resid 1B-1A", []), ("resid 3-3A", "resid 3A-3", [])]:
        assert sysm.select(reverse).indices == sysm.select(forward).indices
        assert codes(u.select_atoms(reverse)) == peer


def test_segid_of_a_pdb_without_segment_ids_stays_empty(tmp_path):
    """MDAnalysis fills missing segment ids from the chain; ours stay empty."""
    pdb = tmp_path / "chains.pdb"
    pdb.write_text("".join(f"ATOM  {k + 1:5d}  CA  ALA {c}{k + 1:4d}    {k:8.3f}   0.000   0.000  1.00  0.00           C\n"
                           for k, c in enumerate("AAB")) + "END\n")
    sysm = s.PySystem.from_file(str(pdb))
    assert sysm.select("segid A").indices == [] and sysm.select("chain A").indices == [0, 1]
    assert mda_universe(pdb).select_atoms("segid A").indices.tolist() == [0, 1]


def test_charmm_coordinates_give_segments_and_codes_as_parmed_reads_them(tmp_path):
    parmed = pytest.importorskip("parmed")
    path = tmp_path / "two.crd"
    path.write_text("* two segments\n*\n    4\n"
                    "    1    1 ALA  N      1.00000   2.00000   3.00000 PROA 27A    0.00000\n"
                    "    2    1 ALA  CA     2.00000   2.00000   3.00000 PROA 27A    0.00000\n"
                    "    3    2 GLY  N      3.00000   2.00000   3.00000 PROA 28     0.00000\n"
                    "    4    3 TIP3 OH2    4.00000   2.00000   3.00000 SOLV 1      1.00000\n")
    crd = parmed.charmm.CharmmCrdFile(str(path))
    t = s.PySystem.from_file(str(path)).atom_table()
    assert [f"{r}{c}" for r, c in zip(t["resid"], t["insertion_code"])] == crd.resid
    assert t["segid"] == crd.segid and t["name"] == crd.atname and t["charge"] == []


def test_prmtop_charges_are_parmeds(fixtures):
    parmed = pytest.importorskip("parmed")
    path = fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7"
    t = s.PySystem.from_file(str(path)).atom_table()
    np.testing.assert_allclose(t["charge"], [a.charge for a in parmed.load_file(str(path)).atoms], atol=1e-6)
    assert t["segid"] == [] and t["insertion_code"] == []


def test_from_arrays_takes_the_three_columns_and_weighs_elements():
    table = {"name": ["C1", "AR", "X"], "element": ["C", "Ar", "Xx"], "charge": [0.5, -0.25, 0.0],
             "segid": ["PROA", "", "SOLV"], "insertion_code": ["", "A", ""], "resid": [1, 1, 2]}
    sysm = s.PySystem.from_arrays(table)
    t = sysm.atom_table()
    assert list(t)[18:22] == ["charge", "segid", "insertion_code", "type"]
    # Elements without masses weigh their elements' standard weights; one naming no element 0.
    np.testing.assert_allclose(t["mass"], [12.011, 39.95, 0.0], rtol=1e-6)
    assert t["charge"] == [0.5, -0.25, 0.0] and t["segid"] == ["PROA", "", "SOLV"]
    assert t["insertion_code"] == ["", "A", ""]
    assert s.PySystem.from_arrays(t).atom_table() == t
    assert sysm.select("resid 1A").indices == [1] and sysm.select("segid solv").indices == [2]
    # A mass-weighted radius of gyration weighs argon as argon.
    pair = s.PySystem.from_arrays({"name": ["C", "AR"], "element": ["C", "Ar"]})
    traj = s.PyTrajectory.from_numpy(np.array([[[0, 0, 0], [10, 0, 0]]], np.float32))
    rg = s.PyRgPlan(pair.select("all"), mass_weighted=True).run(traj, pair)
    w = np.array([12.011, 39.95])
    assert rg[0] == pytest.approx(np.sqrt(np.sum(w * (np.array([0, 10]) - np.sum(w * [0, 10]) / w.sum()) ** 2)
                                          / w.sum()), rel=1e-5)
    assert s.PySystem.from_arrays({"name": ["A"]}).atom_table()["mass"] == [1.0]
    for key in ("charge", "segid", "insertion_code"):
        value = [0.0, 1.0] if key == "charge" else ["A", "B"]
        with pytest.raises(RuntimeError) as e:
            s.PySystem.from_arrays({"name": ["A"], key: value})
        assert str(e.value) == (f"atom_table.{key} must match atom count: 2 values for 1 atom (name has 1); "
                                "give one per atom, or an empty list for none")
        with pytest.raises(TypeError):
            s.PySystem.from_arrays({"name": ["A"], key: "A"})


SPCE = {"OW": -0.8476, "HW1": 0.4238, "HW2": 0.4238}


def charge_plans(sysm):
    sol, ow = sysm.select("resname SOL"), sysm.select("name OW")
    oxygens = ow.indices
    return {
        "PyDipoleMomentPlan": lambda q: s.PyDipoleMomentPlan(sol, q),
        "PyDipoleAlignmentPlan": lambda q: s.PyDipoleAlignmentPlan(sol, q),
        "PyDielectricPlan": lambda q: s.PyDielectricPlan(sol, q),
        "PyCurrentPlan": lambda q: s.PyCurrentPlan(sol, q, lag_mode="ring", max_lag=3),
        "PyConductivityPlan": lambda q: s.PyConductivityPlan(sol, q, lag_mode="ring", max_lag=3),
        "PyPotentialPlan": lambda q: s.PyPotentialPlan(sol, q, n_slices=20),
        "PySaltBridgePlan": lambda q: s.PySaltBridgePlan(sol, q, group_by="resid"),
        "PyWaterOrderPlan": lambda q: s.PyWaterOrderPlan(oxygens, [i + 1 for i in oxygens],
                                                         [i + 2 for i in oxygens], q, n_slices=10),
        "PyLinearDensityPlan": lambda q: s.PyLinearDensityPlan(ow, weight="charge", charges=q),
    }


def flat(out):
    if isinstance(out, dict):
        return [flat(v) for k, v in sorted(out.items())]
    if isinstance(out, (tuple, list)):
        return [flat(v) for v in out]
    a = np.asarray(out)
    return a.tolist() if a.dtype.kind in "OUS" else a.astype(float).tolist()


@pytest.mark.parametrize("plan", ["PyDipoleMomentPlan", "PyDipoleAlignmentPlan", "PyDielectricPlan",
                                  "PyCurrentPlan", "PyConductivityPlan", "PyPotentialPlan", "PySaltBridgePlan",
                                  "PyWaterOrderPlan", "PyLinearDensityPlan"])
def test_charge_plans_take_the_systems_charges(plan, fixtures):
    plain = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    table = plain.atom_table()
    q = [SPCE[n] for n in table["name"]]
    if plan == "PySaltBridgePlan":  # neutral waters make no salt bridges: two charged ones do
        q = [1.0 if i < 3 else -1.0 if i < 6 else 0.0 for i in range(len(q))]
    charged = s.PySystem.from_arrays(dict(table, charge=q), plain.positions0())
    make = charge_plans(charged)[plan]
    traj = lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), charged)
    given = make(np.float32(q).astype(float).tolist()).run(traj(), charged)  # as the system holds them
    taken = make(None).run(traj(), charged)
    assert flat(taken) == flat(given)
    # Charges passed win over the system's; a system without charges refuses the run.
    # (a charge on each oxygen alone: charged waters whose dipoles point elsewhere)
    other = [1.0 if n == "OW" else 0.0 for n in table["name"]] if plan != "PySaltBridgePlan" else q[6:] + q[:6]
    assert flat(make(other).run(traj(), charged)) != flat(given)
    if plan == "PyLinearDensityPlan":  # its own refusal, as before
        with pytest.raises(RuntimeError, match="^mismatch: lineardensity charge weighting requires one charge"):
            make(None).run(traj(), plain)
    else:
        with pytest.raises(ValueError) as e:
            make(None).run(traj(), plain)
        assert str(e.value).startswith(f"{plan}: charges=None and the system holds no charges: pass charges")
        assert str(e.value).endswith('or give PySystem.from_arrays a "charge" column')
    # charges="topology", the catalog's word, is charges=None, named as given.
    assert flat(make("topology").run(traj(), charged)) == flat(given)
    if plan == "PyLinearDensityPlan":
        with pytest.raises(RuntimeError, match="^mismatch: lineardensity charge weighting requires one charge"):
            make("topology").run(traj(), plain)
    else:
        with pytest.raises(ValueError) as e:
            make("topology").run(traj(), plain)
        assert str(e.value).startswith(f'{plan}: charges="topology" (the charges of the run\'s system) and the system '
                                       "holds no charges: pass charges (a number per atom, in e), or read the system "
                                       "from a file that gives them"), str(e.value)
