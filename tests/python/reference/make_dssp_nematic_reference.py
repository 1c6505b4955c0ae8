"""Stores peer numbers for the DSSP and nematic-order tests:

- mkdssp (Debian `dssp`, version printed into the file) letters of
  adk_open.pdb and of cobrotoxin.pdb's protein, run on temporary copies with
  a HEADER line, chain A and HSD/HSE/HSP renamed HIS;
- MDTraj compute_dssp letters of the same two proteins;
- MDAnalysis unwrap of the protein of adk_oplsaa.xtc (split across its
  triclinic box), stored as whole box-vector shifts per atom and frame;
- MDTraj compute_nematic_order and the leading eigenvector of the Q tensor
  built with NumPy from compute_directors, for the backbone C->O pairs of
  adk_oplsaa.xtc.

Run: python3 make_dssp_nematic_reference.py FIXTURES_DIR
"""
import pathlib
import subprocess
import sys
import tempfile

import MDAnalysis as mda
import mdtraj
import numpy as np

here = pathlib.Path(__file__).parent
peer = pathlib.Path(sys.argv[1]) / "peer"
out = {}


def mkdssp_copy(src, dst):
    rows = ["HEADER    PROTEIN                                 01-JAN-00   XXXX"]
    for line in open(src):
        if line.startswith("ENDMDL"):
            break
        if not line.startswith("ATOM"):
            continue
        line = line.rstrip("\n").ljust(80)
        if line[17:20] in ("HSD", "HSE", "HSP"):
            line = line[:17] + "HIS" + line[20:]
        if line[17:20] in ("SOL", "NA ", "CL ", " NA", " CL"):
            continue
        rows.append(line[:21] + "A" + line[22:])
    open(dst, "w").write("\n".join(rows + ["END"]) + "\n")


def mkdssp_letters(pdb):
    with tempfile.TemporaryDirectory() as tmp:
        copy, res = pathlib.Path(tmp) / "in.pdb", pathlib.Path(tmp) / "out.dssp"
        mkdssp_copy(pdb, copy)
        subprocess.run(["mkdssp", "--output-format", "dssp", str(copy), str(res)], check=True)
        lines = open(res).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("  #  RESIDUE"))
    ids, letters = [], []
    for l in lines[start + 1:]:
        if l[13] == "!":  # chain break marker
            continue
        ids.append(int(l[5:10]))
        letters.append(l[16])
    return np.array(ids, np.int32), np.array(letters)


version = subprocess.run(["mkdssp", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
out["peers"] = np.array([version, f"MDTraj {mdtraj.__version__}", f"MDAnalysis {mda.__version__}"])
for key, name in (("adk", "adk_open.pdb"), ("cobrotoxin", "cobrotoxin.pdb")):
    out[f"{key}_mkdssp_resid"], out[f"{key}_mkdssp"] = mkdssp_letters(peer / name)
    t = mdtraj.load_pdb(str(peer / name))
    t = t.atom_slice(t.top.select("protein"))
    out[f"{key}_mdtraj_resid"] = np.array([r.resSeq for r in t.top.residues], np.int32)
    out[f"{key}_mdtraj"] = mdtraj.compute_dssp(t, simplified=False)[0]

# Whole protein of the split trajectory, as box-vector shifts of the raw positions.
u = mda.Universe(str(peer / "adk_oplsaa.gro"), str(peer / "adk_oplsaa.xtc"))
prot = u.select_atoms("protein")
prot.guess_bonds()
shifts = []
for ts in u.trajectory:
    raw = prot.positions.astype(np.float64)
    whole = prot.unwrap(compound="fragments").astype(np.float64)
    cell = mda.lib.mdamath.triclinic_vectors(ts.dimensions).astype(np.float64)
    shifts.append(np.rint((whole - raw) @ np.linalg.inv(cell)).astype(np.int8))
out["adk_split_protein_atoms"] = prot.indices.astype(np.int32)
out["adk_split_shifts"] = np.array(shifts)

# Nematic order of the backbone C->O vectors.
t = mdtraj.load(str(peer / "adk_oplsaa.xtc"), top=str(peer / "adk_oplsaa.gro"))
pairs = []
for r in t.top.residues:
    c = [a.index for a in r.atoms if a.name == "C"]
    o = [a.index for a in r.atoms if a.name == "O"]
    if r.is_protein and c and o:
        pairs.append([c[0], o[0]])
pairs = np.array(pairs, np.int32)
out["nematic_pairs"] = pairs
out["nematic_s"] = mdtraj.compute_nematic_order(t, indices=pairs.tolist())
dirs = mdtraj.compute_directors(t, indices=pairs.tolist())
directors = []
for d in dirs:
    q = 1.5 * np.einsum("ia,ib->ab", d, d) / len(d) - 0.5 * np.eye(3)
    w, v = np.linalg.eigh(q)
    directors.append(v[:, np.argmax(w)])
out["nematic_director"] = np.array(directors)
np.savez_compressed(here / "dssp_nematic_peers.npz", **out)
