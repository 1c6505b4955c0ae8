"""Run-request validation: kelm_md_agent_validate_request against jsonschema.

One request holds the first catalog example of each of the 58 analyses.
Each repetition validates its text with our validator (text in, report with
the normalised request out) and with jsonschema's Draft7Validator built once
from our published request schema (json.loads of the text, then
iter_errors). Rounds are interleaved; the median in-round ratio is printed
with both totals and both verdicts.

    PYTHONPATH=build/sylo-py python3 bench/bench_contract_request.py
"""

import argparse
import json

import jsonschema

import sylo_py as s
from interleaved import compare


def make_request():
    analyses = [entry["examples"][0] for entry in s.kelm_md_agent_contract_catalog()["analyses"]]
    return json.dumps({"version": "kelm-md.agent.v1", "system": {"path": "system.gro"},
                       "trajectory": {"path": "traj.xtc"}, "analyses": analyses})


def ours(text, reps):
    ok = True
    for _ in range(reps):
        ok = s.kelm_md_agent_validate_request(text)["valid"]
    return ok


def peer(validator, text, reps):
    ok = True
    for _ in range(reps):
        ok = not any(True for _ in validator.iter_errors(json.loads(text)))
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    text = make_request()
    validator = jsonschema.Draft7Validator(s.kelm_md_agent_schema("request"))
    print(f"request of 58 analyses ({len(text)} bytes), {args.reps} validations x {args.rounds} rounds")
    compare(lambda: ours(text, args.reps), lambda: peer(validator, text, args.reps), args.rounds)

if __name__ == "__main__":
    main()
