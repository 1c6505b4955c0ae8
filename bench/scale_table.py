"""The README's table of split runs on Dask workers, from one recorded run
of bench/bench_scale.py: for each task and worker count, the speed-up over
one process with the workers as dask starts them and without its malloc
setting, and ours over MDAnalysis's own Dask run of the same work, each the
median of the per-round wall-time ratios with their range. A ratio whose
results were not checked equal is not printed.

    PYTHONPATH=build/sylo-py python3 bench/scale_table.py --run --write-readme   # about 12 minutes, >= 9 cores
    PYTHONPATH=build/sylo-py python3 bench/scale_table.py                        # the kept run's table

--run runs bench_scale.py (every task, both malloc settings, 1, 2, 4 and
8 workers, five rounds) with its record in bench/data/scale/; --write-readme
keeps that record and its meta in bench/readme_record/ (scale.jsonl,
scale_meta.json) and replaces the table between the README's markers; it
refuses a run with a problem (a missing check, warm-up or side, too few
rounds, fewer than 8 workers or cores). tests/python/test_bench_table.py
checks the README's table against the kept record.
"""
import argparse
import datetime
import json
import os
import pathlib
import subprocess
import sys
import time

import benchlib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
START, END = "<!-- scale table: bench/scale_table.py -->", "<!-- end of scale table -->"
KEPT = HERE / "readme_record"
RECORD, META = "scale.jsonl", "scale_meta.json"
MIN_ROUNDS, MIN_PEER_ROUNDS, MIN_WORKERS = 5, 3, 8
MAX_START_LOAD = 2.0  # the 1-minute load a run may start at
MODES = ("dask", "plain")
SERIAL, PEER_SERIAL = "sylo_py, one process", "MDAnalysis, one process"
# (task as the table names it, section of bench_scale.py before "; <mode>")
TASKS = [("CA RMSD with a fit, 500 frames", "CA RMSD, fit, 500 frames"),
         ("SASA, 100 frames", "SASA, 100 frames"),
         ("DSSP, 500 frames", "DSSP, 500 frames"),
         ("O-O g(r), 66,816 atoms, 500 frames", "O-O g(r), 500 frames"),
         ("O-O g(r), 66,816 atoms, 8 frames", "O-O g(r), 8 frames")]


def ours(n):
    return f"sylo_py dask, {n} workers"


def peer(n):
    return f"MDAnalysis dask, {n} workers"


def find(records, section, peer_name, ours_name):
    for r in records:
        if r.get("section") == section and r.get("peer") == peer_name and r.get("ours") == ours_name:
            return r
    return None


def number(x):
    return f"{x:.2f}" if x < 10 else f"{x:.1f}" if x < 100 else f"{x:.0f}"


def ms(x):
    return f"{x:.1f}" if x < 100 else f"{x:.0f}"


def cell(row):
    if row is None:
        return "-"
    if not (row.get("check") or {}).get("equal"):
        return "not equal"
    med, lo, hi = row["wall"]
    return f"{number(med)} ({number(lo)}-{number(hi)})"


def worker_counts(records):
    found = set()
    for r in records:
        name = r.get("ours", "")
        if name.startswith("sylo_py dask, "):
            found.add(int(name.split(", ")[1].split()[0]))
    return sorted(found)


def milliseconds(row, who):
    if row is None or not row.get("sides"):
        return None
    return 1e3 * row["sides"][who]["wall"]


def table(records, meta):
    lines = [machine_line(meta), "",
             "| task | workers | one process, N workers (ms) | speed-up over one process | "
             "without dask's malloc setting | ours over MDAnalysis's Dask run | MDAnalysis's own speed-up |",
             "|---|---|---|---|---|---|---|"]
    for task, section in TASKS:
        for n in worker_counts(records):
            main = find(records, f"{section}; dask", SERIAL, ours(n))
            plain = find(records, f"{section}; plain", SERIAL, ours(n))
            against = find(records, f"{section}; dask", peer(n), ours(n))
            # MDAnalysis's own speed-up, printed where its split run's result is ours.
            theirs = find(records, f"{section}; dask", PEER_SERIAL, peer(n))
            if theirs is not None and not theirs.get("check") and against is not None:
                theirs = dict(theirs, check=against.get("check"))
            if main is None:
                continue
            one, many = milliseconds(main, "peer"), milliseconds(main, "ours")
            times = f"{ms(one)}, {ms(many)}" if one is not None else "-"
            lines.append(f"| {task} | {n} | {times} | {cell(main)} | {cell(plain)} | {cell(against)} | "
                         f"{cell(theirs)} |")
    return "\n".join(lines)


def _median(row):
    return row["wall"][0] if row is not None and (row.get("check") or {}).get("equal") else None


def _x(values):
    """'Ax to Bx' (or 'Ax') over the given medians, as the table prints them."""
    lo, hi = number(min(values)), number(max(values))
    return f"{lo}x" if lo == hi else f"{lo}x to {hi}x"


def summary(records, meta):
    """The paragraph under the table: what it says, every figure one of its cells."""
    counts = worker_counts(records)
    if not counts:
        return ""
    top = counts[-1]
    by = {(section, n): (find(records, f"{section}; dask", SERIAL, ours(n)),
                         find(records, f"{section}; plain", SERIAL, ours(n)),
                         find(records, f"{section}; dask", peer(n), ours(n)))
          for _, section in TASKS for n in counts}
    name = dict((s, t.split(",")[0]) for t, s in TASKS)
    out = []
    against = [m for (_, _, a) in by.values() if (m := _median(a)) is not None]
    if against:
        out.append(f"What the table says, from its own figures. Ours is faster than MDAnalysis's "
                   f"own split run at every worker count it was run at, by {_x(against)}.")
    else:
        out.append("What the table says, from its own figures.")
    ones = []
    for section in ("CA RMSD, fit, 500 frames", "DSSP, 500 frames"):
        row = by.get((section, 1), (None,))[0]
        if row is not None and row.get("sides"):
            ones.append((name[section], milliseconds(row, "ours"), milliseconds(row, "peer")))
    if ones:
        out.append("A split run has a cost of its own, which the one-worker rows show ("
                   + ", ".join(f"{n} {ms(o)} against {ms(p)} ms in one process" for n, o, p in ones)
                   + "): Dask handing out its tasks "
                   "and gathering their results, the run's own checks in the calling process and "
                   "each block opening its file.")
    bound = []
    for section in ("CA RMSD, fit, 500 frames", "DSSP, 500 frames"):
        meds = [m for n in counts if (m := _median(by[(section, n)][0])) is not None]
        if meds:
            bound.append(f"{name[section]} {_x(meds)}")
    if bound:
        out.append("CA RMSD and DSSP over 500 frames are bound by reading the XTC, which every "
                   "worker does for its own block (each decodes its frames, up to the protein's "
                   "last atom), so splitting them saves at most the decoding and gains little or "
                   f"nothing ({', '.join(bound)} over 1 to {top} workers); a run of seconds gains.")
    compute = []
    for section in ("SASA, 100 frames", "O-O g(r), 500 frames"):
        main, plain, _ = by[(section, top)]
        meds = [m for m in (_median(main), _median(plain)) if m is not None]
        if meds:
            compute.append(f"{' and '.join(number(m) + 'x' for m in meds)} for "
                           f"{'SASA' if section.startswith('SASA') else 'the g(r)'}")
    one = [m for section in ("SASA, 100 frames", "O-O g(r), 500 frames")
           if (m := _median(by[(section, 1)][0])) is not None]
    if compute:
        out.append(f"SASA and the g(r) are bound by computing: {' and '.join(compute)} on {top} "
                   "workers (with dask's malloc setting and without), short of "
                   f"{top} because the run waits for its slowest block"
                   + (f" and the one-worker rows run their work at {_x(one)} of this process "
                      "on the same cores" if one else "") + ".")
    overlap = total = 0
    for main, plain, _ in by.values():
        if _median(main) is None or _median(plain) is None:
            continue
        total += 1
        overlap += main["wall"][1] <= plain["wall"][2] and plain["wall"][1] <= main["wall"][2]
    if total:
        out.append("What dask's malloc setting costs: a run allocates its large buffers once (the "
                   "chunk storage of one run is kept by the thread for the next, read buffers start "
                   "on a page boundary), so the columns with and without it differ by less than "
                   "their rounds do: their ranges overlap in "
                   + ("every row." if overlap == total else f"{overlap} of {total} rows."))
    return "\n".join(_wrap(" ".join(out)))


def _wrap(text, width=76):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return lines + ([line] if line else [])


def block(records, meta):
    """The README's block between the markers: the table and what it says."""
    text = table(records, meta)
    words = summary(records, meta)
    return f"{text}\n\n{words}" if words else text


def machine_line(meta):
    return (f"Measured on {meta['date']} on {meta['cpu']}, {meta['cpus']} cpus, 1-minute load average "
            f"{meta['load'][0]:.0f}-{meta['load'][1]:.0f} over the run"
            + (f" ({meta['start_load']:.1f} at its start)" if "start_load" in meta else "")
            + f", by `python3 bench/bench_scale.py` "
            f"({meta['minutes']:.0f} minutes): this process on core {meta['caller']}, the k-th worker of a "
            f"cluster on the k-th of cores {', '.join(str(c) for c in meta['workers'])}; {meta['versions']}"
            + (f"; {meta['parts']}" if meta.get("parts") else "")
            + ". Wall time, median of the per-round ratios with their range (above 1: the first is slower).")


def problems(records, meta):
    found = []
    counts = worker_counts(records)
    workers = meta.get("workers", [])
    if (not counts or max(counts) < MIN_WORKERS or len(set(workers)) < MIN_WORKERS
            or meta.get("caller") in workers):
        found.append(f"fewer than {MIN_WORKERS} workers, each on a core of its own")
    # Runs logged since the script says its load at the start carry it.
    if meta.get("start_load", 0.0) > MAX_START_LOAD:
        found.append(f"started at a 1-minute load of {meta['start_load']:.1f}, above {MAX_START_LOAD:g}")
    for r in records:
        if "ours" not in r:
            continue
        what = f"{r['section']}: {r['ours']} against {r['peer']}"
        if not r.get("check") and not r["ours"].startswith("MDAnalysis"):
            found.append(f"{what}: no equality check")
        if not r.get("warmup"):
            found.append(f"{what}: no warm-up round")
        if not r.get("sides"):
            found.append(f"{what}: no times of each side")
        # The g(r) set against MDAnalysis (about 2 s a frame on its side) runs fewer rounds.
        least = MIN_PEER_ROUNDS if r["section"].startswith(TASKS[-1][1]) else MIN_ROUNDS
        if r.get("rounds", 0) < least:
            found.append(f"{what}: {r.get('rounds')} rounds")
        if r.get("cpu_model") != meta.get("cpu"):
            found.append(f"{what}: measured on {r.get('cpu_model')}, not {meta.get('cpu')}")
    for task, section in TASKS:
        for mode in MODES:
            if not any(r.get("section") == f"{section}; {mode}" for r in records) and not (
                    mode == "plain" and "8 frames" in section):
                found.append(f"{task}: no rows {mode}")
    return found


def meta_of(records, log, minutes):
    """What the machine line names, from the record and the script's log."""
    head = log.splitlines()
    versions = head[2].strip() if len(head) > 2 else ""
    cores_line = next((line for line in head if "this process on core" in line), "")
    caller = int(cores_line.split("core ")[1].split(";")[0]) if cores_line else -1
    workers = json.loads(cores_line.split("cores ")[1]) if cores_line else []
    loads = [r["load"] for r in records if "load" in r]
    start = next((line for line in head if "at the start:" in line), "")
    extra = {"start_load": float(start.split("load ")[1].split()[0])} if start else {}
    return {"date": datetime.date.today().isoformat(), "cpu": records[0]["cpu_model"] if records else "",
            "cpus": os.cpu_count(), "versions": versions, "caller": caller, "workers": workers,
            "minutes": minutes, "load": [min(loads), max(loads)] if loads else [0, 0], **extra}


def replace_readme(path, text):
    benchlib.replace_block(path, START, END, text)


def run(out):
    out.mkdir(parents=True, exist_ok=True)
    record, log = out / RECORD, out / "bench_scale.log"
    record.unlink(missing_ok=True)
    t0 = time.time()
    with open(log, "w") as f:
        done = subprocess.run([sys.executable, str(HERE / "bench_scale.py"), "--rounds", str(MIN_ROUNDS),
                               "--peer-rounds", str(MIN_PEER_ROUNDS), "--max-load", str(MAX_START_LOAD)],
                              stdout=f, stderr=subprocess.STDOUT,
                              env=dict(os.environ, SYLO_BENCH_RECORD=str(record)), cwd=ROOT)
    if done.returncode:
        raise SystemExit(f"bench_scale.py failed (exit {done.returncode}): see {log}")
    return record, log, (time.time() - t0) / 60


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--run", action="store_true", help="run bench_scale.py first")
    ap.add_argument("--out", default=str(HERE / "data" / "scale"), help="folder of the run's record and log")
    ap.add_argument("--minutes", type=float, help="with --from-log: the run's length")
    ap.add_argument("--from-log", action="store_true", help="take the run already in --out (its record and log)")
    ap.add_argument("--write-readme", action="store_true", help="keep the run and replace the README's table")
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    if args.run or args.from_log:
        if args.run:
            record, log, minutes = run(out)
        else:
            record, log, minutes = out / RECORD, out / "bench_scale.log", args.minutes or 0.0
        records = [json.loads(line) for line in record.read_text().splitlines()]
        meta = meta_of(records, log.read_text(), minutes)
        second = out / "bench_scale.plain.log"
        if args.from_log and second.exists():
            other = meta_of(records, second.read_text(), minutes)
            meta["parts"] = ("the rounds without dask's malloc setting ran as a second invocation "
                             f"(`--malloc plain`) right after the first, this process on core {other['caller']}, "
                             f"workers on cores {', '.join(str(c) for c in other['workers'])}")
    else:
        records = [json.loads(line) for line in (KEPT / RECORD).read_text().splitlines()]
        meta = json.loads((KEPT / META).read_text())
    text = block(records, meta)
    print(text)
    found = problems(records, meta)
    for line in found:
        print(f"problem: {line}", file=sys.stderr)
    if args.write_readme:
        if found:
            raise SystemExit(f"{len(found)} problems in the record (listed above): the README keeps its table")
        KEPT.mkdir(exist_ok=True)
        (KEPT / RECORD).write_text("".join(json.dumps(r) + "\n" for r in records))
        (KEPT / META).write_text(json.dumps(meta, indent=1) + "\n")
        replace_readme(ROOT / "README.md", text)


if __name__ == "__main__":
    main()
