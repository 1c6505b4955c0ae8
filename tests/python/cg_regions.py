"""Region shapes of the CG build request as shapely outlines, and seeded
random shapes, shared by the region tests."""
import math

import shapely  # noqa: F401  (installed by make test: it checks our outlines)
from shapely import affinity, geometry


def outline(g, quad_segs=1024):
    if g["shape"] == "circle":
        return geometry.Point(g["center_angstrom"]).buffer(g["radius_angstrom"], quad_segs=quad_segs)
    if g["shape"] == "ellipse":
        unit = geometry.Point(0, 0).buffer(1.0, quad_segs=quad_segs)
        e = affinity.scale(unit, g["radius_angstrom"][0], g["radius_angstrom"][1], origin=(0, 0))
        e = affinity.rotate(e, g["rotate_degrees"], origin=(0, 0))
        return affinity.translate(e, *g["center_angstrom"])
    if g["shape"] == "rectangle":
        w, h = g["size_angstrom"]
        r = geometry.box(-w / 2, -h / 2, w / 2, h / 2)
        r = affinity.rotate(r, g["rotate_degrees"], origin=(0, 0))
        return affinity.translate(r, *g["center_angstrom"])
    pts = g["points_angstrom"]
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    c = ((min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2)
    poly = affinity.scale(geometry.Polygon(pts), *g.get("scale_xy", [1, 1]), origin=c)
    return affinity.rotate(poly, g["rotate_degrees"], origin=c)


def random_shape(rng):
    kind = rng.choice(["circle", "ellipse", "rectangle", "polygon"])
    c = [rng.uniform(-20, 20), rng.uniform(-20, 20)]
    if kind == "circle":
        return {"shape": kind, "center_angstrom": c, "radius_angstrom": rng.uniform(2, 15)}
    if kind == "ellipse":
        return {"shape": kind, "center_angstrom": c, "radius_angstrom": [rng.uniform(2, 15), rng.uniform(2, 15)],
                "rotate_degrees": rng.uniform(-180, 180)}
    if kind == "rectangle":
        return {"shape": kind, "center_angstrom": c, "size_angstrom": [rng.uniform(2, 30), rng.uniform(2, 30)],
                "rotate_degrees": rng.uniform(-180, 180)}
    n = rng.randrange(3, 9)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    pts = [[c[0] + r * math.cos(a), c[1] + r * math.sin(a)] for a, r in ((a, rng.uniform(3, 15)) for a in angles)]
    return {"shape": kind, "points_angstrom": pts, "scale_xy": [rng.uniform(0.5, 2), rng.uniform(0.5, 2)],
            "rotate_degrees": rng.uniform(-180, 180)}
