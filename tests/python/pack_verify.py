"""Checks a packed PDB against the .inp that asked for it, whoever packed it:
no two atoms of different molecules closer than tolerance - precision, every
constraint penalty within precision, every copy a rigid image of its
template. Shared by the Packmol comparison test and bench/bench_pack.py."""
import dataclasses
import pathlib

import numpy as np
from scipy.spatial import cKDTree


@dataclasses.dataclass
class Structure:
    path: str
    number: int = 1
    fixed: tuple = None
    center: bool = False
    constraints: list = dataclasses.field(default_factory=list)  # (mode, shape, numbers)


@dataclasses.dataclass
class Input:
    tolerance: float = 2.0
    precision: float = 0.01
    pbc: tuple = None  # (min xyz, max xyz)
    output: str = None
    structures: list = dataclasses.field(default_factory=list)


def read_inp(path):
    """The few keywords the comparison inputs use."""
    inp, cur = Input(), None
    for raw in pathlib.Path(path).read_text().splitlines():
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        key, args = words[0].lower(), words[1:]
        if key == "tolerance":
            inp.tolerance = float(args[0])
        elif key == "precision":
            inp.precision = float(args[0])
        elif key == "pbc":
            v = [float(a) for a in args]
            inp.pbc = (np.zeros(3), np.array(v)) if len(v) == 3 else (np.array(v[:3]), np.array(v[3:6]))
        elif key == "output":
            inp.output = args[0]
        elif key == "structure":
            cur = Structure(args[0])
            inp.structures.append(cur)
        elif key == "end":
            cur = None
        elif cur is not None and key == "number":
            cur.number = int(args[0])
        elif cur is not None and key == "fixed":
            cur.fixed = tuple(float(a) for a in args[:6])
        elif cur is not None and key == "center":
            cur.center = True
        elif cur is not None and key in ("inside", "outside"):
            cur.constraints.append((key, args[0], [float(a) for a in args[1:]]))
    return inp


def pdb_coords(path):
    """Atom coordinates in file order, from PDB or (written past PDB's limits) mmCIF."""
    if str(path).endswith(".cif"):
        import gemmi

        table = gemmi.cif.read(str(path)).sole_block().find("_atom_site.", ["Cartn_x", "Cartn_y", "Cartn_z"])
        return np.array([[float(v) for v in row] for row in table])
    rows = [l for l in pathlib.Path(path).read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in rows])


def penalty(points, mode, shape, v):
    """Largest per-atom penalty of one constraint (the packer's formulas)."""
    p = points
    if shape == "box":
        lo, hi = np.array(v[:3]), np.array(v[3:6])
        if mode == "inside":
            return float((np.clip(lo - p, 0, None) ** 2 + np.clip(p - hi, 0, None) ** 2).sum(axis=1).max())
        inside = np.all((p > lo) & (p < hi), axis=1)
        mid = (lo + hi) / 2
        dist = np.where(p <= mid, p - lo, hi - p).sum(axis=1)
        return float(np.where(inside, dist, 0.0).max())
    if shape == "sphere":
        a = ((p - np.array(v[:3])) ** 2).sum(axis=1) - v[3] ** 2
        a = np.clip(a, 0, None) if mode == "inside" else np.clip(a, None, 0)
        return float((0.01 * a * a).max())
    raise ValueError(f"no penalty check for {mode} {shape}")


def kabsch_rmsd(a, b):
    """RMSD of b onto a after the best rigid fit, for stacks (n, k, 3)."""
    a = a - a.mean(axis=1, keepdims=True)
    b = b - b.mean(axis=1, keepdims=True)
    u, s, vt = np.linalg.svd(np.einsum("nki,nkj->nij", b, a))
    d = np.sign(np.linalg.det(np.einsum("nij,njk->nik", u, vt)))
    s[:, -1] *= d
    e = (a * a).sum(axis=(1, 2)) + (b * b).sum(axis=(1, 2)) - 2 * s.sum(axis=1)
    return np.sqrt(np.clip(e, 0, None) / a.shape[1])


def verify(inp_path, out_path):
    """Findings of one packed output, as a dict; `ok` when all hold."""
    inp = read_inp(inp_path)
    base = pathlib.Path(inp_path).parent
    xyz = pdb_coords(out_path)
    templates, start = [], 0
    for s in inp.structures:
        t = pdb_coords(base / s.path)
        templates.append((s, t, start))
        start += len(t) * s.number
    if start != len(xyz):
        return {"ok": False, "why": f"{len(xyz)} atoms written, {start} asked for"}
    # Molecule id of every atom, in the written order (structure by structure, copy by copy).
    ids = np.concatenate([np.repeat(np.arange(s.number), len(t)) + sum(x.number for x, _, _ in templates[:i])
                          for i, (s, t, _) in enumerate(templates)])
    box = None
    if inp.pbc is not None:
        lo, hi = inp.pbc
        box = hi - lo
        pts = lo + np.mod(xyz - lo, box)
        tree = cKDTree(pts, boxsize=box)
    else:
        tree = cKDTree(xyz)
    pairs = tree.query_pairs(inp.tolerance, output_type="ndarray")
    pairs = pairs[ids[pairs[:, 0]] != ids[pairs[:, 1]]]
    if len(pairs):
        d = xyz[pairs[:, 0]] - xyz[pairs[:, 1]]
        if box is not None:
            d -= box * np.round(d / box)
        dist = np.sqrt((d * d).sum(axis=1))
        min_dist = float(dist.min())
    else:
        min_dist = float(inp.tolerance)
    worst, rmsd, fixed_at = 0.0, 0.0, {}
    for s, t, first in templates:
        block = xyz[first:first + len(t) * s.number].reshape(s.number, len(t), 3)
        for mode, shape, v in s.constraints:
            worst = max(worst, penalty(block.reshape(-1, 3), mode, shape, v))
        if len(t) > 1:
            rmsd = max(rmsd, float(kabsch_rmsd(np.broadcast_to(t, block.shape), block).max()))
        if s.fixed is not None:
            fixed_at[s.path] = block[0]
    ok = min_dist >= inp.tolerance - inp.precision and worst <= inp.precision and rmsd < 1e-3
    return {"ok": ok, "min_distance": min_dist, "below_tolerance": int(len(pairs)), "max_penalty": worst,
            "max_rmsd": rmsd, "fixed": fixed_at}
