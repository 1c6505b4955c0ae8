"""Union areas of leaflet regions: 500 seeded region sets of 5 to 40 mixed
regions (circles, ellipses, rectangles and polygons, rotated, inside and
across the box), written to one JSON file. Ours measures every set with
region_union_area (exact methods, else the polygonised union, else the
grid) in build/bench/region_area_bench; the peer is shapely: the
256-segment outlines of the regions (built from the same JSON records,
repaired with make_valid where they cross themselves), unary_union, and the
intersection with the box, all inside its timer, as ours builds its
outlines inside region_union_area. The ratio takes ours as the CPU time the
driver reports spending inside region_union_area: a call against a call.
The whole child process (start, reading and decoding the JSON) set against
shapely's call is printed too, but not recorded: it is not like with like.
Rounds are interleaved after an untimed warm-up round, whose results are
compared before any round is timed (unequal results are not timed); prints
CPU and wall times, the areas of the first sets side by side, how often
each method answered, the largest relative difference of the areas (above
1e-3: no ratio) and the ratio (peer time over ours: above 1 is faster;
median of the per-round ratios with their range).

    python3 bench/bench_region_area.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import collections
import json
import math
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile

from benchlib import (add_clock_option, agree, describe, median_both, print_header, print_load,  # noqa: I001
                      ratio_text, record, run_rounds)

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER = ROOT / "build" / "bench" / "region_area_bench"
sys.path.insert(0, str(ROOT / "tests" / "python"))
OURS = "ours (inside region_union_area)"
# Exact areas against 256-segment outlines, which fall short of a circle by
# up to 1e-4 of its area; a set of many regions sums several.
TOLERANCE = 1e-3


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
    ap.add_argument("--rounds", type=int, default=5)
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

    inside = []

    def ours():
        out = subprocess.run([str(DRIVER), str(path)], check=True, capture_output=True, text=True).stdout
        rows = [line.split() for line in out.splitlines()]
        assert rows[-1][0] == "cpu"
        inside.append(float(rows[-1][1]))
        return [(float(a), m) for a, m in rows[:-1]]

    def peer():
        areas = []
        for st in sets:
            # Polygons as drawn: scale and rotation about the bounding-box
            # centre are in outline(); self-crossing ones are repaired first.
            os_ = [outline(r, quad_segs=64) for r in st["regions"]]
            os_ = [o if o.is_valid else shapely.make_valid(o) for o in os_]
            b = geometry.box(st["box"][0], st["box"][2], st["box"][1], st["box"][3])
            areas.append(shapely.unary_union(os_).intersection(b).area)
        return areas

    print_header("CG region union areas, 500 sets of 5-40 mixed regions, clipped to the box",
                 peers=("shapely",))
    describe({OURS: "call: region_union_area over every set, inside the C++ program that reads the JSON (the "
                    "CPU time the program reports for those calls)",
              "shapely": "call: outlines from the same records, unary_union and the box intersection per set, "
                         "from a Python loop"})
    def check(results):
        mine, theirs = results["ours (process)"], results["shapely"]
        print("  first sets (ours, shapely 256-segment, method):")
        for (a, m), b in list(zip(mine, theirs))[:8]:
            print(f"    {a:12.4f} {b:12.4f}  {m}")
        for m, k in collections.Counter(m for _, m in mine).most_common():
            print(f"    {k:4d}  {m}")
        rel = max(abs(a - b) / max(b, 1.0) for (a, _), b in zip(mine, theirs)) if len(mine) == len(theirs) \
            else float("inf")
        return agree("shapely", OURS, "largest relative difference of the areas", rel, TOLERANCE)

    times, results = run_rounds({"ours (process)": ours, "shapely": peer}, args.rounds, clock=args.clock, check=check)
    if not times["shapely"]:
        return
    inside = inside[-args.rounds:]  # the warm-up round's run is not timed
    for name in times:
        print(f"  {name:16s} {median_both(times, name)}")
    # The driver reports the CPU time inside region_union_area only: this
    # ratio is on CPU time alone.
    print(f"  {'ours':16s} CPU {statistics.median(inside):8.3f} s inside region_union_area")
    print(f"  ratio {OURS} / shapely: CPU {ratio_text(times.cpu['shapely'], inside).strip()}")
    record("shapely", OURS, [a / b for a, b in zip(times.cpu["shapely"], inside)], warmup=times.warmup)
    # Not like with like (the child process starts and decodes JSON; the
    # peer's call does neither), so printed for the record of this run only.
    print(f"  whole child process against shapely's call: CPU "
          f"{ratio_text(times.cpu['shapely'], times.cpu['ours (process)']).strip()}")
    print_load()


if __name__ == "__main__":
    main()
