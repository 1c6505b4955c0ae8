"""Stores mkdssp (Debian `dssp`, version printed into the file) letters of
the ten frames of adk_oplsaa.xtc with the protein made whole (the box-vector
shifts stored in dssp_nematic_peers.npz), each frame run twice: as written,
with the topology's hydrogens, and with every hydrogen removed. Frames go
to mkdssp as PDB files with a HEADER line, chain A and HIS for the
HSD/HSE/HSP names; MDAnalysis reads the topology.

Run: python3 make_dssp_frames_reference.py FIXTURES_DIR
"""
import pathlib
import subprocess
import sys
import tempfile

import MDAnalysis as mda
import numpy as np

here = pathlib.Path(__file__).parent
peer = pathlib.Path(sys.argv[1]) / "peer"
shifts = np.load(here / "dssp_nematic_peers.npz")
atoms = shifts["adk_split_protein_atoms"]

u = mda.Universe(str(peer / "adk_oplsaa.gro"), str(peer / "adk_oplsaa.xtc"))
prot = u.atoms[atoms]
heavy = np.array([not a.name.upper().startswith("H") for a in prot])


def pdb_text(xyz, keep):
    rows = ["HEADER    PROTEIN                                 01-JAN-00   XXXX"]
    serial = 0
    for a, p, k in zip(prot, xyz, keep):
        if not k:
            continue
        serial += 1
        res = "HIS" if a.resname in ("HSD", "HSE", "HSP") else a.resname
        name = a.name if len(a.name) == 4 else " " + a.name
        rows.append(f"ATOM  {serial:5d} {name:<4s} {res:>3s} A{a.resid:4d}    "
                    f"{p[0]:8.3f}{p[1]:8.3f}{p[2]:8.3f}  1.00  0.00          {a.name[0]:>2s}")
    return "\n".join(rows + ["END"]) + "\n"


def mkdssp(text):
    with tempfile.TemporaryDirectory() as tmp:
        src, res = pathlib.Path(tmp) / "in.pdb", pathlib.Path(tmp) / "out.dssp"
        src.write_text(text)
        subprocess.run(["mkdssp", "--output-format", "dssp", str(src), str(res)], check=True)
        lines = res.read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("  #  RESIDUE"))
    rows = [l for l in lines[start + 1:] if l[13] != "!"]
    return [int(l[5:10]) for l in rows], "".join(l[16] for l in rows)


version = subprocess.run(["mkdssp", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
out = {"peers": np.array([version, f"MDAnalysis {mda.__version__}"])}
letters = {"with_h": [], "no_h": []}
for f, ts in enumerate(u.trajectory):
    cell = mda.lib.mdamath.triclinic_vectors(ts.dimensions).astype(np.float64)
    xyz = prot.positions.astype(np.float64) + shifts["adk_split_shifts"][f].astype(np.float64) @ cell
    for key, keep in (("with_h", np.ones(len(prot), bool)), ("no_h", heavy)):
        resid, text = mkdssp(pdb_text(xyz, keep))
        letters[key].append(list(text))
out["resid"] = np.array(resid, np.int32)
out["mkdssp_with_h"] = np.array(letters["with_h"])
out["mkdssp_no_h"] = np.array(letters["no_h"])
np.savez_compressed(here / "dssp_frames_mkdssp.npz", **out)
