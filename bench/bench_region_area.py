"""Union areas of leaflet regions: 500 seeded region sets of 5 to 40 mixed
regions (circles, ellipses, rectangles and polygons, rotated, inside and
across the box), written to one JSON file. Ours measures every set with
region_union_area (exact methods, else the polygonised union, else the grid)
in build/bench/region_area_bench; the peer is shapely: unary_union of
256-segment outlines intersected with the box. The peer's clock covers only
the union and the intersection (its outlines are built beforehand), so the
ratio takes ours as the CPU time the driver reports spending inside
region_union_area (outlines included); the whole child process (start,
reading and decoding the JSON) is shown beside it. Rounds are interleaved;
prints times, the ratio (peer time over ours: above 1 is faster), the areas
of the first sets side by side, the largest relative difference and how
often each method answered.

    python3 bench/bench_region_area.py [--rounds 3] [--clock cpu|wall]
"""
import argparse
import collections
import json
import math
import pathlib
import random
import subprocess
import sys
import tempfile

from benchlib import add_clock_option, print_header, print_ratio, run_rounds  # noqa: I001
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / "build" / "bench" / "region_area_bench"
sys.path.insert(0, str(ROOT / "tests" / "python"))


def random_region(rng, span):
    kind = rng.choice(["circle", "ellipse", "rectangle", "polygon"])
    c = [rng.uniform(-span, span), rng.uniform(-span, span)]
    if kind == "circle":
        return {"shape": kind, "center_angstrom": c, "radius_angstrom": rng.uniform(2, 15)}
    if kind == "ellipse":
        return {"shape": kind, "center_angstrom": c, "radius_angstrom": [rng.uniform(2, 15), rng.uniform(2, 15)],
                "rotate_degrees": rng.choice([0.0, rng.uniform(-180, 180)])}
    if kind == "rectangle":
        return {"shape": kind, "center_angstrom": c, "size_angstrom": [rng.uniform(2, 30), rng.uniform(2, 30)],
                "rotate_degrees": rng.choice([0.0, rng.uniform(-180, 180)])}
    n = rng.randrange(3, 9)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    pts = [[c[0] + r * math.cos(a), c[1] + r * math.sin(a)] for a, r in ((a, rng.uniform(3, 15)) for a in angles)]
    return {"shape": kind, "points_angstrom": pts, "rotate_degrees": rng.uniform(-180, 180)}


def make_sets(seed=2024, count=500):
    rng = random.Random(seed)
    sets = []
    while len(sets) < count:
        n = rng.randint(5, 40)
        span = 10 + 2.5 * n
        regions = [random_region(rng, span) for _ in range(n)]
        half = span * rng.uniform(0.6, 1.1)
        box = [-half, half, -half * rng.uniform(0.6, 1.0), half]
        sets.append({"box": [float(v) for v in box], "regions": regions})
    return sets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    add_clock_option(ap)
    args = ap.parse_args()
    if not DRIVER.exists():
        raise SystemExit(f"{DRIVER} missing: run make build first")
    import shapely
    from shapely import geometry
    from cg_regions import outline

    sets = make_sets()
    path = pathlib.Path(tempfile.mkdtemp()) / "region_sets.json"
    path.write_text(json.dumps(sets))
    outlines = [[outline(r, quad_segs=64) for r in s["regions"]] for s in sets]
    # Polygons as drawn: scale and rotation about the bounding-box centre
    # are in outline(); the peer repairs self-crossing ones first.
    outlines = [[o if o.is_valid else shapely.make_valid(o) for o in os_] for os_ in outlines]
    boxes = [geometry.box(s["box"][0], s["box"][2], s["box"][1], s["box"][3]) for s in sets]

    inside = []

    def ours():
        out = subprocess.run([str(DRIVER), str(path)], check=True, capture_output=True, text=True).stdout
        rows = [line.split() for line in out.splitlines()]
        assert rows[-1][0] == "cpu"
        inside.append(float(rows[-1][1]))
        return [(float(a), m) for a, m in rows[:-1]]

    def peer():
        return [shapely.unary_union(os_).intersection(b).area for os_, b in zip(outlines, boxes)]

    print_header("CG region union areas, 500 sets of 5-40 mixed regions, clipped to the box",
                 peers=("shapely",))
    times, results = run_rounds({"ours (process)": ours, "shapely": peer}, args.rounds, clock=args.clock)
    times["ours"] = inside
    for name, ts in times.items():
        print(f"  {name:16s} {np.median(ts):8.4f} s")
    print_ratio(times, "ours", ["shapely"], label="ours (inside region_union_area)")
    print_ratio(times, "ours (process)", ["shapely"])
    mine, theirs = results["ours (process)"], results["shapely"]
    print("  first sets (ours, shapely 256-segment, method):")
    for (a, m), b in list(zip(mine, theirs))[:8]:
        print(f"    {a:12.4f} {b:12.4f}  {m}")
    rel = [abs(a - b) / max(b, 1.0) for (a, _), b in zip(mine, theirs)]
    print(f"  largest relative difference {max(rel):.2e} (256-segment outlines are not exact either)")
    for m, k in collections.Counter(m for _, m in mine).most_common():
        print(f"    {k:4d}  {m}")


if __name__ == "__main__":
    main()
