"""Region union areas and the polygon overlay against shapely: seeded random
region sets (circles, ellipses, rotated rectangles, convex and concave
polygons, inside and across the box) measured by the exact methods and the
fallbacks, and the overlay's booleans and offsets on the same polygons."""
import json
import math
import random

import numpy as np
import pytest

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_region_union"):
    pytest.skip("built without kelm-cg", allow_module_level=True)

import shapely  # noqa: E402  (installed by make test: it checks our areas)
from shapely import geometry  # noqa: E402
from scipy.spatial import ConvexHull  # noqa: E402

from cg_regions import outline, random_shape  # noqa: E402


def f32(v):
    return float(np.float32(v))


def random_set(rng):
    n = rng.choice([2, 2, 3, 3, 4, 5, 6])
    shapes = [random_shape(rng) for _ in range(n)]
    # Some sets of one kind, so that the single-kind methods are reached.
    if rng.random() < 0.3:
        kind = rng.choice(["circle", "ellipse", "rectangle", "polygon"])
        shapes = [s for s in shapes if s["shape"] == kind] or shapes
    for s in shapes:
        if s["shape"] in ("ellipse", "rectangle") and rng.random() < 0.3:
            s["rotate_degrees"] = rng.choice([0, 90, 180])
    return shapes


def test_union_areas_match_shapely():
    rng = random.Random(45)
    methods = set()
    for _ in range(2000):
        shapes = random_set(rng)
        x0, y0 = rng.uniform(-30, 0), rng.uniform(-30, 0)
        box = [x0, x0 + rng.uniform(10, 50), y0, y0 + rng.uniform(10, 50)]
        fbox = [f32(v) for v in box]
        # A self-crossing polygon covers its lobes by the even-odd rule.
        outlines = [o if o.is_valid else shapely.make_valid(o) for o in (outline(s) for s in shapes)]
        truth = shapely.unary_union(outlines).intersection(geometry.box(fbox[0], fbox[2], fbox[1], fbox[3])).area
        method, bound, area, exact = t.cg_region_union(json.dumps(shapes), box)
        methods.add(method)
        if exact:
            assert area == pytest.approx(truth, rel=1e-5, abs=1e-3), (method, shapes, box)
        else:
            assert abs(area - truth) <= bound + 1e-5 * truth, (method, bound, shapes, box)
    # The draw reaches a good share of the 43 exact labels and both fallbacks.
    assert len([m for m in methods if m.startswith("exact_")]) >= 20, sorted(methods)
    assert "geo_polygonized_boolean_region_union" in methods


def ring_xy(poly):
    return [v for p in list(poly.exterior.coords)[:-1] for v in (f32(p[0]), f32(p[1]))]


def shapely_ring(flat):
    return geometry.Polygon(list(zip(flat[::2], flat[1::2])))


def random_polygon(rng, concave=True):
    n = rng.randrange(3, 12)
    c = (rng.uniform(-10, 10), rng.uniform(-10, 10))
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    lo = 2 if concave else 8
    pts = [(c[0] + r * math.cos(a), c[1] + r * math.sin(a)) for a, r in ((a, rng.uniform(lo, 8)) for a in angles)]
    return [v for p in pts for v in (f32(p[0]), f32(p[1]))]


def test_overlay_booleans_match_shapely():
    rng = random.Random(7)
    for _ in range(300):
        subject = [random_polygon(rng) for _ in range(rng.randrange(1, 4))]
        clip = [random_polygon(rng) for _ in range(rng.randrange(1, 3))]
        if not all(shapely_ring(r).is_valid for r in subject + clip):
            continue  # self-crossing rings are checked on their own below
        a = shapely.unary_union([shapely_ring(r) for r in subject])
        b = shapely.unary_union([shapely_ring(r) for r in clip])
        for op, want in (("union", a.area), ("intersection", None), ("difference", a.difference(b).area)):
            if op == "intersection":
                # A single subject ring, read by the even-odd rule.
                want = shapely_ring(subject[0]).intersection(b).area
                got = t.cg_overlay_area(op, subject[:1], clip)
            else:
                got = t.cg_overlay_area(op, subject, clip)
            assert got == pytest.approx(want, rel=1e-9, abs=1e-6), (op, subject, clip)


def test_self_crossing_rings_follow_make_valid():
    # Lobes of 1.5 and 13.5 turning opposite ways: both count.
    bow = [0.0, 0.0, 6.0, 6.0, 6.0, 0.0, 0.0, 2.0]
    valid = shapely.make_valid(shapely_ring(bow))
    assert t.cg_overlay_area("union", [bow], []) == pytest.approx(valid.area, rel=1e-9)
    box = [1.0, -1.0, 5.0, -1.0, 5.0, 5.0, 1.0, 5.0]
    assert t.cg_overlay_area("intersection", [bow], [box]) == pytest.approx(
        valid.intersection(shapely_ring(box)).area, rel=1e-9)


def reflex_corners(flat):
    pts = list(zip(flat[::2], flat[1::2]))
    poly = geometry.Polygon(pts)
    sign = 1 if poly.exterior.is_ccw else -1
    n, count = len(pts), 0
    for i in range(n):
        (ax, ay), (bx, by), (cx, cy) = pts[i - 1], pts[i], pts[(i + 1) % n]
        if sign * ((bx - ax) * (cy - by) - (by - ay) * (cx - bx)) < 0:
            count += 1
    return count


def test_offsets_match_shapely_buffers():
    rng = random.Random(9)
    for _ in range(150):
        ring = random_polygon(rng)
        b = rng.choice([0.25, 0.5, 1.0])
        want = shapely_ring(ring).buffer(-b, quad_segs=8).area
        got = t.cg_overlay_area("inset", [ring], [], b)
        assert abs(got - want) <= 1.5e-3 * b * b * max(reflex_corners(ring), 1) + 1e-6 * want, (ring, b)


def test_inset_difference_grows_the_others():
    outer = [0.0, 0.0, 20.0, 0.0, 20.0, 20.0, 0.0, 20.0]
    holes = [[4.0, 4.0, 8.0, 4.0, 6.0, 9.0], [12.0, 12.0, 16.0, 12.0, 16.0, 16.0, 12.0, 16.0]]
    b = 1.0
    grown = shapely.unary_union([shapely_ring(h) for h in holes]).buffer(b, quad_segs=8)
    want = shapely_ring(outer).buffer(-b, quad_segs=8, join_style="mitre").difference(grown).area
    got = t.cg_overlay_area("inset", [outer], holes, b)
    assert got == pytest.approx(want, abs=1.5e-3 * b * b * 7)


def test_convex_hull_area_matches_scipy():
    rng = np.random.default_rng(5)
    for _ in range(100):
        pts = rng.normal(0, rng.uniform(1, 30), size=(rng.integers(3, 200), 2)).astype(np.float32)
        got = t.cg_hull_area(pts.ravel().tolist())
        assert got == pytest.approx(ConvexHull(pts.astype(np.float64)).volume, rel=1e-5)
