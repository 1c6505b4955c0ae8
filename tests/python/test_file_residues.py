"""Residues as the file parts them: runs of atoms in file order that share
segment, chain, number, insertion code and name. On a PSF with insertion
codes and a segment that comes back, PDBs whose numbers restart within a
chain or whose chain ids come back, and a GRO whose numbers wrap past
99,999, every plan that groups by residue, the per-residue RMSD, SASA's
residue areas and the lipid tables have the file's residues, as the
system's repr counts them and (where it reads them) as MDAnalysis does."""

import warnings

import numpy as np
import pytest

import sylo_py as s
from test_psf import write_psf

mda = pytest.importorskip("MDAnalysis")


def psf_file(tmp_path):
    # PROA: residue 1 with insertion codes A..H (as CHARMM writes a
    # numbering gap), 2, 3; then SOLV; then PROA again from 1.
    atoms = []
    for res in ["1"] + [f"1{c}" for c in "ABCDEFGH"] + ["2", "3"]:
        atoms += [("PROA", res, "ALA", n, "CT1", 22, q, 12.011, "C")
                  for n, q in (("N", -0.3), ("CA", 0.8), ("C", 0.5))]
    atoms += [("SOLV", "7", "TIP3", n, "OT", 75, q, 15.999, "O")
              for n, q in (("OH2", -0.834), ("H1", 0.917), ("H2", 0.917))]
    atoms += [("PROA", "1", "ALA", n, "CT1", 22, q, 12.011, "C") for n, q in (("N", 0.5), ("CA", 0.5))]
    path = tmp_path / "codes.psf"
    write_psf(path, "xplor", atoms, [])
    want = [("PROA", "1", "")] + [("PROA", "1", c) for c in "ABCDEFGH"] + [
        ("PROA", "2", ""), ("PROA", "3", ""), ("SOLV", "7", ""), ("PROA", "1", "")]
    return path, [(seg, int(r), c) for seg, r, c in want]


def pdb_file(tmp_path, name, residues):
    """residues: (chain, number, name) per residue, two atoms each."""
    lines, i = [], 0
    for chain, resid, rn in residues:
        for atom in ("CA", "CB"):
            i += 1
            lines.append(f"ATOM  {i:5d}  {atom:<3} {rn:<3} {chain}{resid:4d}    "
                         f"{2.0 * i:8.3f}{1.0:8.3f}{1.0:8.3f}  1.00  0.00           C")
    path = tmp_path / name
    path.write_text("\n".join(lines + ["END"]) + "\n")
    return path


def gro_file(tmp_path):
    # Numbers as GROMACS writes them past 99,999: they wrap to 0.
    numbers = [1, 2, 99998, 99999, 100000, 100001, 100002]
    lines, i = ["wrapped numbers", f"{2 * len(numbers):5d}"], 0
    for r in numbers:
        for n in ("OW", "HW1"):
            i += 1
            lines.append(f"{r % 100000:5d}{'SOL':<5}{n:>5}{i:5d}{0.2 * i:8.3f}{0.5:8.3f}{0.5:8.3f}")
    lines.append("   3.00000   3.00000   3.00000")
    path = tmp_path / "wrapped.gro"
    path.write_text("\n".join(lines) + "\n")
    return path


def universe(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def residue_runs(table):
    """The file's residues from the atom table, by the rule itself."""
    keys = list(zip(table["segid"] or [""] * len(table["name"]), table["chain"], table["resid"],
                    table["insertion_code"] or [""] * len(table["name"]), table["resname"]))
    runs = []
    for i, k in enumerate(keys):
        if i == 0 or k != keys[i - 1]:
            runs.append((k, [i]))
        else:
            runs[-1][1].append(i)
    return runs


def grouped_plans(sel, n_res):
    """Every plan that groups atoms, made with charges q."""
    types = [k % 2 for k in range(n_res)]
    return {
        "dipole": lambda q: s.PyDipoleMomentPlan(sel, charges=q),
        "alignment": lambda q: s.PyDipoleAlignmentPlan(sel, charges=q),
        "msd": lambda q: s.PyMsdPlan(sel),
        "msd resid_chain": lambda q: s.PyMsdPlan(sel, group_by="resid_chain"),
        "conductivity": lambda q: s.PyConductivityPlan(sel, charges=q),
        "current": lambda q: s.PyCurrentPlan(sel, charges=q),
        "dielectric": lambda q: s.PyDielectricPlan(sel, charges=q),
        "equipartition": lambda q: s.PyEquipartitionPlan(sel),
        "rotacf": lambda q: s.PyRotAcfPlan(sel, orientation=(1, 2)),
        "ion pairs": lambda q: s.PyIonPairCorrelationPlan(sel, 3.0, 3.0, group_types=types),
        "salt bridges": lambda q: s.PySaltBridgePlan(sel, charges=q, group_by="resid"),
    }


CASES = ["psf", "restart", "chains", "gro"]


def make_case(case, tmp_path):
    """(path, the residues' (segment or chain, number, code), MDAnalysis agrees)."""
    if case == "psf":
        path, want = psf_file(tmp_path)
        return path, want, False  # its PSF parser drops the insertion codes
    if case == "restart":  # two copies of one chain in chain A, numbered from 1 each
        res = [("A", r, n) for r, n in ((1, "LYS"), (2, "ASP"), (3, "SER"))] * 2
    elif case == "chains":  # chains A, B, then A again with A's numbers
        res = [("A", 1, "LYS"), ("A", 2, "ASP"), ("B", 1, "LYS"), ("B", 2, "ASP"), ("A", 1, "LYS"),
               ("A", 2, "ASP")]
    else:
        path = gro_file(tmp_path)
        return path, [("", r, "") for r in (1, 2, 99998, 99999, 100000, 100001, 100002)], True
    return pdb_file(tmp_path, case + ".pdb", res), [(c, r, "") for c, r, _ in res], True


@pytest.mark.parametrize("case", CASES)
def test_every_grouping_has_the_files_residues(case, tmp_path):
    path, want, peer = make_case(case, tmp_path)
    sysm = s.PySystem.from_file(str(path))
    table = sysm.atom_table()
    runs = residue_runs(table)
    n = len(runs)
    assert n == len(want) and f"{n} residues" in repr(sysm)
    first = [atoms[0] for _, atoms in runs]
    # The segment where the file has one, else the chain; the number; the code.
    assert [((table["segid"][i] if table["segid"] else "") or (table["chain"][i] if case != "gro" else ""),
             table["resid"][i], table["insertion_code"][i] if table["insertion_code"] else "")
            for i in first] == want
    if peer:
        u = universe(path)
        assert [(int(r.resid), r.resname) for r in u.residues] == [(table["resid"][i], table["resname"][i])
                                                                    for i in first]
    sel = sysm.select("all")
    # One unit charge per residue, on its first atom: every residue charged.
    q = [0.0] * sysm.n_atoms()
    for i in first:
        q[i] = 1.0
    expect = [{"segid": table["segid"][i] if table["segid"] else "", "chain": table["chain"][i],
               "resid": table["resid"][i], "resname": table["resname"][i],
               "insertion_code": table["insertion_code"][i] if table["insertion_code"] else ""}
              for i in first]
    for name, make in grouped_plans(sel, n).items():
        assert make(q).groups(sysm) == expect, name

    xyz = np.random.default_rng(1).uniform(0, 20, (2, sysm.n_atoms(), 3)).astype(np.float32)
    box = np.full(3, 200.0)

    def traj():
        return s.PyTrajectory.from_numpy(xyz, box=box)

    _, mu = s.PyDipoleMomentPlan(sel, charges=q).run(traj(), sysm)
    assert mu.shape == (2, 3 * n)
    ids, rmsd = s.PyRmsdPerResPlan(sel, reference="frame0").run(traj(), sysm)
    assert ids.tolist() == [w[1] for w in want] and rmsd.shape == (2, n)
    _, _, _, areas, area_ids, _, _ = s.PySurfPlan(sel, algorithm="sasa", residue_area=True).run(traj(), sysm)
    assert area_ids.tolist() == [w[1] for w in want] and areas.shape == (2, n)
    lipids = s.PyLipidZThicknessPlan(sel).run(traj(), sysm)
    # Lipids come by chain (in the order the file first names them), then
    # number, residues that share both in file order.
    chains = list(dict.fromkeys(table["chain"]))
    order = sorted(range(n), key=lambda r: (chains.index(table["chain"][first[r]]), want[r][1], r))
    assert lipids["residue_ids"] == [want[r][1] for r in order]
    assert lipids["values"].shape == (n, 2)


def test_where_mdanalysis_joins_what_the_file_parts(tmp_path):
    # Its PSF parser drops insertion codes; on a PDB with a filled segment
    # column it keys residues on the segment, joining two chains.
    path, _ = psf_file(tmp_path)
    u = universe(path)
    sysm = s.PySystem.from_file(str(path))
    groups = s.PyMsdPlan(sysm.select("all")).groups(sysm)
    assert len(groups) == 13 and len(u.residues) == 5
    assert [g["insertion_code"] for g in groups[:9]] == [""] + list("ABCDEFGH")
    pdb = tmp_path / "segment.pdb"
    pdb.write_text("".join(
        f"ATOM  {i:5d}  CA  ALA {chain}   1    {2.0 * i:8.3f}{1.0:8.3f}{1.0:8.3f}  1.00  0.00      P1   C\n"
        for i, chain in ((1, "A"), (2, "B"))) + "END\n")
    u = universe(pdb)
    sysm = s.PySystem.from_file(str(pdb))
    assert sysm.atom_table()["segid"] == ["P1", "P1"]
    assert len(u.residues) == 1
    assert [g["chain"] for g in s.PyMsdPlan(sysm.select("all")).groups(sysm)] == ["A", "B"]
