"""Writes convention_peers.json: what MDAnalysis reads from the small files of
tests/python/convention_files.py (CHARMM residue names, overflowed serials,
wrapped residue numbers, alternate locations, placeholder and short CRYST1
records, a CHARMM c36 shape-matrix DCD) and from a TRR written by sylo_py with
velocities on some frames and no forces. The peer version is stored beside
the values.

Usage: PYTHONPATH=build/sylo-py python3 tests/python/reference/make_convention_reference.py
"""
import json
import pathlib
import sys
import tempfile
import warnings

import MDAnalysis as mda
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import convention_files as cf  # noqa: E402


def dims(ts):
    return None if ts.dimensions is None else [float(v) for v in ts.dimensions]


def structure(path):
    u = mda.Universe(str(path))
    return {
        "n_atoms": int(u.atoms.n_atoms),
        "names": [str(v) for v in u.atoms.names],
        "resnames": [str(v) for v in u.atoms.resnames],
        "resids": [int(v) for v in u.atoms.resids],
        "altlocs": [str(v) for v in u.atoms.altLocs] if hasattr(u.atoms, "altLocs") else [],
        "boxes": [dims(ts) for ts in u.trajectory],
        "n_frames": int(u.trajectory.n_frames),
    }


def main():
    out = {"peer": f"MDAnalysis {mda.__version__}", "files": {}}
    with tempfile.TemporaryDirectory() as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d = cf.write_all(pathlib.Path(d))
        for name in cf.files():
            out["files"][name] = structure(d / name)
        u = mda.Universe(str(d / "shape_top.pdb"), str(d / "shape.dcd"))
        out["shape.dcd"] = {"boxes": [dims(ts) for ts in u.trajectory]}
        trr = cf.partial_trr(d / "partial.trr")
        u = mda.Universe(str(d / "shape_top.pdb"), str(trr))
        out["partial.trr"] = {
            "has_velocities": [bool(ts.has_velocities) for ts in u.trajectory],
            "has_forces": [bool(ts.has_forces) for ts in u.trajectory],
            "velocities": [ts.velocities.tolist() if ts.has_velocities else None
                           for ts in u.trajectory],
        }
    (HERE / "convention_peers.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
