"""Writes cg_params_peers.txt: reference values for the CG parameter and
membrane-geometry tests of kelm-cg, from networkx, MDAnalysis, shapely and
NumPy.

    python3 tests/python/reference/make_cg_params_reference.py

Lines (numbers with repr() precision):
  "peer <name> <version>"
  "nhop <n> <hops> <m> <bonds (2m)> <k> <pairs (2k)>": the pairs i < j with
      networkx single_source_shortest_path_length(cutoff=hops) between 1 and
      hops, of a random graph on n beads.
  "angle <p0 p1 p2 (float32 values)> <numpy float64> <MDAnalysis calc_angles>":
      degrees; MDAnalysis works in single precision.
  "dihedral <p0 p1 p2 p3> <numpy float64> <MDAnalysis calc_dihedrals>"
  "rings <r> then per ring <m> <x y ...>; then <depths (r)>": depth = number
      of other rings of three or more vertices whose shapely Polygon covers
      the ring's first vertex.
  "closest <qx> <qy> <x> <y>": after a rings line, the nearest point of the
      rings of even depth (shapely nearest_points on each LinearRing).
"""
import importlib.metadata
import math
import pathlib

import networkx as nx
import numpy as np
import shapely
from MDAnalysis.lib.distances import calc_angles, calc_dihedrals
from shapely.geometry import LinearRing, Point, Polygon
from shapely.ops import nearest_points

OUT = pathlib.Path(__file__).with_name("cg_params_peers.txt")


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def np_angle(p0, p1, p2):
    u, v = p0 - p1, p2 - p1
    return math.degrees(math.acos(max(-1.0, min(1.0, np.dot(u, v) / (np.linalg.norm(u) * np.linalg.norm(v))))))


def np_dihedral(p0, p1, p2, p3):
    b0, b1, b2 = p1 - p0, p2 - p1, p3 - p2
    y = np.linalg.norm(b1) * np.dot(b0, np.cross(b1, b2))
    return math.degrees(math.atan2(y, np.dot(np.cross(b0, b1), np.cross(b1, b2))))


def star_ring(rng, cx, cy, r, m):
    angles = np.sort(rng.random(m)) * 2 * math.pi
    radii = r * (0.6 + 0.4 * rng.random(m))
    return np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], axis=1).astype(np.float32)


def main():
    rng = np.random.default_rng(20261217)
    lines = [f"peer {name} {importlib.metadata.version(name)}" for name in ("networkx", "MDAnalysis", "shapely", "numpy")]

    for _ in range(12):
        n = int(rng.integers(2, 14))
        hops = int(rng.integers(1, 4))
        g = nx.gnm_random_graph(n, int(rng.integers(0, 2 * n)), seed=int(rng.integers(1 << 30)))
        bonds = [(u, v) if rng.random() < 0.5 else (v, u) for u, v in g.edges()]
        pairs = sorted((i, j) for i in range(n)
                       for j, d in nx.single_source_shortest_path_length(g, i, cutoff=hops).items() if i < j and d >= 1)
        lines.append(f"nhop {n} {hops} {len(bonds)} " + " ".join(f"{u} {v}" for u, v in bonds) +
                     f" {len(pairs)} " + " ".join(f"{i} {j}" for i, j in pairs))

    for _ in range(20):
        p = (rng.random((4, 3)) * 20 - 10).astype(np.float32)
        q = p.astype(np.float64)
        a = calc_angles(p[0:1], p[1:2], p[2:3])[0]
        lines.append(f"angle {fmt(p[:3].ravel())} {np_angle(q[0], q[1], q[2])!r} {math.degrees(a)!r}")
        d = calc_dihedrals(p[0:1], p[1:2], p[2:3], p[3:4])[0]
        assert abs(np_dihedral(*q) - math.degrees(d)) < 1e-3
        lines.append(f"dihedral {fmt(p.ravel())} {np_dihedral(*q)!r} {math.degrees(d)!r}")

    for _ in range(6):
        rings = [star_ring(rng, 0, 0, 40, int(rng.integers(5, 12))),
                 star_ring(rng, 0, 0, 18, int(rng.integers(4, 10))),
                 star_ring(rng, 0, 0, 6, int(rng.integers(3, 8))),
                 star_ring(rng, 60, 5, 8, int(rng.integers(3, 8)))]
        depths = []
        for i, ring in enumerate(rings):
            first = Point(*ring[0])
            depths.append(sum(1 for j, other in enumerate(rings)
                              if j != i and len(other) >= 3 and Polygon(other).covers(first)))
        text = f"rings {len(rings)} " + " ".join(f"{len(r)} {fmt(r.ravel())}" for r in rings)
        lines.append(f"{text} {' '.join(str(d) for d in depths)}")
        for _ in range(5):
            q = (rng.random(2) * 140 - 60).astype(np.float32)
            best = None
            for ring, depth in zip(rings, depths):
                if depth % 2:
                    continue
                near = nearest_points(LinearRing(ring), Point(*q))[0]
                dist = near.distance(Point(*q))
                if best is None or dist < best[0]:
                    best = (dist, near.x, near.y)
            lines.append(f"closest {fmt(q)} {best[1]!r} {best[2]!r}")

    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
