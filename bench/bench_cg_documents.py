"""Reference target set reading: our strict typed reader against json.loads.

The script makes a set of 400 bond targets with 360-bin histograms (about
3 MB of JSON text). Each repetition reads the text with the CG document
reader of the test extension (every key, kind and length checked, the typed
record built) and with Python's json.loads (a plain tree, no checks).
Rounds are interleaved; the median in-round ratio is printed with both
medians.

    PYTHONPATH=build/sylo-py python3 bench/bench_cg_documents.py
"""

import argparse
import json
import platform
import random

import benchlib
import _sylo_testext as t


def make_set(n_targets=400, bins=360, seed=7):
    rng = random.Random(seed)
    targets = []
    for i in range(n_targets):
        counts = [rng.random() for _ in range(bins)]
        total = sum(counts)
        edges = [round(j * (3.0 / bins), 6) for j in range(bins + 1)]
        targets.append({"kind": "bond", "label": f"b{i}", "beads": [i, i + 1], "members": [[i, i + 1]],
                        "units": "nm", "periodic": False, "mean": rng.uniform(0.3, 0.5), "std": rng.uniform(0.01, 0.05),
                        "samples": rng.randrange(1000, 100000), "domain": [0.0, 3.0], "bin_edges": edges,
                        "probabilities": [float(f"{c / total:.8g}") for c in counts]})
    doc = {"version": 1, "bin_config": {"bond_bin_width_nm": 3.0 / bins, "angle_bin_width_deg": 1.0,
                                        "dihedral_bin_width_deg": 1.0, "bonded_max_range_nm": 3.0},
           "constraints": [], "bonds": targets, "angles": [], "dihedrals": []}
    return json.dumps(doc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    text = make_set()
    out = {}

    def ours():
        for _ in range(args.reps):
            t.cg_read_document("reference_targets", text)
        return 1, 0.0

    def peer():
        for _ in range(args.reps):
            doc = json.loads(text)
        out["peer"] = len(doc["bonds"])
        return 1, 0.0

    # Untimed: our record holds the same targets.
    out["ours"] = len(json.loads(t.cg_read_document("reference_targets", text, echo=True))["bonds"])
    times, _ = benchlib.run_rounds({"ours": ours, "peer": peer}, args.rounds)
    print(f"reference target set: {len(text) / 1e6:.2f} MB, {args.reps} reads x {args.rounds} rounds")
    print(f"ours       : {benchlib.median_both(times, 'ours', 1e3, 'ms')}  targets {out['ours']}")
    print(f"json.loads : {benchlib.median_both(times, 'peer', 1e3, 'ms')}  targets {out['peer']} "
          f"(Python {platform.python_version()})")
    print(f"speed-up (median of in-round ratios, range): {benchlib.ratio_both(times, 'peer', 'ours')}")


if __name__ == "__main__":
    main()
