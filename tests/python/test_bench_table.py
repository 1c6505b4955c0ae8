"""The README speed table generator: its rows point at contenders the
scripts really have, it prints only ratios whose results were checked
equal, it refuses a record without checks, warm-ups, the work of each
side, five rounds or the CPU it names, it pins each script to one core,
says why CPU and wall ratios part and how much the read rows moved between
their two runs, and it rewrites only the marked block of the README, which
must be the output of the run kept beside the scripts; and the table of
split runs on Dask workers, which holds to its own recorded run too."""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import readme_table  # noqa: E402
import scale_table  # noqa: E402


def test_rows_and_full_runs_name_scripts_contenders_and_rounds_that_exist():
    scripts = {name.removesuffix(".py") for name, _, _ in readme_table.SCRIPTS}
    for task, _, _, sels in readme_table.ROWS:
        for sel in sels:
            assert sel["script"] in scripts, task
            source = (ROOT / "bench" / f"{sel['script']}.py").read_text()
            assert f'"{sel["ours"]}"' in source, (task, sel["ours"])
    assert {name for name, _, _ in readme_table.REPEATS} <= {name for name, _, _ in readme_table.SCRIPTS}
    for name, full, quick in readme_table.SCRIPTS + readme_table.REPEATS:
        assert (ROOT / "bench" / name).exists()
        # Rounds are given as --rounds N, --seeds N, or alone (bench_peptide).
        given = [int(a) for a in full if a.isdigit()]
        assert given and min(given) >= readme_table.MIN_ROUNDS, (name, full)


CHECK = {"what": "largest difference (A)", "diff": 1e-5, "tolerance": 1e-3, "equal": True}
WORK = {"ours": "call: reads the files", "peer": "call: reads the files"}


def meta(**kw):
    return {"date": "2026-12-18", "cpu": "Test CPU", "cpus": 8, "versions": "sylo_py abc1234", "quick": False,
            "failed": [], "minutes": 30.0, "load": [2.0, 9.4], **kw}


def ratio(script, section, peer, ours, cpu, wall, load, **kw):
    return {"script": script, "section": section, "peer": peer, "ours": ours, "cpu": cpu, "wall": wall,
            "rounds": 5, "warmup": True, "check": CHECK, "work": WORK, "cpu_model": "Test CPU", "load": load, **kw}


def test_table_prints_checked_ratios_and_leaves_out_the_rest():
    unequal = dict(CHECK, diff=0.05, equal=False)
    records = [
        # The first record of a selection wins; section and peer match as prefixes.
        ratio("bench_rdf", "", "gmx rdf, whole process", "sylo_py, whole process", [22.49, 19.6, 23.4],
              [28.5, 20.0, 30.0], 21.2),
        ratio("bench_rdf", "", "gmx rdf, whole process", "sylo_py, whole process", [1.0, 1.0, 1.0],
              [1.0, 1.0, 1.0], 1.0),
        ratio("bench_dssp", "protein first", "MDTraj load + compute_dssp (from file)", "sylo_py PyDsspPlan (from file)",
              [1.344, 1.24, 1.47], [1.41, 1.3, 1.5], 40),
        ratio("bench_region_area", "", "shapely", "ours (inside region_union_area)", [51.2, 49.2, 61.5], None, 10),
        ratio("bench_read", "XTC", "MDAnalysis XTCFile.read_direct", "sylo_py read_chunk_into, 1 frame",
              [5.0, 5.0, 5.0], [4.7, 4.7, 4.7], 3),
        # The cost of read_chunk()'s default against read_chunk_into, quoted under the table.
        ratio("bench_read", "XTC", "sylo_py read_chunk()", "sylo_py read_chunk_into, 1 frame",
              [1.9, 1.8, 2.0], [1.9, 1.8, 2.0], 3),
        # A failed check and a missing one: neither is printed, both are said why.
        ratio("bench_superpose", "protein first", "MDTraj load + superpose", "sylo_py PySuperposeTrajectoryPlan",
              [4.0, 3.9, 4.1], [4.0, 3.9, 4.1], 5, check=unequal),
        ratio("bench_superpose", "protein last", "MDTraj load + superpose", "sylo_py PySuperposeTrajectoryPlan",
              [3.0, 2.9, 3.1], [3.0, 2.9, 3.1], 5, check=None),
        ratio("bench_dihedrals", "imaged, protein last", "MDTraj", "sylo_py PyRamaPlan", [12.0, 11.0, 13.0],
              [12.0, 11.0, 13.0], 4, check=unequal),
        {"script": "bench_density", "section": "", "figure": "sylo_py whole process", "seconds": 0.69,
         "cpu_model": "Test CPU"},
        # The frame-numbered runs: one cell per file, against the peer and against our full run.
        ratio("bench_skip", "XTC, protein last", "MDAnalysis u.trajectory[::10], offsets built",
              "sylo_py every 10th frame", [8.5, 8.0, 9.0], [8.5, 8.0, 9.0], 2),
        ratio("bench_skip", "DCD", "sylo_py every frame", "sylo_py last frame", [7.0, 6.5, 7.5],
              [7.0, 6.5, 7.5], 2),
        ratio("bench_skip", "DCD", "sylo_py every frame", "sylo_py every 10th frame", [5.0, 4.5, 5.5],
              [5.0, 4.5, 5.5], 2),
        # Figures the notes under the table quote.
        *({"script": "bench_peptide", "section": "500 x 20-mer", "figure": f"500 x 20-mer {who} {clock}",
           "seconds": secs, "cpu_model": "Test CPU"}
          for (who, clock), secs in {("ours", "CPU"): 0.12, ("ours", "wall"): 0.24, ("peer", "CPU"): 17.3,
                                     ("peer", "wall"): 17.4}.items()),
        *({"script": "bench_skip", "section": "TRR", "figure": f"TRR {what} run", "seconds": secs,
           "cpu_model": "Test CPU"} for what, secs in (("protein", 0.064), ("every-atom", 0.178))),
    ]
    text = readme_table.table(records, meta(failed=["bench_lipid"]))
    rows = {line.split(" | ")[0].lstrip("| "): line for line in text.splitlines() if line.startswith("| ")}
    lines = text.splitlines()
    assert lines[0].startswith("Measured on 2026-12-18 on Test CPU, 8 cpus, 1-minute load average 2-9")
    assert "| 22.5 (19.6-23.4) | 28.5 | 21 |" in rows["O-O g(r), 500 frames, whole process"]
    # One of two selections recorded: the other cell is a dash, the load is the one seen.
    assert "| 1.34 (1.24-1.47) / - | 1.41 / - | 40 |" in rows["DSSP, 500 frames, protein first / last"]
    # A C++ driver against a peer's Python call is a note under the table, not a row.
    assert not any(task.startswith("region union areas") for task in rows)
    cpp = next(line for line in lines if line.startswith("C++-level figures"))
    assert "region union areas, inside the C++ call, `bench/region_area_bench.cpp` against shapely" in cpp
    assert "51.2x (49.2-61.5)" in cpp
    # No peer given for the row: the recorded (fastest) one is named.
    assert "| MDAnalysis XTCFile.read_direct | 5.00 / - / - | 4.70 / - / - | 3 |" in text
    assert rows["lipids: leaflets and area per lipid"].endswith("| failed |  |  |")
    assert rows["MSD, 22,272 OW x 1,000 frames, FFT"].endswith("| not run |  |  |")
    # Both superposition ratios unequal or unchecked: the row is not printed.
    assert "superposition, protein first / last" not in rows
    assert "| 12.0 (11.0-13.0)" not in text and "φ/ψ with imaging, protein first / last" not in rows
    note = next(line for line in lines if line.startswith("Not printed"))
    assert "largest difference (A) 0.05, above the tolerance 0.001" in note and "no equality check recorded" in note
    assert "`read_chunk()` at its default chunk takes 1.90x (XTC) the CPU time of `read_chunk_into`" in text
    every_10th = next(line for task, line in rows.items() if task.startswith("Rg of the protein on every 10th"))
    assert "| - / 8.50 (8.00-9.00) / - / - | - / 8.50 / - / - | 2 |" in every_10th
    assert "| - / - / - / 7.00 (6.50-7.50) |" in next(line for task, line in rows.items()
                                                     if task.startswith("every frame over the last"))
    assert "ours waits for the file system for 120 ms of its 240 ms, which its CPU time (120 ms)" in text
    close = [dict(r, seconds=0.13) if r.get("figure") == "500 x 20-mer ours wall" else r for r in records]
    assert readme_table.peptide_note(close) == []  # the two ratios agree: nothing to explain
    assert "over the protein's 3,341 atoms it takes 64 ms of CPU, over all 47,681 atoms 178 ms" in text
    assert "every 10th frame costs 0.20 of a run over every frame, the last frame alone 0.143." in text
    assert sum(line.startswith("| ") for line in lines) == len(readme_table.ROWS) - 2 + 1  # and the header


def test_machine_line_names_rows_merged_from_a_run_of_their_own():
    line = readme_table.machine_line(meta())
    assert line.startswith("Measured on 2026-12-18") and "Merged" not in line
    merged = readme_table.machine_line(meta(rerun={"bench_sasa": "run again alone the same day"}))
    assert merged.endswith(" Merged into this record from a run of one script alone: the rows of "
                           "`bench_sasa`, run again alone the same day.")


def test_a_run_of_some_scripts_merges_into_the_kept_record_in_place_of_their_rows():
    def row(script, ours, cpu, run=1):
        return ratio(script, "", "peer", ours, [cpu] * 3, [cpu] * 3, 1, run=run)
    kept = [row("bench_read", "a", 1.0), row("bench_read", "b", 1.0), row("bench_skip", "c", 2.0),
            row("bench_read", "a", 1.1, run=2)]
    old = meta(seconds={"bench_read.py": 80, "bench_skip.py": 9, "bench_read.py (run 2)": 90},
               cores={"bench_read.py": 14, "bench_skip.py": 14, "bench_read.py (run 2)": 14}, repeat_minutes=42.0,
               rerun={"bench_skip.py": "run again alone earlier"})
    new = [row("bench_read", "a", 3.0), row("bench_read", "a", 3.1, run=2)]
    run = {"date": "2026-12-31", "revision": "abc9999", "load": [4.2, 7.6], "seconds": {"bench_read.py": 70,
           "bench_read.py (run 2)": 71}, "cores": {"bench_read.py": 3, "bench_read.py (run 2)": 3},
           "started": {"bench_read.py": 0.0, "bench_read.py (run 2)": 1.2}, "repeat_minutes": 1.2}
    records, out = readme_table.merge(kept, old, new, run, "once frames were read once")
    assert [(r["ours"], r["cpu"][0]) for r in records] == [("a", 3.0), ("a", 3.1), ("c", 2.0)]
    assert out["seconds"] == {"bench_read.py": 70, "bench_skip.py": 9, "bench_read.py (run 2)": 71}
    assert out["cores"]["bench_read.py"] == 3 and out["repeat_minutes"] == 1.2
    assert out["rerun"] == {"bench_skip.py": "run again alone earlier", "bench_read.py": "run again alone on "
                            "2026-12-31 (1-minute load 8, core 3) at sylo_py abc9999, once frames were read once"}
    assert old["cores"]["bench_read.py"] == 14 and "bench_read.py" not in old["rerun"]  # the kept meta untouched
    line = readme_table.machine_line(out)
    assert line.endswith("the rows of `bench_skip.py`, run again alone earlier; the rows of `bench_read.py`, run "
                         "again alone on 2026-12-31 (1-minute load 8, core 3) at sylo_py abc9999, once frames were "
                         "read once.")


def test_the_readme_takes_only_a_whole_run(tmp_path, monkeypatch):
    record = tmp_path / "record.jsonl"
    record.write_text(json.dumps(ratio("bench_msd", "", "MDAnalysis", "ours", [6.0, 5.5, 6.5], [6.0, 5.5, 6.5],
                                       3)) + "\n")
    (tmp_path / "meta.json").write_text(json.dumps(meta()))
    readme = tmp_path / "README.md"
    readme.write_text(f"{readme_table.START}\nold\n{readme_table.END}\n")
    monkeypatch.setattr(readme_table, "ROOT", tmp_path)
    monkeypatch.setattr(readme_table, "KEPT", tmp_path / "kept")
    monkeypatch.setattr(sys, "argv", ["readme_table.py", "--from-record", str(record), "--only", "bench_msd",
                                      "--write-readme"])
    with pytest.raises(SystemExit, match="one run of all"):
        readme_table.main()
    assert readme.read_text() == f"{readme_table.START}\nold\n{readme_table.END}\n"
    assert not (tmp_path / "kept").exists()


@pytest.mark.parametrize("change, quick, found", [
    ({}, False, None),
    ({"check": None}, False, "no equality check"),
    ({"warmup": False}, False, "no warm-up round"),
    ({"rounds": 3}, False, "3 rounds, fewer than 5"),
    ({"rounds": 1}, True, None),  # a quick run has one round; it never reaches the README
    ({"work": {"ours": "call: reads the files", "peer": None}}, False, "the work each side times is not recorded"),
    ({"work": None}, False, "the work each side times is not recorded"),
    ({"cpu_model": "Intel Xeon"}, False, "measured on 'Intel Xeon', the machine line names 'Test CPU'"),
])
def test_problems_keep_a_record_out_of_the_readme(change, quick, found):
    r = ratio("bench_msd", "", "MDAnalysis", "ours", [6.0, 5.5, 6.5], [6.0, 5.5, 6.5], 3)
    out = readme_table.problems([{**r, **change}], meta(quick=quick))
    if found is None:
        assert out == []
    else:
        assert len(out) == 1 and found in out[0], out
    # A figure measured on another CPU than the run names is a problem too.
    fig = {"script": "bench_density", "section": "", "figure": "XTC decode floor", "seconds": 0.3,
           "cpu_model": "Other CPU"}
    assert "measured on 'Other CPU'" in readme_table.problems([fig], meta())[0]


def test_readme_block_is_replaced_and_nothing_else(tmp_path):
    readme = (ROOT / "README.md").read_text()
    assert readme.count(readme_table.START) == 1 and readme.count(readme_table.END) == 1
    path = tmp_path / "README.md"
    path.write_text(readme)
    readme_table.replace_readme(path, "NEW TABLE")
    out = path.read_text()
    head, tail = readme.split(readme_table.START)[0], readme.split(readme_table.END)[1]
    assert out == f"{head}{readme_table.START}\nNEW TABLE\n{readme_table.END}{tail}"
    path.write_text("no markers here\n")
    with pytest.raises(SystemExit, match="markers"):
        readme_table.replace_readme(path, "NEW TABLE")
    assert path.read_text() == "no markers here\n"


FAKE = """
import benchlib
benchlib.section('protein last')
benchlib.describe({'a': 'whole process: writes XVG', 'b': 'whole process: writes a text table'})
t, _ = benchlib.run_rounds({'a': lambda: (1, 0.0), 'b': lambda: (1, 0.0)}, 5)
a, b = [2.0, 4.0, 3.0, 3.0, 3.0], [1.0] * 5
t = benchlib.Rounds({'a': a, 'b': b, 'c': a}, {'a': a, 'b': b, 'c': a}, {'a': [3.0] * 5, 'b': b, 'c': a}, t.warmup)
benchlib.agree('a', 'b', 'largest difference (A)', 2e-4, 1e-3)
benchlib.print_ratio(t, 'b', ['a'])
benchlib.section('protein first')
benchlib.print_ratio(t, 'b', ['a'])  # no check in this section
benchlib.agree('c', 'b', 'largest difference (A)', 0.5, 1e-3)
benchlib.print_ratio(t, 'b', ['c'])  # unequal: no ratio at all
"""


def test_recorded_ratio_reaches_the_file_with_its_check_rounds_warmup_work_and_cpu(tmp_path):
    """A script's printed ratio lands in SYLO_BENCH_RECORD as the table reads it."""
    record = tmp_path / "record.jsonl"
    script = tmp_path / "bench_fake.py"
    script.write_text(FAKE)
    env = {"PYTHONPATH": str(ROOT / "bench"), "SYLO_BENCH_RECORD": str(record), "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, check=True).stdout
    assert "ratio b / a: CPU 3.00x (2.00-4.00), wall 3.00x (3.00-3.00)" in out
    assert "NOT EQUAL" in out and "no ratio of b against c" in out
    checked, unchecked = [json.loads(line) for line in record.read_text().splitlines()]
    assert checked["script"] == "bench_fake" and checked["section"] == "protein last"
    assert (checked["peer"], checked["ours"], checked["cpu"], checked["wall"]) == ("a", "b", [3.0, 2.0, 4.0],
                                                                                  [3.0, 3.0, 3.0])
    assert checked["rounds"] == 5 and checked["warmup"] is True
    assert checked["check"] == {"what": "largest difference (A)", "diff": 2e-4, "tolerance": 1e-3, "equal": True}
    assert checked["work"] == {"ours": "whole process: writes a text table", "peer": "whole process: writes XVG"}
    assert checked["cpu_model"] == readme_table.benchlib.cpu_model()
    # The ratio recorded without its check keeps the run out of the README.
    assert unchecked["check"] is None
    found = readme_table.problems([checked, unchecked], meta(cpu=readme_table.benchlib.cpu_model()))
    assert found == ["bench_fake 'protein first': b against a: no equality check"]


def test_readme_table_is_its_recorded_run():
    """The table in the README is the output of the run kept in
    bench/readme_record/, and that run passes every check."""
    kept = readme_table.KEPT / "record.jsonl"
    if not kept.exists():
        pytest.skip("no run kept yet: bench/readme_table.py --write-readme keeps it")
    records = [json.loads(line) for line in kept.read_text().splitlines()]
    meta_ = json.loads((readme_table.KEPT / "meta.json").read_text())
    assert readme_table.problems(records, meta_) == []
    # A run kept before scripts were pinned to a core (its meta names no
    # cores) was made without the rules of run_problems; --write-readme
    # keeps only runs that pass them.
    if "cores" in meta_:
        assert readme_table.run_problems(records, meta_) == []
    readme = (ROOT / "README.md").read_text()
    block = readme.split(readme_table.START)[1].split(readme_table.END)[0]
    assert block == f"\n{readme_table.table(records, meta_)}\n"


@pytest.mark.parametrize("equal", [True, False])
def test_results_are_checked_on_the_warm_up_round_before_any_round_is_timed(equal, capsys):
    benchlib = readme_table.benchlib
    calls = {"a": 0, "b": 0}
    seen = []

    def contender(name):
        def run():
            calls[name] += 1
            return 1, float(calls[name])
        return run

    def check(results):
        seen.append((dict(calls), dict(results)))
        benchlib.section("warm-up check")
        return benchlib.agree("a", "b", "difference", 0.0 if equal else 1.0, 0.5)

    times, _ = benchlib.run_rounds({"a": contender("a"), "b": contender("b")}, 3, check=check)
    # The check saw the warm-up round's results only, before any timed call.
    assert seen == [({"a": 1, "b": 1}, {"a": (1, 1.0), "b": (1, 1.0)})]
    assert calls == ({"a": 4, "b": 4} if equal else {"a": 1, "b": 1})
    assert [len(v) for v in times.values()] == ([3, 3] if equal else [0, 0])
    benchlib.print_ratio(times, "b", ["a"])
    out = capsys.readouterr().out
    assert ("ratio b / a" in out) == equal and ("no timed rounds" in out) != equal


def sides(ours_cpu, ours_wall, peer_cpu, peer_wall, voluntary=2, involuntary=1):
    return {"ours": {"cpu": ours_cpu, "wall": ours_wall, "voluntary": voluntary, "involuntary": involuntary},
            "peer": {"cpu": peer_cpu, "wall": peer_wall, "voluntary": voluntary, "involuntary": involuntary}}


def test_cpu_and_wall_ratios_that_part_say_why_and_which_a_user_meets():
    records = [
        # The peer runs threads on several cores: its CPU time exceeds its wall time.
        ratio("bench_lipid", "", "lipyphilic", "sylo_py", [47.3, 45.6, 53.2], [37.2, 36.6, 42.7], 1,
              sides=sides(0.30, 0.30, 14.2, 11.2)),
        # Ours was preempted (more involuntary switches than voluntary): the CPU ratio holds on a free core.
        ratio("bench_msd", "", "MDAnalysis", "ours", [6.0, 5.5, 6.5], [4.0, 3.8, 4.4], 1,
              sides=sides(1.0, 1.5, 6.0, 6.0, voluntary=3, involuntary=400)),
        # Ours waits for its own files: the wall ratio is the one a user meets.
        ratio("bench_qm_inspect", "", "cclib ccread", "ours", [66.5, 52.2, 73.9], [50.0, 48.0, 52.0], 1,
              sides=sides(0.10, 0.133, 6.65, 6.65, voluntary=500, involuntary=2)),
        # Within the limit: no note.
        ratio("bench_docking", "", "MDAnalysis HydrogenBondAnalysis", "sylo_py PyDockingPlan", [8.7, 8.0, 9.0],
              [8.0, 7.9, 8.1], 1, sides=sides(1.0, 1.09, 8.7, 8.7)),
        # Parted, with no times of each side: the run cannot go into the README.
        ratio("bench_dssp", "protein first", "MDTraj", "sylo_py PyDsspPlan (from file)", [15.4, 13.2, 17.0],
              [11.0, 10.0, 12.0], 1, cores=[3]),
    ]
    for r in records[:4]:
        r["cores"] = [3]
    text = readme_table.table(records, meta())
    note = next(line for line in text.splitlines() if line.startswith("CPU and wall ratios that part"))
    assert ("lipids: leaflets and area per lipid (sylo_py): 47.3 by CPU, 37.2 by wall: lipyphilic runs on more "
            "than one core at once (14.2 s of CPU in 11.2 s); the wall ratio, 37.2, is the one a user meets") in note
    assert ("MSD, 22,272 OW x 1,000 frames, FFT (ours): 6.00 by CPU, 4.00 by wall: ours is off the processor for "
            "500 ms of its 1.50 s without waiting for anything of its own (3 voluntary, 400 involuntary context "
            "switches a round): other work on the machine had its core; the CPU ratio, 6.00, is the one a user "
            "meets") in note
    assert ("(54 kB), from the file (ours): 66.5 by CPU, 50.0 by wall: ours is off the processor for 33.0 ms of its "
            "133 ms, waiting for its own reads, writes or children (500 voluntary context switches a round); the wall "
            "ratio, 50.0, is the one a user meets") in note
    assert "H-bonds" not in note and "DSSP" not in note
    found = readme_table.run_problems(records, meta())
    assert found == ["DSSP, 500 frames, protein first / last (protein first): CPU and wall ratios part by 40% and the record holds "
                     "no times of each side to say why"]


def read_rows(run, xtc, trr, cores=(2,)):
    """The read rows' read_chunk_into cells of one run of bench_read."""
    return [ratio("bench_read", section, "MDTraj XTCTrajectoryFile.read, 16 frames", "sylo_py read_chunk_into, 1 frame",
                  [v, v, v], [v, v, v], 1, run=run, cores=list(cores), sides=sides(0.1 * v0 / v, 0.1, 0.1 * v0, 0.1))
            for section, v, v0 in (("XTC", xtc, 6.0), ("TRR", trr, 14.0))]


def test_the_read_rows_run_twice_and_the_note_says_how_much_they_moved():
    records = read_rows(1, 6.0, 14.0) + read_rows(2, 6.3, 11.9)
    m = meta(repeat_minutes=47.5, cores={"bench_read.py": 2, "bench_read.py (run 2)": 5})
    text = readme_table.table(records, m)
    # The table shows the first run; the second one only moves the note.
    assert "| 6.00 / - / - | 6.00 / - / - |" in text
    assert "each script pinned to one core (2, 5: meta.json names each script's)" in text.splitlines()[0]
    note = next(line for line in text.splitlines() if line.startswith("How much a row moves"))
    assert ("`bench/bench_read.py` ran a second time at the end of this run, 48 minutes after the first, and its 2 "
            "read-row figures moved by 5% to 15% (median 10%) on CPU, the most `read_chunk_into, 1 frame` on TRR: "
            "14.0, then 11.9") in note
    assert readme_table.run_problems(records, m) == []
    # Once only, or off one core: kept out of the README.
    assert readme_table.run_problems(read_rows(1, 6.0, 14.0), m) == [
        "bench_read: run once; the note on how much a row moves needs its second run"]
    unpinned = readme_table.run_problems(read_rows(1, 6.0, 14.0, cores=(0, 1)) + read_rows(2, 6.0, 14.0), m)
    assert len(unpinned) == 2 and "measured on cores [0, 1], not one" in unpinned[0]


def test_the_quietest_core_is_the_one_idle_longest(monkeypatch):
    ticks = iter([{0: 10, 1: 10, 2: 10, 3: 10}, {0: 11, 1: 90, 2: 60, 3: 20}])
    monkeypatch.setattr(readme_table, "idle_ticks", lambda: next(ticks))
    assert readme_table.quiet_core([0, 2, 3], look=0) == 2
    monkeypatch.setattr(readme_table, "idle_ticks", dict)  # no /proc/stat
    assert readme_table.quiet_core([0, 2, 3], look=0) == 3


PINNED = """
import os, sys
sys.path.insert(0, {bench!r})
import benchlib
benchlib.describe({{'a': 'call: the peer', 'b': 'call: ours'}})
t, _ = benchlib.run_rounds({{'a': lambda: (1, 0.0), 'b': lambda: (1, 0.0)}}, 1)
benchlib.agree('a', 'b', 'difference', 0.0, 1.0)
benchlib.print_ratio(t, 'b', ['a'])
print('affinity', sorted(os.sched_getaffinity(0)))
"""


def test_each_script_runs_pinned_to_one_core_and_read_rows_run_twice(tmp_path, monkeypatch):
    (tmp_path / "bench_fake.py").write_text(PINNED.format(bench=str(ROOT / "bench")))
    monkeypatch.setattr(readme_table, "HERE", tmp_path)
    monkeypatch.setattr(readme_table, "SCRIPTS", [("bench_fake.py", ["5"], ["1"])])
    monkeypatch.setattr(readme_table, "REPEATS", [("bench_fake.py", ["5"], ["1"])])
    monkeypatch.setattr(readme_table, "DATA_MAKERS", [])
    monkeypatch.setattr(readme_table, "versions", lambda: "test versions")
    monkeypatch.setattr(readme_table, "quiet_core", max)
    args = argparse.Namespace(out=str(tmp_path / "out"), only=None, quick=True, core=None)
    record, m = readme_table.run(args)
    core = max(os.sched_getaffinity(0))
    assert m["cores"] == {"bench_fake.py": core, "bench_fake.py (run 2)": core} and m["failed"] == []
    assert (tmp_path / "out" / "bench_fake.log").read_text().strip().endswith(f"affinity [{core}]")
    assert (tmp_path / "out" / "bench_fake.run2.log").exists()
    rows = [json.loads(line) for line in record.read_text().splitlines()]
    assert [(r["run"], r["cores"]) for r in rows] == [(1, [core]), (2, [core])]
    assert rows[0]["sides"]["ours"]["cpu"] >= 0 and "voluntary" in rows[0]["sides"]["peer"]
    assert readme_table.run_problems(rows, m) == []


def test_each_read_cell_is_set_against_the_fastest_reader_of_either_kind(tmp_path, monkeypatch, capsys):
    import bench_read

    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("SYLO_BENCH_RECORD", str(record))
    one = [readme_table.INTO, readme_table.ONE, readme_table.DEFAULT]
    many = ["sylo_py read_chunk_into, 16 frames"]
    per_frame = ["MDAnalysis XTCFile.read_direct", "MDAnalysis XTCFile.read"]
    chunked = ["MDTraj XTCTrajectoryFile.read, 16 frames"]
    # MDTraj's chunks are the fastest read, MDAnalysis's read_direct the fastest one frame a call.
    secs = {**{n: 0.1 for n in one + many}, "MDAnalysis XTCFile.read_direct": 0.738, "MDAnalysis XTCFile.read": 0.9,
            "MDTraj XTCTrajectoryFile.read, 16 frames": 0.690}
    rounds = {n: [v] * 5 for n, v in secs.items()}
    times = readme_table.benchlib.Rounds(rounds, rounds, rounds, True)
    bench_read.print_ratios("XTC", times, {n: (500, 1.0) for n in secs}, one, many, per_frame, chunked, 0.0)
    capsys.readouterr()
    rows = [json.loads(line) for line in record.read_text().splitlines()]
    for ours in one:
        r = readme_table.find([dict(x, script="bench_read") for x in rows], readme_table.pick("bench_read", ours, "XTC"))
        assert (r["peer"], round(r["cpu"][0], 2)) == ("MDTraj XTCTrajectoryFile.read, 16 frames", 6.9)
    by_frame = [(r["ours"], r["peer"]) for r in rows if r["section"] == "one frame a call: XTC"]
    assert by_frame == [(readme_table.INTO, "MDAnalysis XTCFile.read_direct"),
                        (readme_table.ONE, "MDAnalysis XTCFile.read_direct")]


def scale_row(section, peer, ours, wall, equal=True, rounds=5):
    return {"script": "bench_scale", "section": section, "peer": peer, "ours": ours, "cpu": wall, "wall": wall,
            "rounds": rounds, "warmup": True, "check": dict(CHECK, equal=equal), "work": WORK,
            "sides": {"ours": {"cpu": 0.01, "wall": 0.02}, "peer": {"cpu": 0.05, "wall": 0.05}},
            "cpu_model": "Test CPU", "load": 1.0}


def scale_meta(**kw):
    return {"date": "2026-12-30", "cpu": "Test CPU", "cpus": 15, "versions": "sylo_py abc1234", "caller": 14,
            "workers": [13, 12, 11, 10, 9, 8, 7, 6], "minutes": 12.0, "load": [0.5, 3.1], **kw}


def test_scale_table_prints_checked_speed_ups_and_refuses_a_short_run():
    sasa = "SASA, 100 frames"
    records = []
    for n in (1, 2, 4, 8):
        records.append(scale_row(f"{sasa}; dask", scale_table.SERIAL, scale_table.ours(n), [0.9 * n, 0.8 * n, n]))
        records.append(scale_row(f"{sasa}; plain", scale_table.SERIAL, scale_table.ours(n), [0.95 * n, 0.9, n],
                                 equal=n != 4))
    text = scale_table.table(records, scale_meta())
    lines = [line for line in text.splitlines() if line.startswith(f"| {sasa}")]
    assert [line.split(" | ")[1] for line in lines] == ["1", "2", "4", "8"]
    assert "| 50.0, 20.0 | 7.20 (6.40-8.00) | 7.60 (0.90-8.00) | - | - |" in lines[3]
    assert "not equal" in lines[2]  # an unequal pair gets no ratio
    found = scale_table.problems(records, scale_meta())
    assert any("CA RMSD" in p for p in found)  # every task of the table must be in the run
    assert not any("fewer than" in p for p in found)
    few = [r for r in records if not r["ours"].endswith("8 workers")]
    assert any("fewer than 8 workers" in p for p in scale_table.problems(few, scale_meta()))
    assert any("3 rounds" in p for p in scale_table.problems([dict(records[0], rounds=3)], scale_meta()))
    # The caller on a worker's core, or a start on a busy machine, is no record.
    assert any("each on a core of its own" in p for p in scale_table.problems(records, scale_meta(caller=13)))
    log = ("title\n  date\n  Python 3.11\n  this process on core 0; the k-th worker of a cluster on the k-th of "
           "cores [1, 2, 3, 4, 5, 6, 7, 8]\n  9 distinct cores, 1-minute load 3.5 at the start: not fit for the "
           "README's record (at least 9 cores, load at most 2)\n")
    meta_ = scale_table.meta_of(records, log, 16.0)
    assert meta_["start_load"] == 3.5 and meta_["workers"] == list(range(1, 9))
    assert "(3.5 at its start)" in scale_table.table(records, meta_).splitlines()[0]
    assert "started at a 1-minute load of 3.5, above 2" in scale_table.problems(records, meta_)


def test_scale_table_is_its_recorded_run():
    """The README's table of split runs is the output of the run of
    bench/bench_scale.py kept in bench/readme_record/, which passes every check."""
    kept = scale_table.KEPT / scale_table.RECORD
    if not kept.exists():
        pytest.skip("no run kept yet: bench/scale_table.py --run --write-readme keeps it")
    records = [json.loads(line) for line in kept.read_text().splitlines()]
    meta_ = json.loads((scale_table.KEPT / scale_table.META).read_text())
    assert scale_table.problems(records, meta_) == []
    readme = (ROOT / "README.md").read_text()
    block = readme.split(scale_table.START)[1].split(scale_table.END)[0]
    assert block == f"\n{scale_table.block(records, meta_)}\n"
    # Every ratio and time the paragraph under the table quotes is one of its cells.
    text = scale_table.table(records, meta_)
    cells = set(re.findall(r"[0-9][0-9.]*", text))
    quoted = re.findall(r"([0-9][0-9.]*)x\b|([0-9][0-9.]*) (?:against [0-9.]+ )?ms", scale_table.summary(records, meta_))
    quoted += [(m, "") for m in re.findall(r"against ([0-9][0-9.]*) ms", scale_table.summary(records, meta_))]
    figures = {a or b for a, b in quoted}
    assert figures and figures <= cells, figures - cells
