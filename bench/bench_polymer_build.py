"""Polymer build run, request file to every artifact through build_agent_run:
the example bundle's homopolymer at n_repeat N (default 100,000; one atom per
residue), extended and random_walk. Past 9,999 residues the coordinates are
written as mmCIF. Targets on one core: 5 s extended, 15 s random walk at
100,000. No peer builds from these documents, so this prints our CPU time
(user + system) and wall time and the run's own phase times (timings_ms)
only.

    PYTHONPATH=build/sylo-py python3 bench/bench_polymer_build.py [n_repeat ...]
"""
import json
import sys
import tempfile
import time

import benchlib  # noqa: I001 (first: it fixes the thread counts)

import sylo_py


def main():
    for n in [int(a) for a in sys.argv[1:]] or [100_000]:
        run_size(n)


def run_size(n):
    with tempfile.TemporaryDirectory() as folder:
        bundle = f"{folder}/src/source.bundle.json"
        sylo_py.build_agent_write_example_bundle(bundle)
        for mode in ("extended", "random_walk"):
            req = sylo_py.build_agent_example(mode, bundle)
            req["target"]["n_repeat"] = n
            req["realization"] = {"conformation_mode": mode, "seed": 7}
            req["validation"] = {"depth": "shallow", "cache_mode": "off", "cache_dir": None}
            req["artifacts"] = {k: (f"{folder}/{mode}/{v}" if v else v) for k, v in req["artifacts"].items()}
            req["artifacts"]["raw_coordinates"] = None
            path = f"{folder}/{mode}.json"
            with open(path, "w") as f:
                json.dump(req, f)
            c0, t0 = benchlib.cpu_seconds(), time.perf_counter()
            code, env = sylo_py.build_agent_run(open(path).read())
            wall = time.perf_counter() - t0
            cpu = benchlib.cpu_seconds() - c0
            if code not in (0, 3):
                print(f"{mode}: exit {code}: {env['errors'][0]['message']}")
                continue
            phases = ", ".join(f"{k} {v} ms" for k, v in env["summary"]["timings_ms"].items())
            print(f"{mode:12s} n_repeat {n}: {cpu:.2f} s CPU, {wall:.2f} s wall; {phases}")


if __name__ == "__main__":
    main()
