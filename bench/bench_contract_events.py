"""Progress-event validation: kelm_md_agent_validate_event against jsonschema.

Makes 10,000 NDJSON events of all seven kinds (fixed seed), then validates
each line with our reader (text in, report out) and with jsonschema's
Draft7Validator built once from our published event schema (json.loads of
the line, then iter_errors). Rounds are interleaved; the median in-round
ratio is printed with both totals and the count of lines each found valid.

    PYTHONPATH=build/sylo-py python3 bench/bench_contract_events.py
"""

import argparse
import json
import random

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import jsonschema

import sylo_py as s
from interleaved import compare


def make_events(n, seed=7):
    rng = random.Random(seed)
    env = {"schema_version": "kelm-md.agent.v1", "status": "ok", "exit_code": 0, "analysis_count": 3,
           "started_at": "2026-12-17T03:00:00Z", "finished_at": "2026-12-17T03:01:00Z", "elapsed_ms": 60000,
           "results": [{"analysis": "rdf", "out": "rdf.npz", "status": "ok",
                        "artifact": {"path": "rdf.npz", "format": "npz", "bytes": 1024, "sha256": "ab" * 32,
                                     "fields": ["r_nm", "gr"],
                                     "plot_recommendations": [{"plot_type": "line", "title": "RDF",
                                                               "x": {"field": "r_nm", "units": "nm"},
                                                               "y": {"field": "gr"}}]}}]}
    err = {"code": "E_RUNTIME_EXEC", "message": "analysis failed", "context": {"frame": 12}}
    lines = []
    for i in range(n):
        k = i % 7
        pct = rng.uniform(0, 100)
        if k == 0:
            ev = {"event": "run_started", "run_id": f"r{i}", "config_path": "run.json", "dry_run": False,
                  "analysis_count": 3, "completed": 0, "total": 3, "progress_pct": 0}
        elif k == 1:
            ev = {"event": "analysis_started", "index": i % 3, "analysis": "rdf", "out": "rdf.npz",
                  "completed": 1, "total": 3, "progress_pct": pct, "eta_ms": rng.randrange(10**6)}
        elif k == 2:
            ev = {"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf",
                  "frames_processed": rng.randrange(10**5), "frames_total": 100000, "progress_pct": pct}
        elif k == 3:
            ev = {"event": "analysis_completed", "index": 0, "analysis": "rdf", "status": "ok", "out": "rdf.npz",
                  "timing_ms": rng.randrange(10**5), "completed": 2, "total": 3, "progress_pct": pct}
        elif k == 4:
            ev = {"event": "analysis_failed", "index": 1, "analysis": "msd", "error": err, "completed": 2,
                  "total": 3, "progress_pct": pct}
        elif k == 5:
            ev = {"event": "run_completed", "final_envelope": env}
        else:
            ev = {"event": "run_failed", "final_envelope": dict(env, status="error", exit_code=1, error=err)}
        lines.append(json.dumps(ev))
    return lines


def ours(lines):
    return sum(s.kelm_md_agent_validate_event(line)["valid"] for line in lines)


def peer(validator, lines):
    return sum(not any(True for _ in validator.iter_errors(json.loads(line))) for line in lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    benchlib.print_header("progress-event validation", ["jsonschema"])
    lines = make_events(args.events)
    validator = jsonschema.Draft7Validator(s.kelm_md_agent_schema("event"))
    print(f"{args.events} events, {args.rounds} rounds")
    compare(lambda: ours(lines), lambda: peer(validator, lines), args.rounds)

if __name__ == "__main__":
    main()
