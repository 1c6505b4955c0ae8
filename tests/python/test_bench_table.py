"""The README speed table generator: its rows point at contenders the
scripts really have, it renders recorded ratios, and it rewrites only the
marked block of the README."""
import json
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import readme_table  # noqa: E402


def test_rows_name_scripts_and_contenders_that_exist():
    scripts = {name.removesuffix(".py") for name, _, _ in readme_table.SCRIPTS}
    for task, _, _, sels in readme_table.ROWS:
        for sel in sels:
            assert sel["script"] in scripts, task
            source = (ROOT / "bench" / f"{sel['script']}.py").read_text()
            assert f'"{sel["ours"]}"' in source, (task, sel["ours"])
    for name, full, quick in readme_table.SCRIPTS:
        assert (ROOT / "bench" / name).exists()


def meta(**kw):
    return {"date": "2026-12-18", "cpu": "Test CPU", "cpus": 8, "versions": "sylo_py abc1234", "quick": False,
            "failed": [], "minutes": 30.0, "load": [2.0, 9.4], **kw}


def test_table_renders_records_missing_and_failed_rows():
    records = [
        # The first record of a selection wins; section and peer match as prefixes.
        {"script": "bench_rdf", "section": "", "peer": "gmx rdf, whole process", "ours": "sylo_py, whole process",
         "cpu": [22.49, 19.6, 23.4], "wall": [28.5, 20.0, 30.0], "load": 21.2},
        {"script": "bench_rdf", "section": "", "peer": "gmx rdf, whole process", "ours": "sylo_py, whole process",
         "cpu": [1.0, 1.0, 1.0], "wall": [1.0, 1.0, 1.0], "load": 1.0},
        {"script": "bench_dssp", "section": "protein first", "peer": "MDTraj compute_dssp (in memory)",
         "ours": "sylo_py PyDsspPlan (from file)", "cpu": [1.344, 1.24, 1.47], "wall": [1.41, 1.3, 1.5], "load": 40},
        {"script": "bench_region_area", "section": "", "peer": "shapely", "ours": "ours (inside region_union_area)",
         "cpu": [51.2, 49.2, 61.5], "wall": None, "load": 10},
        {"script": "bench_read", "section": "XTC", "peer": "MDAnalysis XTCFile.read_direct",
         "ours": "sylo_py read_chunk_into, 1 frame", "cpu": [5.0, 5.0, 5.0], "wall": [4.7, 4.7, 4.7], "load": 3},
    ]
    text = readme_table.table(records, meta(failed=["bench_lipid"]))
    rows = {line.split(" | ")[0].lstrip("| "): line for line in text.splitlines() if line.startswith("| ")}
    lines = text.splitlines()
    assert lines[0].startswith("Measured on 2026-12-18 on Test CPU, 8 cpus, 1-minute load average 2-9")
    assert "| 22.5 (19.6-23.4) | 28.5 | 21 |" in rows["O-O g(r), 500 frames, whole process"]
    # One of two selections recorded: the other cell is a dash, the load is the one seen.
    assert "| 1.34 (1.24-1.47) / - | 1.41 / - | 40 |" in rows["DSSP, protein first / last"]
    assert "| 51.2 (49.2-61.5) / - | - / - | 10 |" in rows["region union areas, inside the call / whole process"]
    # No peer given for the row: the recorded (fastest) one is named.
    assert "| MDAnalysis XTCFile.read_direct | 5.00 | 4.70 | 3 |" in text
    assert rows["lipids: leaflets and area per lipid"].endswith("| failed |  |  |")
    assert rows["MSD, 22,272 OW x 1,000 frames, FFT"].endswith("| not run |  |  |")
    assert sum(line.startswith("| ") for line in lines) == len(readme_table.ROWS) + 1  # and the header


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


def test_recorded_ratio_reaches_the_file(tmp_path):
    """A script's printed ratio lands in SYLO_BENCH_RECORD as the table reads it."""
    record = tmp_path / "record.jsonl"
    code = ("import benchlib\n"
            "benchlib.section('protein last')\n"
            "t = benchlib.Rounds({'a': [2.0, 4.0], 'b': [1.0, 1.0]}, {'a': [2.0, 4.0], 'b': [1.0, 1.0]},"
            " {'a': [3.0, 3.0], 'b': [1.0, 1.0]})\n"
            "benchlib.print_ratio(t, 'b', ['a'])\n")
    script = tmp_path / "bench_fake.py"
    script.write_text(code)
    env = {"PYTHONPATH": str(ROOT / "bench"), "SYLO_BENCH_RECORD": str(record), "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, check=True).stdout
    assert "ratio b / a: CPU 3.00x (2.00-4.00), wall 3.00x (3.00-3.00)" in out
    (row,) = [json.loads(line) for line in record.read_text().splitlines()]
    assert row["script"] == "bench_fake" and row["section"] == "protein last"
    assert (row["peer"], row["ours"], row["cpu"], row["wall"]) == ("a", "b", [3.0, 2.0, 4.0], [3.0, 3.0, 3.0])
