"""Messages quote at most 200 characters of an offending value, then
"… (N bytes)"; an over-long Packmol line, JSON number or log line is refused
or read at once instead of costing seconds and gigabytes."""
import json
import os
import tempfile

import pytest

import sylo_py as s
from conftest import SANITIZED
from test_special_files import run_child

BIG = "q" * (10 * 2**20)
CUT = "q" * 200 + f"\u2026 ({len(BIG)} bytes)"


def qm(*args):
    # The command line prints its document: capture fd 1 and 2.
    with tempfile.TemporaryFile() as out:
        saved = os.dup(1), os.dup(2)
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        try:
            s.qm_cli(["kelm-qm", *args])
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        out.seek(0)
        return out.read().decode(errors="replace")


def raised(call):
    try:
        call()
    except Exception as e:
        return str(e)
    raise AssertionError("no error")


def pep_doc(tmp, doc):
    spec = os.path.join(tmp, "spec.json")
    with open(spec, "w") as f:
        json.dump(doc, f)
    return lambda: s.pep_build(json_path=spec)


def one_atom(tmp):
    path = os.path.join(tmp, "one.gro")
    with open(path, "w") as f:
        f.write("t\n    1\n    1SOL     CA    1   0.100   0.100   0.100\n   2.0   2.0   2.0\n")
    return path


def water(tmp):
    path = os.path.join(tmp, "w.pdb")
    with open(path, "w") as f:
        f.write("HETATM    1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\nEND\n")
    return path


def texts(x):
    if isinstance(x, str):
        yield x
    elif isinstance(x, dict):
        for k, v in x.items():
            yield k
            yield from texts(v)
    elif isinstance(x, (list, tuple)):
        for v in x:
            yield from texts(v)


# One call per entry, each given a 10 MB value where the entry quotes it back.
ENTRIES = {
    "pack json": lambda tmp: raised(lambda: s.pack_config_normalize_json(json.dumps(
        {"box": {"size": [12, 12, 12]}, "structures": [{"path": "w.pdb", "count": 1,
                                                        "constraints": [{"mode": "inside", "shape": BIG}]}]}))),
    "pack agent": lambda tmp: s.pack_agent_validate(json.dumps(dict(json.loads(s.pack_agent_example())
                                                                   if isinstance(s.pack_agent_example(), str)
                                                                   else s.pack_agent_example(),
                                                                   schema_version=BIG))),
    "cg build": lambda tmp: s.cg_build_validate(json.dumps(dict(s.cg_build_example(), schema_version=BIG))),
    "contract validate": lambda tmp: s.kelm_md_agent_validate_request(json.dumps(
        {"system": "a.gro", "trajectory": "a.xtc", "analyses": [{"name": BIG}]}), check_selections=False),
    "contract lint": lambda tmp: s.kelm_md_agent_lint_selection("name CA and " + BIG, "selection",
                                                                 one_atom(tmp))["error"],
    "peptide builder": lambda tmp: raised(pep_doc(tmp, {"residues": ["ALA"], "preset": BIG})),
    "qm_cli": lambda tmp: qm(BIG),
    "select": lambda tmp: raised(lambda: s.PySystem.from_arrays({"name": ["CA"]}).select("name CA and " + BIG)),
}

# Plan options, analysis names and paths quoted back.
ONE = s.PySystem.from_arrays({"name": ["CA"]}).select_indices([0])
ENTRIES.update({
    "group_by": lambda tmp: raised(lambda: s.PyMsdPlan(ONE, group_by=BIG)),
    "defect grid_mode": lambda tmp: raised(lambda: s.PyHydrophobicDefectPlan(ONE, ONE, grid_mode=BIG)),
    "defect leaflet": lambda tmp: raised(lambda: s.PyHydrophobicDefectPlan(ONE, ONE, leaflet=BIG)),
    "template": lambda tmp: raised(lambda: s.kelm_md_agent_generate_template(BIG)),
    "qm_cli path": lambda tmp: raised(lambda: qm("validate", BIG)),
    "qm_cli out path": lambda tmp: qm("schema", "--kind", "request", "--out", BIG),
    "peptide output": lambda tmp: raised(lambda: s.pep_build(sequence="AG", output=BIG)),
    "pack agent output": lambda tmp: s.pack_agent_run(json.dumps(
        {"schema_version": "kelm-pack.agent.v1", "solute": {"path": water(tmp), "kind": "small_molecule"},
         "environment": {"box": {"mode": "padding", "padding_angstrom": 6.0}, "solvent": {"mode": "none"}},
         "outputs": {"coordinates": BIG + "/a.pdb", "manifest": os.path.join(tmp, "m.json")}}))[1]["errors"],
})


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_messages_quote_a_long_value_cut(tmp_path, entry):
    out = ENTRIES[entry](str(tmp_path))
    longest = max(texts(out), key=len)
    assert len(longest.encode()) < 1024, (entry, longest[:300])
    assert CUT in longest, (entry, longest[:300])


# 100 MB inputs, written here and handed to a child that times the call and
# measures its memory.
BIG_INPUTS = {
    "inp token": ("in.inp", lambda: "tolerance 2.0\n" + "x" * (100 * 2**20) + "\n",
                  "sylo_py.pack_config_from_inp(P)", "line 2 is longer than 64 KiB"),
    "qm validate number": ("req.json", lambda: '{"schema_version": ' + "1" * (100 * 2**20) + "}",
                           "qm('validate', P)", "number longer than 64 characters"),
    "qm convert-manifest number": ("m.json", lambda: '{"a": 0.' + "1" * (100 * 2**20) + "}",
                                   "qm('convert-manifest', P)", "number longer than 64 characters"),
    "polymer bundle number": ("source.bundle.json", lambda: '{"schema_version": 1' + "0" * (100 * 2**20) + "}",
                              "sylo_py.build_agent_validate(json.dumps(sylo_py.build_agent_example('extended', P)))",
                              "number longer than 64 characters"),
    "md.log line": ("md.log", lambda: "x" * (100 * 2**20) + "\nFinished mdrun\n",
                    "sylo_py.cg_simulate_status(os.path.dirname(P))", "detected_files"),
}


@pytest.mark.parametrize("entry", list(BIG_INPUTS))
def test_huge_tokens_and_lines_cost_nothing(tmp_path, entry):
    name, content, call, word = BIG_INPUTS[entry]
    folder = tmp_path / "d"
    folder.mkdir()
    place = folder / "run" if name == "md.log" else folder
    place.mkdir(exist_ok=True)
    path = place / name
    path.write_text(content())
    r = run_child(path, folder, call)
    # Time and memory are the release build's; the sanitizer build checks the outcome.
    if not SANITIZED:
        assert r["seconds"] < 2.0 and r["grew_mb"] < 200, r
    assert word in r["got"] and len(r["got"]) < 4096, r["got"][:500]


def test_log_lines_under_the_cap_still_count(tmp_path):
    run = tmp_path / "run"
    (run / "logs").mkdir(parents=True)
    (run / "logs" / "nvt.log").write_text("x" * 60000 + "\nFinished mdrun\n")
    (run / "logs" / "npt.log").write_text("x" * 70000 + "\nFinished mdrun\n")
    (run / "logs" / "em.log").write_text("step 1\nFatal error:\n")
    code, doc = s.cg_simulate_status(str(run))
    doc = json.loads(doc) if isinstance(doc, str) else doc
    assert doc["completed_stages"] == ["nvt"] and doc["failed_stages"] == ["em"], doc
