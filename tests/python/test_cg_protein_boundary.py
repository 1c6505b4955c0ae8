"""Protein boundaries of adenylate kinase (the C-alpha beads of the open
structure of the shared fixtures, centred on their centroid, placed and
turned about z) for every
boundary geometry, checked with shapely and scipy: the hull rings hold every
projected bead, and random lipid points confined by the leaflet pass end
with no violation above 0.001 by shapely's own distances."""
import json
import math

import numpy as np
import pytest

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_protein_boundary"):
    pytest.skip("built without kelm-cg", allow_module_level=True)

import shapely  # noqa: E402  (installed by make test: it checks our rings)
from shapely import geometry  # noqa: E402
from scipy.spatial import ConvexHull  # noqa: E402

CENTRE = (40.0, 50.0)
TURN = 30.0


@pytest.fixture
def adk(fixtures, tmp_path):
    lines = [line for line in (fixtures / "peer" / "adk_open.pdb").read_text().splitlines()
             if line.startswith("ATOM") and line[12:16].strip() == "CA"]
    path = tmp_path / "adk_ca.pdb"
    path.write_text("\n".join(lines + ["END", ""]))
    xyz = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])] for line in lines], np.float32)
    c = xyz.mean(axis=0)
    a = math.radians(TURN)
    rot = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    beads = (xyz[:, :2] - c[:2]) @ rot.T + np.array(CENTRE)
    proteins = json.dumps([{"name": "adk", "coordinates": str(path), "placement": {
        "center_method": "cog", "center_angstrom": [CENTRE[0], CENTRE[1], 0.0],
        "rotate_degrees_xyz": [0.0, 0.0, TURN]}}])
    return beads, proteins


def boundary(proteins, **fields):
    fields.setdefault("buffer_angstrom", 0.0)
    return t.cg_protein_boundary(json.dumps({"name": "m", "protein_boundary": fields}), proteins)


def polygon(flat):
    return geometry.Polygon(list(zip(flat[::2], flat[1::2])))


def test_hulls_hold_every_bead(adk):
    beads, proteins = adk
    points = shapely.points(beads)
    for geom in ("convex_hull", "concave_hull"):
        kind, rings, _, inset, exact = boundary(proteins, geometry=geom)
        assert kind == "polygon"
        ring = polygon(rings[0])
        assert exact and inset == pytest.approx(ring.area, rel=1e-5), geom
        assert ring.is_valid, geom
        assert np.all(shapely.dwithin(ring, points, 1e-3)), geom
    _, rings, _, _, _ = boundary(proteins, geometry="convex_hull")
    assert polygon(rings[0]).area == pytest.approx(ConvexHull(beads.astype(np.float64)).volume, rel=1e-5)
    # A convex outline shrinks with sharp corners.
    _, rings, _, inset, exact = boundary(proteins, geometry="convex_hull", buffer_angstrom=2.0)
    assert exact and inset == pytest.approx(polygon(rings[0]).buffer(-2.0, join_style="mitre").area, rel=1e-4)
    kind, rings, _, _, _ = boundary(proteins, geometry="alpha_shape", alpha_radius_angstrom=6.0)
    assert kind in ("polygon", "components", "polygon_with_holes", "ring_set")
    assert polygon(rings[0]).area > 0.5 * ConvexHull(beads.astype(np.float64)).volume


def test_circles_cover_their_share_of_beads(adk):
    beads, proteins = adk
    kind, (centre,), radius, inset, _ = boundary(proteins, geometry="circle", buffer_angstrom=1.0)
    assert inset == pytest.approx(math.pi * radius * radius, rel=1e-6)
    assert kind == "circle"
    d = np.hypot(beads[:, 0] - centre[0], beads[:, 1] - centre[1])
    assert radius == pytest.approx(d.max() - 1.0, rel=1e-5)
    _, _, median, _, _ = boundary(proteins, radius_strategy="radial_quantile", radius_quantile=0.5)
    index = math.floor(0.5 * (len(d) - 1) + 0.5)  # halves away from zero
    assert median == pytest.approx(np.sort(d)[index], rel=1e-5)
    with pytest.raises(ValueError, match="membrane m protein_boundary did not match any inserted protein"):
        boundary(proteins, protein="other")


@pytest.mark.parametrize("geom", ["circle", "convex_hull", "concave_hull"])
def test_confined_points_keep_the_buffer(adk, geom):
    beads, proteins = adk
    buffer, r = 2.0, 1.0
    membrane = json.dumps({"name": "m", "protein_boundary": {"geometry": geom, "buffer_angstrom": buffer}})
    kind, rings, extra, _, _ = t.cg_protein_boundary(membrane, proteins)
    rng = np.random.default_rng(4)
    pts = rng.uniform([0, 10], [80, 90], size=(300, 2))
    flat = [v for x, y in pts for v in (x, y, r)]
    moved, violations, worst = t.cg_confine(flat, membrane, json.dumps({"name": "up", "regions": []}), proteins,
                                            [-20, 100, -10, 110])
    assert violations == 0 and worst <= 1e-3
    out = np.array(moved).reshape(-1, 3)
    if kind == "circle":
        d = np.hypot(out[:, 0] - rings[0][0], out[:, 1] - rings[0][1])
        assert np.all(d <= extra - r + 1e-3)
    else:
        ring = polygon(rings[0])
        p = shapely.points(out[:, :2])
        assert np.all(shapely.contains(ring, p))
        assert np.all(shapely.distance(ring.exterior, p) >= buffer + r - 1e-3)
    # Points that were already fine did not move.
    fine = np.array(flat, np.float32).astype(np.float64).reshape(-1, 3)
    same = np.all(out == fine, axis=1)
    assert same.any() and not same.all()


def test_alpha_shape_of_all_atoms_holds_every_atom(fixtures):
    # Projected all-atom coordinates lie 0.29 Å apart (median): the automatic
    # radius (1 Å) outlines only voids between atoms, so it is doubled until
    # the outline holds every atom.
    pdb = fixtures / "peer" / "adk_open.pdb"
    xyz = np.array([[float(line[30:38]), float(line[38:46])] for line in pdb.read_text().splitlines()
                    if line.startswith("ATOM")], np.float32)
    beads = (xyz - xyz.astype(np.float64).mean(axis=0) + np.array(CENTRE)).astype(np.float32)
    proteins = json.dumps([{"name": "adk", "coordinates": str(pdb), "placement": {
        "center_method": "cog", "center_angstrom": [CENTRE[0], CENTRE[1], 0.0]}}])
    kind, rings, _, inset, _ = boundary(proteins, geometry="alpha_shape")
    assert kind == "polygon" and len(rings[0]) // 2 > 20
    ring = polygon(rings[0])
    assert ring.is_valid
    assert np.all(shapely.dwithin(ring, shapely.points(beads), 1e-3))
    hull = ConvexHull(beads.astype(np.float64)).volume
    assert 0.5 * hull < ring.area < hull
    assert inset == pytest.approx(ring.area, rel=1e-5)


def test_all_atom_outline_falls_back_to_the_concave_hull(fixtures, tmp_path):
    # The first 1000 atoms, projected: a given alpha far below their spacing
    # outlines no point set, so the k-nearest-neighbour hull answers, which
    # here is the convex hull.
    lines = [line for line in (fixtures / "peer" / "adk_open.pdb").read_text().splitlines()
             if line.startswith("ATOM")][:1000]
    path = tmp_path / "adk_part.pdb"
    path.write_text("\n".join(lines + ["END", ""]))
    xyz = np.array([[float(line[30:38]), float(line[38:46]), float(line[46:54])] for line in lines], np.float32)
    a = math.radians(TURN)
    rot = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    atoms = (xyz[:, :2] - xyz.mean(axis=0)[:2]) @ rot.T + np.array(CENTRE)
    proteins = json.dumps([{"name": "adk", "coordinates": str(path), "placement": {
        "center_method": "cog", "center_angstrom": [CENTRE[0], CENTRE[1], 0.0],
        "rotate_degrees_xyz": [0.0, 0.0, TURN]}}])
    kind, rings, _, inset, exact = boundary(proteins, geometry="alpha_shape", alpha_radius_angstrom=0.01)
    ring = polygon(rings[0])
    assert kind == "polygon" and exact and ring.is_valid
    assert np.all(shapely.dwithin(ring, shapely.points(atoms), 1e-3))
    assert ring.area == pytest.approx(ConvexHull(atoms.astype(np.float64)).volume, rel=1e-5)
