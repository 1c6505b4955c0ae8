"""Writes pdb_gro_routes_peers.json: what peers read from the files of
tests/python/pdb_gro_routes.py. MDAnalysis gives atoms, coordinates,
velocities, boxes and CONECT bonds (elements of GRO atoms by its default
guesser), ParmEd the bonds once more, gemmi the atoms of the
microheterogeneous residue (first conformer kept) and the hybrid-36 residue
numbers. The peer versions are stored beside the values.

Usage: python3 tests/python/reference/make_pdb_gro_routes_reference.py
"""
import json
import pathlib
import sys
import tempfile
import warnings

import gemmi
import MDAnalysis as mda
import parmed

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import pdb_gro_routes as rf  # noqa: E402


def mdanalysis(path):
    u = mda.Universe(str(path))
    if not hasattr(u.atoms, "elements"):
        u.guess_TopologyAttrs(to_guess=["elements"])
    frames, boxes, velocities = [], [], []
    for ts in u.trajectory:
        frames.append(ts.positions.tolist())
        boxes.append(None if ts.dimensions is None else [float(v) for v in ts.dimensions])
        velocities.append(ts.velocities.tolist() if ts.has_velocities else None)
    bonds = sorted(sorted(map(int, b)) for b in u.bonds.indices) if hasattr(u, "bonds") else []
    return {
        "names": [str(v) for v in u.atoms.names],
        "resnames": [str(v) for v in u.atoms.resnames],
        "resids": [int(v) for v in u.atoms.resids],
        "elements": [str(v).upper() for v in u.atoms.elements],
        "frames": frames,
        "boxes": boxes,
        "velocities": velocities,
        "bonds": bonds,
    }


def parmed_bonds(path):
    s = parmed.load_file(str(path))
    return sorted(sorted((b.atom1.idx, b.atom2.idx)) for b in s.bonds)


def gemmi_first_conformer(path):
    st = gemmi.read_structure(str(path))
    st.remove_alternative_conformations()
    atoms = [(a, r) for r in st[0]["A"] for a in r]
    return {
        "names": [a.name for a, _ in atoms],
        "resnames": [r.name for _, r in atoms],
        "resids": [r.seqid.num for _, r in atoms],
        "elements": [a.element.name.upper() for a, _ in atoms],
        "frames": [[[a.pos.x, a.pos.y, a.pos.z] for a, _ in atoms]],
    }


def main():
    out = {"peers": {"MDAnalysis": mda.__version__, "ParmEd": parmed.__version__,
                     "gemmi": gemmi.__version__}, "files": {}}
    with tempfile.TemporaryDirectory() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = rf.write_all(pathlib.Path(d))
        for name in rf.files():
            path = d / name
            if name in ("micro.pdb", "hybrid36.pdb"):
                row = {"peer": "gemmi", **gemmi_first_conformer(path), "boxes": [None], "bonds": []}
            else:
                row = {"peer": "MDAnalysis", **mdanalysis(path)}
                if name == "conect_after.pdb":
                    row["parmed_bonds"] = parmed_bonds(path)
            out["files"][name] = row
    (HERE / "pdb_gro_routes_peers.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
