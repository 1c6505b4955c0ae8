"""Writes route_peers.json: what peers read from the small files of
tests/python/route_files.py: gemmi the archive mmCIF and the deuterated PDB,
MDAnalysis the .ent entry and the C-alpha trace (elements guessed from the
names), ParmEd the AMBER topology with unused atom types (masses, bonds,
residues and the van der Waals radii of its Lennard-Jones tables). The peer
versions are stored beside the values.

Usage: python3 tests/python/reference/make_route_reference.py
"""
import json
import pathlib
import sys
import tempfile
import warnings

import gemmi
import MDAnalysis as mda
import parmed
from MDAnalysis.lib.mdamath import triclinic_vectors

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import route_files as rf  # noqa: E402


def gemmi_atoms(path):
    st = gemmi.read_structure(str(path))
    out = []
    for chain in st[0]:
        for res in chain:
            for a in res:
                out.append({"name": a.name, "element": a.element.name, "weight": a.element.weight,
                            "resname": res.name, "resid": res.seqid.num, "icode": res.seqid.icode.strip(),
                            "chain": chain.name, "xyz": [a.pos.x, a.pos.y, a.pos.z]})
    return out


def mdanalysis(path, fmt=None):
    u = mda.Universe(str(path), format=fmt, to_guess=["elements"]) if fmt else \
        mda.Universe(str(path), to_guess=["elements"])
    return {
        "elements": [str(e) for e in u.atoms.elements],
        "names": [str(v) for v in u.atoms.names],
        "resnames": [str(v) for v in u.atoms.resnames],
        "resids": [int(v) for v in u.atoms.resids],
        "chains": [str(v) for v in u.atoms.chainIDs],
        "xyz": u.atoms.positions.tolist(),
        "bonds": sorted(sorted(map(int, b.indices)) for b in u.bonds) if hasattr(u, "bonds") else [],
        "box_matrix": None if u.dimensions is None else triclinic_vectors(u.dimensions).tolist(),
    }


def parmed_topology(path):
    p = parmed.load_file(str(path))
    return {
        "ntypes": int(p.ptr("ntypes")),
        "names": [a.name for a in p.atoms],
        "resnames": [a.residue.name for a in p.atoms],
        "resids": [a.residue.idx + 1 for a in p.atoms],
        "elements": [parmed.periodic_table.Element[a.element] for a in p.atoms],
        "masses": [a.mass for a in p.atoms],
        "bonds": sorted(sorted((b.atom1.idx, b.atom2.idx)) for b in p.bonds),
        "vdw_radius": [a.rmin for a in p.atoms],
    }


def main():
    out = {"peers": f"gemmi {gemmi.__version__}, MDAnalysis {mda.__version__}, ParmEd {parmed.__version__}"}
    with tempfile.TemporaryDirectory() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = rf.write_all(pathlib.Path(d))
        out["archive.cif"] = gemmi_atoms(d / "archive.cif")
        out["deuterated.pdb"] = gemmi_atoms(d / "deuterated.pdb")
        out["entry.ent"] = mdanalysis(d / "entry.ent", "ENT")
        out["trace.pdb"] = mdanalysis(d / "trace.pdb")
        out["unused_types.parm7"] = parmed_topology(d / "unused_types.parm7")
    (HERE / "route_peers.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
