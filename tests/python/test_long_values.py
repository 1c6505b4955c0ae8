"""Messages quote at most 200 characters of an offending value, then
"… (N bytes)"; an over-long Packmol line, JSON number or log line is refused
or read at once instead of costing seconds and gigabytes."""
import json
import os
import re
import shutil
import tempfile

import pytest

import sylo_py as s
from conftest import SANITIZED
from test_special_files import run_child
from test_validate_agrees_pack import with_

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
    "qm_cli path": lambda tmp: qm("validate", BIG),
    "qm_cli out path": lambda tmp: qm("schema", "--kind", "request", "--out", BIG),
    "peptide output": lambda tmp: raised(lambda: s.pep_build(sequence="AG", output=BIG)),
    "pack agent output": lambda tmp: s.pack_agent_run(json.dumps(
        {"schema_version": "kelm-pack.agent.v1", "solute": {"path": water(tmp), "kind": "small_molecule"},
         "environment": {"box": {"mode": "padding", "padding_angstrom": 6.0}, "solvent": {"mode": "none"}},
         "outputs": {"coordinates": BIG[:-1] + "/", "manifest": os.path.join(tmp, "m.json")}}))[1]["errors"],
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


# ---------------------------------------------------------------- every string field of every agent's example

LONG = "q" * 100_000
CUT_MARK = re.compile("\u2026 \\(\\d+ bytes\\)")
BUILD_MODES = ["extended", "random_walk", "aligned", "sequence", "ensemble", "block", "random", "star", "branched",
               "graph"]


def string_fields(x, path=()):
    if isinstance(x, str):
        yield path
    elif isinstance(x, dict):
        for k, v in x.items():
            yield from string_fields(v, path + (k,))
    elif isinstance(x, list):
        for i, v in enumerate(x):
            yield from string_fields(v, path + (i,))


def messages(doc):
    """Every error and warning text of an answer; the echo of a valid request is not one."""
    if isinstance(doc, str):
        try:
            doc = json.loads(doc)
        except ValueError:
            return [doc]
    out = []

    def walk(x, key=None):
        if isinstance(x, dict):
            for k, v in x.items():
                if k == "message" and isinstance(v, str):
                    out.append(v)
                elif k != "normalized_request":
                    walk(v, k)
        elif isinstance(x, (list, tuple)):
            for v in x:
                if isinstance(v, str) and key in ("errors", "warnings"):
                    out.append(v)
                else:
                    walk(v, key)
    walk(doc)
    return out


def qm_validate(*flags):
    def call(doc):
        with open("qm_request.json", "w") as f:
            json.dump(doc, f)
        return qm("validate", "qm_request.json", *flags)
    return call


def agent_examples(name):
    """(example, [calls]) of one agent; a call takes the document and returns its answer."""
    if name.startswith("build "):
        return (s.build_agent_example(name[6:], "src.bundle.json"),
                [lambda d: s.build_agent_validate(json.dumps(d)), lambda d: s.build_agent_run(json.dumps(d), False)])
    return {
        # The run checks what validation checks before it packs: it runs only where validation refused.
        "pack": (s.pack_agent_example(), [lambda d: s.pack_agent_validate(json.dumps(d)),
                                          lambda d: s.pack_agent_run(json.dumps(d)) if s.pack_agent_validate(
                                              json.dumps(d))[0] else None]),
        "cg agent": (s.cg_agent_example(), [lambda d: s.cg_agent_validate(json.dumps(d)),
                                            lambda d: s.cg_agent_run(json.dumps(d))]),
        "cg simulation plan": (s.cg_simulate_example(), [lambda d: s.cg_simulate_validate(json.dumps(d)),
                                                         lambda d: s.cg_simulate_plan(json.dumps(d))]),
        "qm": (json.loads(qm("example", "--json")), [qm_validate(), qm_validate("--deep")]),
        "analysis contract": (s.kelm_md_agent_generate_template("rdf"),
                              [lambda d: s.kelm_md_agent_validate_request(json.dumps(d), check_selections=False)]),
    }[name]


@pytest.mark.parametrize("agent", [f"build {m}" for m in BUILD_MODES] +
                         ["pack", "cg agent", "cg simulation plan", "qm", "analysis contract"])
def test_every_field_of_every_example_is_quoted_cut(tmp_path, monkeypatch, agent):
    # The example's files, where the examples chain: the build writes what the pack example packs.
    monkeypatch.chdir(tmp_path)
    s.build_agent_write_example_bundle("src.bundle.json")
    if agent == "pack":
        code, env = s.build_agent_run(json.dumps(s.build_agent_example("extended", "src.bundle.json")), False)
        assert code == 0, env
        shutil.copy("polymer_50mer.charge.json", "polymer_50mer_charge_manifest.json")
    (tmp_path / "molecule.xyz").write_text("3\nwater\nO 0 0 0\nH 0.96 0 0\nH -0.24 0.93 0\n")
    example, calls = agent_examples(agent)
    bad = []
    for field in string_fields(example):
        doc = with_(example, field, LONG)
        for call in calls:
            for m in messages(call(doc)):
                quoted = "q" * 50 in m
                if len(m.encode()) >= 1024 or "q" * 201 in m or (quoted and not CUT_MARK.search(m)):
                    bad.append((".".join(map(str, field)), len(m), m[:120]))
    assert not bad, bad
