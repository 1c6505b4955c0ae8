"""Inputs of the README's peer conventions that test_peer_conventions.py and
reference/make_conventions_reference.py both build here, so the stored peer
numbers describe exactly these coordinates and bytes: a protein chain beside
waters with a blank chain, a protein split by wrapping into a cube, and a
bilayer of lipid heads in a hexagonal cell."""
import numpy as np

from convention_files import atom


def blank_chain_pdb(water_chain=" "):
    """Two alanines of chain A, then two waters whose chain column is `water_chain`."""
    rows = [(n, "ALA", 1, "A") for n in ("N", "CA", "C", "O")] + [(n, "ALA", 2, "A") for n in ("N", "CA", "C", "O")]
    rows += [(n, "HOH", r, water_chain) for r in (3, 4) for n in ("O", "H1", "H2")]
    text = "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1\n"
    for i, (name, res, rid, chain) in enumerate(rows):
        text += atom(i + 1, name, res, rid, 1.5 * i, chain=chain, record="ATOM  " if res == "ALA" else "HETATM")
    return text + "END\n"


SPLIT_SELECTION = "resid 1-30"  # of adk_open.pdb: a protein segment whole in the file
SPLIT_EDGE = 80.0


def split_across_box(xyz, edge=SPLIT_EDGE):
    """The atoms moved so that their centroid sits on a corner of a cube of
    `edge` Å and wrapped into the cube one by one: the molecule in eight pieces."""
    xyz = np.asarray(xyz, np.float64)
    return np.mod(xyz - xyz.mean(axis=0), edge).astype(np.float32)


HEX_A, HEX_C = 40.0, 60.0


def hexagonal_bilayer():
    """Lipid heads on a 5 x 5 grid of a hexagonal cell (a = b = 40 Å, 120°),
    an upper leaflet at z = 40 and a lower one at z = 20: (coordinates,
    cell matrix with rows a, b, c, MDAnalysis dimensions)."""
    a = np.array([HEX_A, 0.0, 0.0])
    b = np.array([-HEX_A / 2, HEX_A * np.sqrt(3) / 2, 0.0])
    grid = [i / 5 * a + j / 5 * b for i in range(5) for j in range(5)]
    xyz = np.array([p + [0.0, 0.0, z] for z in (40.0, 20.0) for p in grid], np.float32)
    cell = np.array([a, b, [0.0, 0.0, HEX_C]], np.float32)
    return xyz, cell, [HEX_A, HEX_A, HEX_C, 90.0, 90.0, 120.0]
