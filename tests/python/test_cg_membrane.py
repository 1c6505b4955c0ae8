"""CG membrane building blocks through the test-only extension: seeded
streams against a big-integer model, region containment and boundary
distances against shapely outlines, and the build request gate."""
import json
import math
import random

import pytest

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_stream"):
    pytest.skip("built without kelm-cg", allow_module_level=True)

M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def start_state(seed, label, subject, count):
    h = seed ^ GAMMA
    for b in (label + subject).encode():
        h = ((h ^ b) * 0x1000000001B3) & M64
    return h ^ ((count * 0xBF58476D1CE4E5B9) & M64)


def shuffled(n, state):
    items, x = list(range(n)), state or 1
    for i in range(n, 1, -1):
        x = mix((x + GAMMA) & M64)
        j = x % i
        items[i - 1], items[j] = items[j], items[i - 1]
    return items


def test_streams_match_the_reference():
    assert mix(GAMMA) == 0xE220A8397B1DCDAF
    state, _ = t.cg_stream(1, "leaflet_random_candidates", "m:l", 3)
    assert state == 0xA0DB0EAAF9D62DB6
    rng = random.Random(5)
    for _ in range(20):
        seed, count = rng.getrandbits(64), rng.getrandbits(64)
        label = rng.choice(["solvent", "solvent_kick", "inserted_orientation"])
        subject = "".join(rng.choice("abé:0") for _ in range(rng.randrange(6)))
        state, draws = t.cg_stream(seed, label, subject, count, draws=4)
        assert state == start_state(seed, label, subject, count)
        assert draws == [mix((state + k * GAMMA) & M64) for k in range(1, 5)]
    for n, state in [(0, 3), (1, 3), (7, 0), (7, 1), (50, 0xDEADBEEF)]:
        assert t.cg_shuffle(n, state) == shuffled(n, state)


from shapely import affinity, geometry  # noqa: E402  (installed by make test: it checks our outlines)

from cg_regions import outline, random_shape  # noqa: E402


def test_regions_match_shapely_outlines():
    rng = random.Random(11)
    checked = 0
    for _ in range(60):
        g = random_shape(rng)
        shape = outline(g)
        pts = [(rng.uniform(-40, 40), rng.uniform(-40, 40)) for _ in range(50)]
        flat = [v for p in pts for v in p]
        for (x, y), (inside, dist) in zip(pts, t.cg_region_points(json.dumps(g), flat)):
            edge = shape.exterior.distance(geometry.Point(x, y))
            scale = max(math.sqrt(shape.area), 1.0)
            if edge > 1e-3 * scale:
                assert inside == shape.contains(geometry.Point(x, y)), (g, x, y)
                checked += 1
            # Circles and polygons measure the exact distance to their outline.
            if g["shape"] in ("circle", "polygon"):
                assert dist == pytest.approx(edge, rel=1e-5, abs=1e-4 * scale), (g, x, y)
    assert checked > 2000


@pytest.mark.parametrize(
    "geometry_json, point, expected",
    [
        ({"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 3}, (0, 0), (True, 3.0)),
        ({"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [4, 2]}, (0, 0), (True, 1.0)),
        ({"shape": "ellipse", "center_angstrom": [0, 0], "radius_angstrom": [4, 2]}, (0, 0), (True, 2.0)),
        # Even-odd rule on a square: the lower edge is inside, the upper one outside.
        ({"shape": "polygon", "points_angstrom": [[0, 0], [2, 0], [2, 2], [0, 2]]}, (1, 0), (True, 0.0)),
        ({"shape": "polygon", "points_angstrom": [[0, 0], [2, 0], [2, 2], [0, 2]]}, (1, 2), (False, 0.0)),
        ({"shape": "polygon", "points_angstrom": [[0, 0], [2, 0]]}, (1, 0), (False, 0.0)),
    ],
)
def test_region_edge_cases(geometry_json, point, expected):
    [(inside, dist)] = t.cg_region_points(json.dumps(geometry_json), list(point))
    assert (inside, pytest.approx(dist)) == expected


def test_build_gate_through_the_extension():
    base = {"system": {"box_size_angstrom": [50, 50, 50]}, "membranes": []}
    assert t.cg_build_gate(json.dumps(base)) == (
        "build request must contain membranes, inserted components, or enabled solvent")
    base["environment"] = {"solvent": {"enabled": True}}
    assert t.cg_build_gate(json.dumps(base)) is None
    base["system"]["placement"] = {"edge_push_multiplier": 1e39}
    assert t.cg_build_gate(json.dumps(base)) == "system.placement.edge_push_multiplier must be finite and >= 0"


def test_area_kernels_match_shapely():
    rng = random.Random(3)
    unit = geometry.Point(0, 0).buffer(1.0, quad_segs=1024)
    for _ in range(200):
        cx, cy = rng.uniform(-10, 10), rng.uniform(-10, 10)
        x0, y0 = rng.uniform(-15, 5), rng.uniform(-15, 5)
        rect = [x0, x0 + rng.uniform(1, 20), y0, y0 + rng.uniform(1, 20)]
        box = geometry.box(rect[0], rect[2], rect[1], rect[3])
        r = rng.uniform(0.5, 12)
        circle = affinity.translate(affinity.scale(unit, r, r, origin=(0, 0)), cx, cy)
        scale = math.pi * r * r
        assert t.cg_area("circle_rect", [cx, cy, r] + rect) == pytest.approx(
            circle.intersection(box).area, rel=1e-5, abs=1e-5 * scale)
        rx, ry, deg = rng.uniform(0.5, 12), rng.uniform(0.5, 12), rng.choice([0, 90, 180, rng.uniform(-180, 180)])
        ellipse = affinity.translate(affinity.rotate(affinity.scale(unit, rx, ry, origin=(0, 0)), deg, origin=(0, 0)), cx, cy)
        assert t.cg_area("ellipse_rect", [cx, cy, rx, ry, deg] + rect) == pytest.approx(
            ellipse.intersection(box).area, rel=1e-5, abs=1e-5 * math.pi * rx * ry)
        g = random_shape(rng)
        while g["shape"] != "polygon":
            g = random_shape(rng)
        poly = outline(g)
        if not poly.is_valid:
            continue
        ring = list(poly.exterior.coords)[:-1]
        if rng.random() < 0.5:
            ring.reverse()
        assert t.cg_area("circle_polygon", [cx, cy, r] + [v for p in ring for v in p]) == pytest.approx(
            circle.intersection(poly).area, rel=1e-5, abs=1e-5 * scale)


@pytest.mark.parametrize(
    "kind, values, expected",
    [
        ("circle_rect", [0, 0, 2, -5, 5, -5, 5], math.pi * 4),
        ("circle_rect", [0, 0, 2, -5, 5, 2, 5], 0.0),
        ("circle_rect", [0, 0, 2, 0, 5, 0, 5], math.pi),
        ("circle_polygon", [0, 0, 2, 0, 0, 1, 0], 0.0),
        ("circle_polygon", [0, 0, 0, -5, -5, 5, -5, 5, 5], 0.0),
        ("ellipse_rect", [0, 0, 3, 1, 90, -5, 5, -5, 5], math.pi * 3),
        ("ellipse_rect", [0, 0, 3, 1, -180, -1, 5, -5, 5], None),
    ],
)
def test_area_kernel_edges(kind, values, expected):
    area = t.cg_area(kind, values)
    if expected is None:  # -180 takes the axis-aligned path like 0
        expected = t.cg_area(kind, values[:4] + [0] + values[5:])
    assert area == pytest.approx(expected, rel=1e-6, abs=1e-6)


def test_stacked_request_is_expanded_before_the_gate():
    req = {"system": {"box_size_angstrom": [50, 50, 50]}, "membranes": [],
           "stacked_membranes": [{"pbc": "top", "layers": [{"membrane": {"name": "m", "leaflets": []}}]}]}
    assert t.cg_build_gate(json.dumps(req)) == "stacked_membranes[0].pbc must be split or bottom"
    req["stacked_membranes"][0]["pbc"] = "split"
    assert t.cg_build_gate(json.dumps(req)) == "membranes[0].leaflets cannot be empty"
