"""Distribution objective of the CG parameter fit: 100 bond, 60 angle and 40
dihedral reference targets (10^4 samples each, the reference extraction's
bins: 0.01 nm up to 3 nm, 1 degree), 200 candidate parameter vectors (value
and force constant per target), EMDs plus the width terms. Ours scores them in
build/bench/cg_objective_bench (child process, its CPU time counted). No
peer library computes this objective: the comparison is against our own
reference version of the same objective in NumPy/SciPy, written here for
this benchmark (histograms with numpy.histogram, earth mover's distances
from cumulative sums, every rotation for the dihedrals), not against a
peer. Rounds are interleaved after an untimed warm-up round, whose results
are compared before any round is timed (unequal results are not timed);
prints CPU and wall times, the largest difference of the objective values
over the largest (above 1e-9: no ratio) and the ratio (NumPy version's time
over ours: above 1 is faster; median of the per-round ratios with their
range, CPU the figure, wall beside it).

    PYTHONPATH=build/sylo-py python3 bench/bench_cg_objective.py [--rounds 5] [--clock cpu|wall]

(the driver needs a build configured with -DSYLO_BUILD_BENCH=ON)
"""
import argparse
import json
import pathlib
import subprocess
import tempfile

from benchlib import add_clock_option, agree, describe, print_header, print_load, run_against  # noqa: I001
import numpy as np

DRIVER = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "cg_objective_bench"
N_SAMPLES = 10_000
KINDS = (("bond", 100, 0.0, 3.0, 0.01), ("angle", 60, 0.0, 180.0, 1.0), ("dihedral", 40, -180.0, 180.0, 1.0))


def histogram(samples, lo, hi, width):
    bins = max(int(np.ceil((hi - lo) / width)), 1)
    edges = lo + np.arange(bins + 1) * width
    counts, _ = np.histogram(samples[np.isfinite(samples)], bins=edges)
    total = counts.sum()
    return edges, (counts / total if total > 0 else np.zeros(bins))


def make_target(kind, k, rng, lo, hi, width):
    if kind == "bond":
        samples = rng.normal(0.3 + 0.004 * k, 0.02 + 0.0002 * k, N_SAMPLES)
    elif kind == "angle":
        samples = rng.normal(100 + k, 5 + 0.1 * k, N_SAMPLES)
    else:
        samples = (rng.normal(-170 + 8.5 * k, 20, N_SAMPLES) + 180) % 360 - 180
    edges, p = histogram(samples, lo, hi, width)
    if kind == "dihedral":
        rad = np.deg2rad(samples)
        s, c = np.sin(rad).sum(), np.cos(rad).sum()
        mean = float(np.rad2deg(np.arctan2(s, c)))
        r = min(max(np.hypot(s, c) / len(samples), 1e-12), 1.0)
        std = float(np.rad2deg(np.sqrt(-2 * np.log(r))))
    else:
        mean, std = float(samples.mean()), float(samples.std())
    return {"kind": kind, "label": None, "beads": [k, k + 1], "members": [[k, k + 1]],
            "units": "nm" if kind == "bond" else "deg", "periodic": kind == "dihedral", "mean": mean, "std": std,
            "samples": N_SAMPLES, "domain": [float(samples.min()), float(samples.max())],
            "bin_edges": edges.tolist(), "probabilities": p.tolist()}


KT = 0.00831446261815324 * 300.0


def width(kind, x, k, std):
    """Thermal standard deviation of force constant k at 300 K (harmonic bond,
    cosine-harmonic angle about x, periodic dihedral); the target's std
    without a usable k."""
    if k is None or not np.isfinite(k) or k <= 0:
        return std
    s = np.sqrt(KT / k)
    if kind == "bond":
        return min(max(s, 1e-6), 10.0)
    if kind == "angle":
        return min(max(np.rad2deg(s) / max(abs(np.sin(np.deg2rad(x))), 0.1), 1e-4), 180.0)
    return min(max(np.rad2deg(s), 1e-4), 360.0)


def emd(p, q, width, periodic):
    if not periodic:
        return float(np.abs(np.cumsum(p - q)).sum() * width)
    m = len(p)
    rolled = q[(np.arange(m)[:, None] + np.arange(m)[None, :]) % m]
    return float((np.abs(np.cumsum(p[None, :] - rolled, axis=1)).sum(axis=1) * width).min())


def peer_objective(targets, candidate):
    sums = {"bond": [], "angle": [], "dihedral": []}
    widths = {"bond": [], "angle": [], "dihedral": []}
    cursor = 0
    for t in targets:
        x = candidate[cursor] if cursor < len(candidate) else t["mean"]
        cursor += cursor < len(candidate)
        k = candidate[cursor] if cursor < len(candidate) else None
        cursor += cursor < len(candidate)
        edges = t["_edges"]
        w = edges[1] - edges[0]
        sd = width(t["kind"], x, k, t["std"])
        # Evenly spaced samples over sqrt(12) widths have that std.
        g = max(np.sqrt(12.0) * sd if k is not None and np.isfinite(k) and k > 0 else sd, w)
        n = t["samples"]
        samples = x + ((np.arange(n) - (n - 1) / 2) / n) * g
        lo, hi = {"angle": (0.0, 180.0), "dihedral": (-180.0, 180.0)}.get(t["kind"], (0.0, edges[-1]))
        _, q = histogram(samples, lo, hi, w)
        sums[t["kind"]].append(emd(t["_p"], q, w, t["periodic"]))
        widths[t["kind"]].append(abs(sd - t["std"]) * (500.0 if t["kind"] == "bond" else 1.0))
    bonds = np.sqrt(np.sum((500.0 * np.array(sums["bond"])) ** 2))
    emds = bonds + np.sqrt(np.sum(np.square(sums["angle"]))) + np.sqrt(np.sum(np.square(sums["dihedral"])))
    return float(emds + sum(np.sqrt(np.sum(np.square(v))) for v in widths.values()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    add_clock_option(ap)
    args = ap.parse_args()
    if not DRIVER.exists():
        raise SystemExit(f"{DRIVER} missing: configure with -DSYLO_BUILD_BENCH=ON and build")
    rng = np.random.default_rng(42)
    lists = {kind: [make_target(kind, k, rng, lo, hi, w) for k in range(n)] for kind, n, lo, hi, w in KINDS}
    doc = {"version": 1,
           "bin_config": {"bond_bin_width_nm": 0.01, "angle_bin_width_deg": 1.0, "dihedral_bin_width_deg": 1.0,
                          "bonded_max_range_nm": 3.0},
           "constraints": [], "bonds": lists["bond"], "angles": lists["angle"], "dihedrals": lists["dihedral"]}
    tmp = pathlib.Path(tempfile.mkdtemp())
    (tmp / "targets.json").write_text(json.dumps(doc))
    targets = lists["bond"] + lists["angle"] + lists["dihedral"]
    for t in targets:
        t["_edges"], t["_p"] = np.array(t["bin_edges"]), np.array(t["probabilities"])
    candidates = []
    for _ in range(200):
        c = []
        for t in targets:
            c.append(t["mean"] + rng.normal(0, 0.01 if t["kind"] == "bond" else 3.0))
            c.append({"bond": rng.uniform(1, 5000), "angle": rng.uniform(1, 500)}.get(t["kind"], rng.uniform(0.1, 100)))
        candidates.append(c)
    (tmp / "candidates.txt").write_text("\n".join(" ".join(repr(v) for v in c) for c in candidates) + "\n")
    out = tmp / "objectives.txt"
    results = {}

    def ours():
        subprocess.run([str(DRIVER), str(tmp / "targets.json"), str(tmp / "candidates.txt"), str(out)], check=True)
        results["ours"] = np.array([float(v) for v in out.read_text().split()])
        return len(candidates), 0.0

    def peer():
        results["numpy"] = np.array([peer_objective(targets, c) for c in candidates])
        return len(candidates), 0.0

    print_header("CG distribution objective: 100 bond, 60 angle, 40 dihedral targets, 10^4 samples, 200 candidates",
                 peers=("numpy", "scipy"))
    print("  compared with: our own NumPy/SciPy version of the objective (bench/bench_cg_objective.py), "
          "not a peer library")
    name = "our NumPy version"
    describe({"ours": "whole process: the C++ program (start-up included) reads the targets and candidates, writes "
                      "the objectives as text",
              name: "call: the NumPy/SciPy objective per candidate from a Python loop"})

    def check(_):
        a, b = results["ours"], results["numpy"]
        diff = float(np.abs(a - b).max() / np.abs(b).max()) if a.shape == b.shape else float("inf")
        print(f"  objectives: {len(a)}")
        return agree(name, "ours", "largest difference of the objectives over the largest", diff, 1e-9)

    run_against(ours, name, peer, args.rounds, args.clock, check=check)
    print_load()


if __name__ == "__main__":
    main()
