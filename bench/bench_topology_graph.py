"""Topology-graph document: read and store a 100,000-atom graph.

Makes one chain of 100,000 atoms with bonds (fixed values), then in each
round reads the JSON text and writes the stored text (two-space indentation,
keys sorted) with ours, and does the same with Python's json module
(loads, then dumps with indent=2, sort_keys=True). Ours goes through the
test-only extension until the module exposes the graph writer. Rounds are
interleaved; the median in-round ratio is printed, and the two texts are
compared after parsing (our floats keep their single-precision values).

    PYTHONPATH=build/sylo-py python3 bench/bench_topology_graph.py
"""

import argparse
import json
import sys

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)

import _sylo_testext as t


def make_graph(n):
    return {
        "request_id": "bench", "bundle_id": "bundle",
        "build_plan": {"target_mode": "linear_homopolymer", "realization_mode": "extended",
                       "resolved_sequence": ["A"] * (n // 10), "requested_termini": {"head": "H", "tail": "T"}},
        "atoms": [{"index": i, "name": f"C{i % 10}", "element": "C", "resid": i // 10, "resname": "AAA",
                   "charge_e": 0.125, "mass": 12.0, "atom_type_index": 0, "amber_atom_type": "c3", "lj_class": "C",
                   "position": [1.5 * i, 0.25 * (i % 4), -2.0], "neighbors": [j for j in (i - 1, i + 1) if 0 <= j < n]}
                  for i in range(n)],
        "bonds": [{"a": i, "b": i + 1} for i in range(n - 1)],
        "angles": [{"a": i, "b": i + 1, "c": i + 2} for i in range(n - 2)],
        "dihedrals": [], "impropers": [], "exclusions": [], "branch_points": [], "residue_connections": [],
        "inter_residue_bonds": [], "connection_definitions": [],
        "nonbonded_typing": {"atom_type_indices": [0], "amber_atom_types": ["c3"], "lj_classes": ["C"]},
        "residues": [], "sequence": ["A"], "template_sequence_resnames": ["AAA"], "applied_residue_resnames": ["AAA"],
        "metadata": {"motif_library_size": 0, "token_junction_count": 0},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--atoms", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    benchlib.print_header("topology graph: read and store", peers=())
    text = json.dumps(make_graph(args.atoms))
    contenders = {
        "ours": lambda: t.build_write_document("topology_graph", text),
        "python json": lambda: json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False) + "\n",
    }
    times, results = benchlib.run_rounds(contenders, args.rounds)
    for name in contenders:
        print(f"{name:<12}: {benchlib.median_both(times, name, 1e3, 'ms')}  {len(results[name])} bytes")
    print(f"python {sys.version.split()[0]} json module as the peer")
    print(f"speed-up (median of in-round ratios, range): {benchlib.ratio_both(times, 'python json', 'ours')}")
    ours, peer = json.loads(results["ours"]), json.loads(results["python json"])
    print("same document after parsing:", ours["atoms"] == peer["atoms"] and ours["bonds"] == peer["bonds"])


if __name__ == "__main__":
    main()
