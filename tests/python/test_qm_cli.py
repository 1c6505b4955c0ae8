"""The kelm-qm command line through sylo_py.qm_cli: grammar, documents,
runs with stand-in and real programs, charge tiling and projection."""
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys

import numpy as np
import pytest

import sylo_py

from conftest import SANITIZED

ROOT = pathlib.Path(__file__).resolve().parents[2]
AGENT = "kelm-qm.agent.v1"


def cli(capfd, *args):
    capfd.readouterr()
    status = sylo_py.qm_cli(["kelm-qm", *[str(a) for a in args]])
    out, err = capfd.readouterr()
    return status, out, err


def doc(capfd, *args):
    status, out, _ = cli(capfd, *args)
    return status, json.loads(out)


def write_json(path, value):
    path.write_text(json.dumps(value))
    return path


def request(**over):
    r = {"schema_version": AGENT, "engine": {"name": "xtb"},
         "molecule": {"source": {"kind": "file", "path": "m.xyz"}, "charge": 0, "multiplicity": 1},
         "task": {"kind": "single_point", "method": "gfn2"}}
    r.update(over)
    return r


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    """Every test in its own folder, with the water `request()` names: `validate`
    reads it, and `example` writes the molecule its own request reads."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.xyz").write_text(WATER_XYZ)


@pytest.fixture
def schemas(capfd):
    import jsonschema
    cache = {}

    def check(kind, value):
        if kind not in cache:
            status, s = doc(capfd, "schema", "--kind", kind)
            assert status == 0
            jsonschema.Draft7Validator.check_schema(s)
            cache[kind] = jsonschema.Draft7Validator(s)
        cache[kind].validate(value)
    return check


# ---------------------------------------------------------------- binding

def test_binding_argument_errors():
    cases = [
        ((), {}, "qm_cli() missing 1 required positional argument: 'argv'"),
        ((["a"], ["b"]), {}, "qm_cli() takes 1 positional arguments but 2 were given"),
        ((), {"args": []}, "qm_cli() got an unexpected keyword argument 'args'"),
        ((["a"],), {"argv": []}, "qm_cli() got multiple values for argument 'argv'"),
        (("kelm-qm",), {}, "argument 'argv': a str cannot be extracted as a list"),
        ((5,), {}, "argument 'argv': 'int' object cannot be converted to 'Sequence'"),
        (({"a": 1},), {}, "argument 'argv': 'dict' object cannot be converted to 'Sequence'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as e:
            sylo_py.qm_cli(*args, **kwargs)
        assert str(e.value) == message
    with pytest.raises(TypeError, match=r"^argument 'argv': 'int' object cannot be converted"):
        sylo_py.qm_cli(["kelm-qm", 3])
    assert sylo_py._core.__all__[-2:] == ["qm_cli", "release_memory"]
    assert sylo_py.qm_cli.__text_signature__ == "(argv)"


def test_tuple_and_keyword_accepted(capfd):
    assert sylo_py.qm_cli(("kelm-qm", "--version")) == 0
    assert sylo_py.qm_cli(argv=["kelm-qm", "--version"]) == 0
    assert capfd.readouterr().out == "kelm-qm 0.4.29\n" * 2


# ---------------------------------------------------------------- grammar

GRAMMAR = [
    # (argv after the program name, status, stream that carries text, text in it)
    ([], 2, "err", "Usage: kelm-qm <COMMAND>"),
    (["--version"], 0, "out", "kelm-qm 0.4.29"),
    (["-V"], 0, "out", "kelm-qm 0.4.29"),
    (["--help"], 0, "out", "Native kelm-qm agent contract CLI"),
    (["help", "projection", "infer"], 0, "out", "--training-mol2 <TRAINING_MOL2>"),
    (["run", "--help"], 0, "out", "<REQUEST>"),
    (["projection"], 2, "err", "infer"),
    (["sch"], 2, "err", "unrecognized subcommand 'sch'"),
    (["--json"], 2, "err", "unexpected argument '--json'"),
    (["run", ""], 2, "err", "a value is required for '<REQUEST>'"),
    (["run"], 2, "err", "<REQUEST>"),
    (["validate", "r.json", "--deep", "--shallow"], 2, "err", "cannot be used with"),
    (["schema", "--json", "--json"], 2, "err", "cannot be used multiple times"),
    (["schema", "--json=yes"], 2, "err", "unexpected value 'yes'"),
    (["schema", "--format", "YAML"], 2, "err", "[possible values: json, yaml]"),
    (["schema", "--format", "yml"], 2, "err", "invalid value 'yml'"),
    (["schema", "--format", ""], 2, "err", "invalid value ''"),
    (["schema", "--kind"], 2, "err", "a value is required for '--kind <KIND>'"),
    (["example", "--engine", "nonsense"], 2, "err",
     "invalid value 'nonsense' for '--engine <ENGINE>'\n  [possible values: psi4, orca, multiwfn, xtb, gaussian, workflow]"),
    (["example", "--engine", ""], 2, "err", "invalid value '' for '--engine <ENGINE>'"),
    (["schema", "-V"], 2, "err", "unexpected argument '-V'"),
    (["schema", "-\u00e9x"], 2, "err", "unexpected argument '-\u00e9'"),
    (["capabilities", "--threads", "4294967296"], 2, "err", "4294967296 is not in 0..=4294967295"),
    (["capabilities", "--threads", "-1"], 2, "err", "-1 is not in 0..=4294967295"),
    (["capabilities", "--threads", "four"], 2, "err", "invalid digit found in string"),
    (["doctor", "--threads", "1", "--threads", "1"], 2, "err", "cannot be used multiple times"),
    (["inspect-output", "x.out"], 2, "err", "--engine <ENGINE>"),
    (["project-charges", "m.json"], 2, "err", "--repeat-count <REPEAT_COUNT>"),
    (["project-charges", "m.json", "-n", "18446744073709551616"], 2, "err", "number too large"),
    (["project-charges", "m.json", "-n", "-3"], 2, "err", "invalid digit"),
    (["project-charges", "m.json", "-n", "3", "--charge-format", "kelm_build_charge"], 2, "err", "kelm-qm, kelm-build-charge"),
    (["project-charges", "m.json", "-n", "3", "--charge-format", "KELM-QM"], 2, "err", "invalid value"),
    (["convert-manifest", "m.json", "-n", "3"], 2, "err", "unexpected argument '-n'"),
    (["projection", "infer", "--training-mol2", "t.mol2"], 2, "err", "--middle-mol2 <MIDDLE_MOL2>"),
    (["run", "a.json", "b.json"], 2, "err", "unexpected argument 'b.json'"),
]


def test_grammar_table(capfd):
    for args, status, stream, text in GRAMMAR:
        got, out, err = cli(capfd, *args)
        assert got == status, args
        shown, other = (out, err) if stream == "out" else (err, out)
        assert text in shown, (args, shown)
        assert other == "", args


def test_program_name_and_empty_list(capfd):
    # The first element is the program name: ["doctor"] parses nothing.
    for argv in ([], ["doctor"], ["/usr/bin/kelm-qm"]):
        capfd.readouterr()
        assert sylo_py.qm_cli(argv) == 2
        out, err = capfd.readouterr()
        assert out == "" and "Usage:" in err and "Commands:" in err


def test_values_reach_the_operations(capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Attached forms of values and defaults.
    manifest = write_json(tmp_path / "m.json", charge_manifest([0.5, -0.25], sets=[("mid", [0.5])]))
    for n in (["-n3"], ["-n=3"], ["-n", "+3"], ["--repeat-count=3"]):
        status, d = doc(capfd, "project-charges", "m.json", *n)
        assert status == 0 and d["repeat_count"] == 3, n
        assert d["repeat_set"] == "mid"
        assert d["terminal_policy"] == "repeat_tiled_no_terminal_specific_charges"
        assert d["schema_version"] == "kelm-qm.polymer-charge-manifest.v1"
    status, d = doc(capfd, "convert-manifest", str(manifest))
    assert status == 0 and d["provenance"]["repeat_count"] is None
    # --format yaml with --json prints JSON.
    status, out, _ = cli(capfd, "example", "--format", "yaml", "--json")
    assert out.startswith("{\n")
    status, d = doc(capfd, "capabilities", "--orca-executable", "")
    assert d["configured_readiness"]["checks"][0]["path"] == ""


def test_schema_kinds_and_out(capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _, a = doc(capfd, "schema", "--kind", "job-manifest")
    _, b = doc(capfd, "schema", "--kind", "job_manifest")
    assert a == b
    _, c = doc(capfd, "schema")
    _, d = doc(capfd, "schema", "--kind", "request")
    assert c == d
    kinds = ("request, result, event, job_manifest, molecule, charge_manifest, polymer_charge_manifest, "
             "kelm_build_charge_manifest, esp_manifest, cube_manifest, engine_capabilities, settings_orca, "
             "settings_multiwfn, settings_resp2_workflow, or charge_projection")
    # An unknown kind is a value the parser refuses, with its usage.
    for kind in ("Request", "requests", "nope", ""):
        status, out, err = cli(capfd, "schema", "--kind", kind)
        assert (status, out) == (2, "")
        assert err.startswith(f"error: invalid value '{kind}' for '--kind <KIND>'\n  [possible values: ")
        assert ", ".join(kinds.replace(", or ", ", ").split(", ")) in err and "Usage: kelm-qm schema" in err
    status, out, _ = cli(capfd, "schema", "--out", "x.json")
    assert (status, out) == (0, "x.json\n")
    text = (tmp_path / "x.json").read_text()
    assert text.endswith("}\n") and json.loads(text) == c
    # A document that cannot be stored is a failed command: status 1, the reason on standard error.
    status, out, err = cli(capfd, "schema", "--out", "missing/x.json")
    assert (status, out) == (1, "") and err == "kelm-qm: error: missing/x.json: No such file or directory\n"
    assert not (tmp_path / "missing").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.xyz", "x.json"]
    # The subcommands qm_cli's docstring names as taking --out take it; example does not.
    doc_text = " ".join(sylo_py.qm_cli.__doc__.split())
    offers = doc_text[doc_text.index("standard output;"):doc_text.index("(the others refuse the option)")]
    for sub in (["schema"], ["convert-manifest"], ["project-charges"], ["projection", "infer"], ["example"]):
        _, help_text, _ = cli(capfd, *sub, "--help")
        assert ("--out <OUT>" in help_text) == (sub != ["example"]) == (f"``{' '.join(sub)}``" in offers), sub
    assert cli(capfd, "example", "--out", "e.json")[0] == 2


def test_pretty_json_layout(capfd, tmp_path):
    # The text as given comes back in the normalised request.
    req = write_json(tmp_path / "r.json", request(engine={"name": "orca"}, request_id="é\"\\\x01",
                                                  task={"kind": "single_point", "method": "b3lyp"}))
    status, out, _ = cli(capfd, "validate", req)
    lines = out.split("\n")
    assert status == 0 and lines[0] == "{" and lines[1] == '  "normalized_request": {' and out.endswith("}\n")
    assert '  "request_id": "é\\"\\\\\\u0001",' in out
    assert '      "settings": {},' in out
    keys = list(json.loads(out, object_pairs_hook=lambda p: [k for k, _ in p]))
    assert keys == sorted(keys)


# ---------------------------------------------------------------- run and validate

def test_run_unreadable_request(capfd, tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("@")
    status, out, err = cli(capfd, "run", bad, "--stream")
    assert status == 2 and err == ""
    lines = out.splitlines()
    assert len(lines) == 1
    event = json.loads(lines[0])
    assert (event["event"], event["request_id"]) == ("failed", None)
    result = event["result"]
    assert result["engine"]["name"] == "unknown" and result["task"]["kind"] == "" and result["task"]["method"] == ""
    issue = result["properties"]["errors"][0]
    assert issue["code"] == "E_CONFIG_PARSE" and issue["path"] == ""
    assert issue["message"].startswith("expected value")
    # A request that cannot be read is a failed command, as a document that cannot be stored is.
    (tmp_path / "latin1.json").write_bytes(b'{"request_id": "\xe9"}')
    for sub in ("run", "validate"):
        for path, reason in ((tmp_path / "none.json", "No such file or directory"),
                             (tmp_path, "not a regular file"),
                             (tmp_path / "latin1.json", "stream did not contain valid UTF-8")):
            assert cli(capfd, sub, path) == (1, "", f"kelm-qm: error: {path}: {reason}\n"), sub


def test_run_xtb_request(capfd, tmp_path, schemas):
    req = write_json(tmp_path / "r.json", request(request_id='q"1'))
    status, out, err = cli(capfd, "run", req, "--stream")
    assert status == 4 and err == ""
    events = [json.loads(line) for line in out.splitlines()]
    # The refusal is the request's error, under errors as validation gives it.
    assert [e["event"] for e in events] == ["started", "failed"]
    refusal = [{"code": "E_ENGINE_TASK_UNSUPPORTED", "path": "/task/kind",
                "message": "xTB execution adapter is not implemented yet"}]
    assert events[1]["result"]["properties"] == {"errors": refusal}
    assert all(e["request_id"] == 'q"1' for e in events)
    assert list(events[1]["result"])[:3] == ["schema_version", "status", "exit_code"]
    for e in events:
        schemas("event", e)

    status, out, err = cli(capfd, "run", req)
    assert status == 4
    assert err == ("kelm-qm: run started; use --stream for structured NDJSON progress\n"
                   "kelm-qm: run finished exit_code=4\n")
    env = json.loads(out)
    assert list(env) == sorted(env) and list(env)[:2] == ["artifacts", "elapsed_ms"]
    assert env["warnings"] == []
    assert (env["status"], env["exit_code"], env["properties"], env["artifacts"]) == (
        "error", 4, {"errors": refusal}, [])
    assert env["summary"]["wall_time_ms"] <= env["elapsed_ms"]
    schemas("result", env)


def test_validation_issues_in_order(capfd, tmp_path, schemas):
    req = write_json(tmp_path / "r.json", request(
        schema_version="v2", engine={"name": "ORCA"},
        molecule={"source": {"kind": "xyz", "path": str(tmp_path / "none.xyz")}, "charge": 0, "multiplicity": 0}))
    status, report = doc(capfd, "validate", req)
    assert status == 2 and report["valid"] is False and report["status"] == "error"
    codes = [i["code"] for i in report["errors"]]
    assert codes == ["E_CONFIG_VERSION", "E_ENGINE_UNKNOWN", "E_MOLECULE_MULTIPLICITY"]
    assert report["errors"][0]["message"] == "unsupported schema 'v2'; expected kelm-qm.agent.v1"
    status, deep = doc(capfd, "validate", req, "--deep")
    assert [i["code"] for i in deep["errors"]] == codes + ["E_MOLECULE_SOURCE_MISSING"]
    # The run stops at the same issues: "started", then "failed".
    status, out, _ = cli(capfd, "run", req, "--stream")
    assert status == 2 and [json.loads(l)["event"] for l in out.splitlines()] == ["started", "failed"]

    good = write_json(tmp_path / "g.json", request(engine={"name": "orca"}))
    status, ok = doc(capfd, "validate", good)
    assert status == 0 and ok["valid"] and "errors" not in ok
    assert ok["normalized_request"]["runtime"]["work_dir"] == "results/qm/work"
    assert ok["normalized_request"]["validation"]["depth"] == "shallow"
    schemas("request", ok["normalized_request"])
    # The schema holds validate's bounds: threads and multiplicity at least 1.
    import jsonschema
    normalized = ok["normalized_request"]
    for bad in ({"runtime": {**normalized["runtime"], "threads": 0}},
                {"molecule": {**normalized["molecule"], "multiplicity": 0}}):
        with pytest.raises(jsonschema.ValidationError, match="0 is less than the minimum of 1"):
            schemas("request", {**normalized, **bad})
    assert doc(capfd, "validate", good, "--deep")[0] == 0
    # A molecule file that is not there is refused at either depth, naming it.
    (tmp_path / "m.xyz").unlink()
    for depth in ("--shallow", "--deep"):
        status, missing = doc(capfd, "validate", good, depth)
        assert status == 2 and missing["errors"] == [{
            "code": "E_MOLECULE_SOURCE_MISSING", "path": "/molecule/source/path",
            "message": "molecule source path does not exist: m.xyz"}]


def test_validate_refuses_what_run_refuses(capfd, tmp_path, bare_env):
    # The capability table decides, not the installation: with no engine on
    # PATH, ORCA stays valid while xtb and Psi4 single points are refused.
    (tmp_path / "m.xyz").write_text("1\n\nHe 0 0 0\n")
    mol = {"source": {"kind": "file", "path": str(tmp_path / "m.xyz")}, "charge": 0, "multiplicity": 1}
    cases = [  # engine, task kind, exit code, issue code
        ("psi4", "single_point", 4, "E_ENGINE_TASK_UNSUPPORTED"),
        ("xtb", "single_point", 4, "E_ENGINE_TASK_UNSUPPORTED"),
        ("gaussian", "optimize", 4, "E_ENGINE_TASK_UNSUPPORTED"),
        ("multiwfn", "single_point", 2, "E_ENGINE_TASK_UNSUPPORTED"),
        ("workflow", "esp", 2, "E_TASK_UNKNOWN"),
    ]
    for engine, kind, exit_code, code in cases:
        work = tmp_path / f"w_{engine}"
        req = write_json(tmp_path / "r.json", request(
            engine={"name": engine}, molecule=mol, task={"kind": kind, "method": "x"},
            runtime={"work_dir": str(work)}))
        status, env = doc(capfd, "run", req)
        assert status == exit_code and env["status"] == "error", engine
        # The run puts the refusal where validation does: under errors, not warnings.
        [issue] = env["properties"]["errors"]
        assert env["warnings"] == [] and (issue["code"], issue["path"]) == (code, "/task/kind"), engine
        for flag in ("--shallow", "--deep"):
            status, report = doc(capfd, "validate", req, flag)
            assert (status, report["valid"]) == (exit_code, False), (engine, flag)
            assert report["errors"] == [issue], (engine, flag)
        assert not work.exists()
    assert "Psi4 adapter currently supports only /task/kind generic_run" in doc(
        capfd, "validate", write_json(tmp_path / "p.json", request(engine={"name": "psi4"})))[1]["errors"][0]["message"]
    # Other issues keep exit code 2 beside a refusal; an unknown kind is not refused twice.
    status, report = doc(capfd, "validate", write_json(tmp_path / "x.json", request(schema_version="v2")))
    assert status == 2 and [i["code"] for i in report["errors"]] == ["E_CONFIG_VERSION", "E_ENGINE_TASK_UNSUPPORTED"]
    status, report = doc(capfd, "validate", write_json(tmp_path / "u.json", request(task={"kind": "nope", "method": "x"})))
    assert [i["code"] for i in report["errors"]] == ["E_TASK_UNKNOWN"]
    for engine, kind in (("orca", "single_point"), ("orca", "population"), ("psi4", "generic_run"),
                         ("multiwfn", "esp"), ("workflow", "resp2_workflow")):
        settings = {"workflow": {"gas": {}, "solution": {}}, "psi4": {"input_text": "x"}}.get(engine, {})
        req = write_json(tmp_path / "ok.json", request(engine={"name": engine, "settings": settings}, molecule=mol,
                                                       task={"kind": kind, "method": "x"}))
        assert doc(capfd, "validate", req, "--deep")[0] == 0, (engine, kind)
    # capabilities lists what validation accepts.
    _, caps = doc(capfd, "capabilities")
    tasks = {e["engine"]: e["supported_tasks"] for e in caps["engines"]}
    assert tasks["psi4"] == ["generic_run"] and tasks["xtb"] == []
    for engine in ("psi4", "multiwfn", "xtb"):
        for kind in caps["supported_tasks"]:
            req = write_json(tmp_path / "c.json", request(engine={"name": engine}, molecule=mol,
                                                          task={"kind": kind, "method": "x"}))
            report = doc(capfd, "validate", req)[1]
            refused = any(i["path"] == "/task/kind" for i in report.get("errors", []))
            assert refused == (kind not in tasks[engine]), (engine, kind)


def test_depth_flags_keep_the_request_reader(capfd, tmp_path):
    # A doubled key merges in a plain JSON value; the request reader refuses it.
    text = json.dumps(request())[:-1] + ', "task": {"kind": "single_point", "method": "x"}}'
    req = tmp_path / "dup.json"
    req.write_text(text)
    plain = doc(capfd, "validate", req)
    assert plain[0] == 2 and plain[1]["errors"][0]["code"] == "E_CONFIG_PARSE"
    for flag in ("--deep", "--shallow"):
        assert doc(capfd, "validate", req, flag) == plain
    status, out, _ = cli(capfd, "run", req)
    assert status == 2
    # Rewrite failures of a readable request text are failure messages.
    arr = tmp_path / "a.json"
    arr.write_text("[]")
    assert doc(capfd, "validate", arr, "--deep")[1]["errors"][0]["code"] == "E_CONFIG_PARSE"


AGREE_CHILD = r"""
import json, os, sys, time
import sylo_py
out = {}
for name, args in (("validate", ["validate", "r.json", "--deep"]), ("run", ["run", "r.json"])):
    fd = os.open(name + ".json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    saved = os.dup(1)
    os.dup2(fd, 1)
    t0 = time.process_time()  # CPU seconds, not the machine's load
    try:
        status = sylo_py.qm_cli(["kelm-qm", *args])
    finally:
        os.dup2(saved, 1)
        os.close(fd)
    out[name] = [status, time.process_time() - t0, json.load(open(name + ".json"))]
print(json.dumps(out))
"""


def test_validate_and_run_agree_on_request_gates(capfd, tmp_path):
    # validate --deep and run of one document, each in a child process with
    # no engine installed: a refusal comes from both with the same issues,
    # before any work directory, in under a second; a valid document passes
    # validation and reaches its engine.
    esc = "/engine/settings/basename must stay inside /runtime/work_dir: '{}'"
    path = "/engine/settings/basename must be a file name, not a path: '{}'"
    no_input = "generic_run requires /engine/settings/input_file or /engine/settings/input_text"
    refused = [  # engine, task kind, settings, issue code, message
        ("psi4", "generic_run", {"basename": "../../esc", "input_text": "x"}, "E_ENGINE_BASENAME_INVALID",
         esc.format("../../esc")),
        ("psi4", "generic_run", {"basename": "/abs/esc", "input_text": "x"}, "E_ENGINE_BASENAME_INVALID",
         esc.format("/abs/esc")),
        ("psi4", "generic_run", {"basename": "a/b", "input_text": "x"}, "E_ENGINE_BASENAME_INVALID", path.format("a/b")),
        ("orca", "single_point", {"basename": "../../esc"}, "E_ENGINE_BASENAME_INVALID", esc.format("../../esc")),
        ("orca", "generic_run", {"basename": "a/b", "input_file": "in.inp"}, "E_ENGINE_BASENAME_INVALID",
         path.format("a/b")),
        ("psi4", "generic_run", {"basename": "a\0b", "input_text": "x"}, "E_ENGINE_BASENAME_INVALID",
         "/engine/settings/basename must not contain a NUL byte"),
        # A work directory that names none, or a truncated one.
        ("psi4", "generic_run", {"runtime": {"work_dir": ""}, "input_text": "x"}, "E_RUNTIME_WORK_DIR_INVALID",
         "/runtime/work_dir must not be empty"),
        ("orca", "single_point", {"runtime": {"work_dir": "work\0x"}}, "E_RUNTIME_WORK_DIR_INVALID",
         "/runtime/work_dir must not contain a NUL byte"),
        # Paths no file system takes: a component over 255 bytes, a whole over 4,095, and the
        # files the run writes there (its manifest, the basename with the engine's suffix).
        ("psi4", "generic_run", {"runtime": {"work_dir": "w" * 256}, "input_text": "x"},
         "E_RUNTIME_WORK_DIR_INVALID", "/runtime/work_dir has a component of 256 bytes, more than the 255 a "
         "file name may have"),
        ("psi4", "generic_run", {"runtime": {"work_dir": "/".join(["d" * 99] * 41)}, "input_text": "x"},
         "E_RUNTIME_WORK_DIR_INVALID", "/runtime/work_dir is 4099 bytes long, more than the 4095 a path may have"),
        ("orca", "single_point", {"runtime": {"work_dir": "/".join(["d" * 99] * 40) + "/" + "e" * 78}},
         "E_RUNTIME_WORK_DIR_INVALID", "/runtime/work_dir and the file 'job_manifest.json' the run writes in it "
         "make a path of 4096 bytes, more than the 4095 a path may have"),
        ("psi4", "generic_run", {"basename": "b" * 252, "input_text": "x"}, "E_ENGINE_BASENAME_INVALID",
         "/engine/settings/basename has 252 bytes: with the '.dat' the run adds, a file name would have 256, "
         "more than the 255 one may have"),
        ("orca", "single_point", {"basename": "b" * 243}, "E_ENGINE_BASENAME_INVALID",
         "/engine/settings/basename has 243 bytes: with the '.molden.input' the run adds, a file name would "
         "have 256, more than the 255 one may have"),
        ("psi4", "generic_run", {}, "E_GENERIC_INPUT_MISSING", no_input),
        ("orca", "generic_run", {"input_text": None, "input_name": "x.inp"}, "E_GENERIC_INPUT_MISSING", no_input),
        # The settings the adapters read before they start an engine.
        ("orca", "binding_energy", {}, "E_ENGINE_SETTINGS",
         "binding_energy requires /engine/settings/fragments as a non-empty array"),
        ("orca", "binding_energy", {"fragments": [{"label": "a"}]}, "E_ENGINE_SETTINGS",
         "derived ORCA molecule settings require path"),
        ("orca", "binding_energy", {"fragments": [{"path": "molecule.xyz", "label": "../up"}]}, "E_ENGINE_SETTINGS",
         "binding_energy fragment label must stay inside /runtime/work_dir: '../up'"),
        ("orca", "binding_energy", {"fragments": [{"path": "molecule.xyz", "format": "nope"}]}, "E_MOLECULE_SOURCE",
         "parse error: unsupported input format: nope"),
        ("orca", "solvation_energy", {}, "E_ENGINE_SETTINGS", "solvation_energy requires /engine/settings/solution"),
        ("orca", "solvation_energy", {"gas": "molecule.xyz", "solution": {"path": "molecule.xyz"}},
         "E_ENGINE_SETTINGS", "derived ORCA molecule settings require path"),
        ("orca", "proton_affinity", {"deprotonated": {"path": "molecule.xyz"}}, "E_ENGINE_SETTINGS",
         "proton_affinity requires /engine/settings/protonated"),
        ("multiwfn", "generic_run", {}, "E_ENGINE_SETTINGS",
         "Multiwfn generic_run requires /engine/settings/menu_script or /engine/settings/menu_script_file"),
        ("multiwfn", "orbital_cube", {}, "E_ENGINE_SETTINGS",
         "orbital_cube requires /engine/settings/orbital or /engine/settings/orbital_number"),
        ("multiwfn", "orbital_cube", {"orbital_number": 0}, "E_ENGINE_SETTINGS",
         "orbital_cube orbital number must be positive"),
        ("multiwfn", "population", {"task": {"charge_model": "Mulliken"}}, "E_ENGINE_SETTINGS",
         "Multiwfn population charge model 'mulliken' is not verified for this adapter; supported verified "
         "models are resp and hirshfeld"),
        ("multiwfn", "resp_fit", {"gas_input_file": "molecule.xyz", "task": {"charge_model": "resp2"}},
         "E_RESP2_INPUT_MISSING",
         "RESP2 requires /engine/settings/gas_input_file and /engine/settings/solvent_input_file"),
        ("workflow", "resp2_workflow", {"gas": {}, "solution": {}, "qm_engine": "psi4"}, "E_RESP2_WORKFLOW_ENGINE",
         "resp2_workflow currently supports qm_engine=orca and fit_engine=multiwfn"),
        # Molecule sources the ORCA jobs cannot load (other engines never load it).
        ("orca", "single_point", {"source": {"kind": "inf"}}, "E_MOLECULE_SOURCE",
         "molecule source kind 'inf' is not implemented for QM adapter execution"),
        ("orca", "optimize", {"source": {"format": ""}}, "E_MOLECULE_SOURCE", "parse error: unsupported input format: "),
        ("orca", "binding_energy", {"source": {"format": "XYZZ"}}, "E_MOLECULE_SOURCE",
         "parse error: unsupported input format: xyzz"),
        ("workflow", "resp2_workflow", {"source": {"kind": "pdb_frames"}}, "E_MOLECULE_SOURCE",
         "molecule source kind 'pdb_frames' is not implemented for QM adapter execution"),
    ]
    # Files the settings name, checked by validate --deep; the run (validated
    # shallow) meets them in its adapter, with the same message.
    deep_only = [
        ("multiwfn", "esp", {"menu_script_file": "none.txt"}, "E_ENGINE_SETTINGS",
         "failed to read Multiwfn menu_script_file 'none.txt': none.txt: No such file or directory"),
        ("multiwfn", "resp_fit", {"gas": "molecule.xyz", "solv": "none.molden", "task": {"charge_model": "RESP2"}},
         "E_RESP2_INPUT_MISSING", "RESP2 solvent input file not found: none.molden"),
        ("multiwfn", "esp", {"input_file": "none.molden"}, "E_MULTIWFN_INPUT_MISSING",
         "Multiwfn input file not found: none.molden"),
        ("psi4", "generic_run", {"input_file": "none.dat"}, "E_GENERIC_INPUT_MISSING",
         "generic Psi4 input file not found: none.dat"),
        ("orca", "generic_run", {"input_file": "none.inp"}, "E_GENERIC_INPUT_MISSING",
         "generic ORCA input file not found: none.inp"),
    ]
    mol = "molecule.xyz"
    valid = [  # engine, task kind, settings
        ("psi4", "generic_run", None),  # the default example's own settings
        ("psi4", "generic_run", {"input_file": "in.dat", "basename": "water"}),
        ("psi4", "generic_run", {"input_text": "x", "input_name": "sub/x.dat", "basename": 5}),
        ("orca", "single_point", {"basename": "w1"}),
        ("psi4", "generic_run", {"basename": "b" * 251, "input_text": "x"}),  # 255 with its suffix
        ("orca", "single_point", {"basename": "b" * 242}),
        ("orca", "optimize", {"basename": None}),
        ("orca", "charges", {}),
        ("orca", "generic_run", {"input_text": "! HF\n* xyzfile 0 1 molecule.xyz\n"}),
        ("orca", "generic_run", {"input_file": "in.inp", "basename": "job.2"}),
        # The two-job energies name their jobs: the basename is not read.
        ("orca", "solvation_energy", {"basename": "a/b", "solution": {"path": mol}}),
        ("orca", "binding_energy", {"fragments": [{"path": mol, "label": "w"}]}),
        ("multiwfn", "esp", {"basename": "/x"}),
        ("workflow", "resp2_workflow", None),
        # Engines that never load the molecule keep accepting any source.
        ("psi4", "generic_run", {"source": {"kind": "inf"}}),
        ("multiwfn", "esp", {"source": {"format": ""}}),
        ("orca", "generic_run", {"source": {"kind": "inf"}}),
        # Every example the module writes.
        *[(engine, kind, None) for engine, kind in (
            ("orca", "binding_energy"), ("orca", "solvation_energy"), ("orca", "proton_affinity"),
            ("multiwfn", "generic_run"), ("multiwfn", "orbital_cube"))],
    ]
    (tmp_path / mol).write_text("3\nwater\nO 0.000 0.000 0.117\nH 0.000 0.757 -0.469\nH 0.000 -0.757 -0.469\n")
    (tmp_path / "in.dat").write_text("x\n")
    (tmp_path / "in.inp").write_text("! HF\n* xyzfile 0 1 molecule.xyz\n")
    for name in ("fragment_1.xyz", "fragment_2.xyz", "protonated.xyz"):
        (tmp_path / name).write_text((tmp_path / mol).read_text())
    (tmp_path / "bin").mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ENV_VARS + ("KELM_QM_PSI4", "PSI4_BINARY", "LD_LIBRARY_PATH")}
    env["PATH"] = str(tmp_path / "bin")

    def both(i, engine, kind, settings):
        status, req = doc(capfd, "example", "--engine", engine, "--task", kind)
        assert status == 0
        settings = dict(settings) if settings is not None else None
        req["runtime"]["work_dir"] = f"work/{i}"
        # Keys "source", "task" and "runtime" change the example's molecule source, task and runtime.
        for key, target in (("source", req["molecule"]["source"]), ("task", req["task"]), ("runtime", req["runtime"])):
            if settings and key in settings:
                target.update(settings.pop(key))
                settings = settings or None
        if settings is not None:
            req["engine"]["settings"] = settings
        (tmp_path / "r.json").write_text(json.dumps(req))
        done = subprocess.run([sys.executable, "-c", AGREE_CHILD], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    for i, (engine, kind, settings, code, message) in enumerate(refused):
        got = both(i, engine, kind, settings)
        (v_status, v_time, report), (r_status, r_time, env_doc) = got["validate"], got["run"]
        case = (engine, kind, settings)
        assert (v_status, r_status) == (2, 2), case
        assert report["errors"] == env_doc["properties"]["errors"], case
        assert [(e["code"], e["message"]) for e in report["errors"]] == [(code, message)], case
        assert env_doc["warnings"] == [] and env_doc["status"] == "error", case
        assert v_time < 1.0 and r_time < 1.0, case
        assert not (tmp_path / "work" / str(i)).exists(), case
    assert not (tmp_path / "work").exists()  # the NUL work_dir's truncated "work" included
    for i, (engine, kind, settings, code, message) in enumerate(deep_only, start=len(refused)):
        got = both(i, engine, kind, settings)
        (v_status, _, report), (r_status, _, env_doc) = got["validate"], got["run"]
        case = (engine, kind, settings)
        assert [(e["code"], e["message"]) for e in report["errors"]] == [(code, message)], (case, report)
        assert (v_status, r_status) == (2, 2) and message in env_doc["warnings"], (case, env_doc)
    for i, (engine, kind, settings) in enumerate(valid, start=len(refused) + len(deep_only)):
        got = both(i, engine, kind, settings)
        (v_status, _, report), (r_status, _, env_doc) = got["validate"], got["run"]
        case = (engine, kind, settings)
        assert (v_status, report["valid"]) == (0, True), (case, report)
        # Past validation the run stops only at the missing engine.
        assert r_status == 4, (case, env_doc)
        assert all("path" not in e for e in env_doc["properties"].get("errors", [])), (case, env_doc)


# ---------------------------------------------------------------- real programs

WATER_PSI4 = """molecule {
O
H 1 0.96
H 1 0.96 2 104.5
}
set basis sto-3g
e = energy('scf')
import json
json.dump({"energy": e}, open("energy.json", "w"))
"""


def without_git_rev(src, dst):
    lines = pathlib.Path(src).read_text().splitlines(keepends=True)
    pathlib.Path(dst).write_text("".join(l for l in lines if "Git: Rev" not in l))
    return dst


@pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed (make test installs it)")
def test_psi4_generic_run(capfd, tmp_path, monkeypatch, schemas):
    monkeypatch.chdir(tmp_path)
    req = write_json(tmp_path / "r.json", request(
        engine={"name": "psi4", "settings": {"input_text": WATER_PSI4}},
        task={"kind": "generic_run", "method": "scf"}, runtime={"work_dir": str(tmp_path / "w")}))
    assert doc(capfd, "validate", req)[0] == 0
    status, out, err = cli(capfd, "run", req, "--stream")
    events = [json.loads(l) for l in out.splitlines()]
    assert events[-1]["event"] == "completed", events[-1]
    assert status == 0 and err == ""
    for e in events:
        schemas("event", e)
    energy = events[-1]["result"]["summary"]["energy_hartree"]
    assert abs(energy - json.load(open(tmp_path / "w" / "energy.json"))["energy"]) < 1e-10
    # The same input run by psi4 directly.
    direct = tmp_path / "direct"
    direct.mkdir()
    (direct / "in.dat").write_text(WATER_PSI4)
    subprocess.run(["psi4", "in.dat", "in.out"], cwd=direct, check=True, capture_output=True, timeout=600)
    assert abs(energy - json.load(open(direct / "energy.json"))["energy"]) < 1e-10
    import cclib  # installed by make test: it checks the energy we parse
    outputs = [e["artifact"]["path"] for e in events if e["event"] == "artifact" and e["artifact"]["path"].endswith(".out")]
    data = cclib.io.ccread(without_git_rev(outputs[0], tmp_path / "copy.out"))
    ref = cclib.parser.utils.convertor(data.scfenergies[-1], "eV", "hartree")
    assert abs(energy - ref) < 1e-8


WATER_XYZ = "3\nwater\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n"


def test_molecules_no_engine_can_run_are_refused_before_it_starts(capfd, tmp_path, bare_env):
    (tmp_path / "w.xyz").write_text(WATER_XYZ)
    (tmp_path / "w3.xyz").write_text(WATER_XYZ * 3)
    (tmp_path / "x.xyz").write_text(WATER_XYZ.replace("O 0", "Xx 0"))
    (tmp_path / "h.xyz").write_text("1\nH\nH 0 0 0\n")
    # A GRO atom whose name gives no element: the message names it as written.
    (tmp_path / "q.gro").write_text("q\n    1\n    1SOL    QQ1    1   0.000   0.000   0.012\n"
                                    "   1.00000   1.00000   1.00000\n")
    # Files that do not read: empty, miscounted, a word or NaN for a number, a cut last line.
    (tmp_path / "e.xyz").write_text("")
    (tmp_path / "c.xyz").write_text(WATER_XYZ.replace("3", "5", 1))
    (tmp_path / "n.xyz").write_text(WATER_XYZ.replace("0.757", "x", 1))
    (tmp_path / "f.xyz").write_text(WATER_XYZ.replace("-0.467\n", "nan\n", 1))
    (tmp_path / "t.xyz").write_text(WATER_XYZ[:-4])
    (tmp_path / "t3.xyz").write_text(WATER_XYZ * 2 + "3\nwater\nO 0 0 0.117\nH 0 0.75")
    parse = "molecule file does not read: parse error: "
    parity = "multiplicity {} cannot go with charge {}: the molecule has {} electrons, an {} count, which takes an {}"
    element = "has no known element; a QM engine takes element symbols (H, C, Cl, ...)"
    cases = [  # source (a path or the fields of a trajectory source), charge, multiplicity, runtime, code, path, message
        ("x.xyz", 0, 1, {}, "E_MOLECULE_ELEMENT", "/molecule/source/path", f"atom 1 of x.xyz ('Xx') {element}"),
        ("w.xyz", 0, 2, {}, "E_MOLECULE_SPIN", "/molecule/multiplicity",
         parity.format(2, 0, 10, "even", "odd (1, 3, ...) multiplicity")),
        ("w.xyz", 1, 1, {}, "E_MOLECULE_SPIN", "/molecule/multiplicity",
         parity.format(1, 1, 9, "odd", "even (2, 4, ...) multiplicity")),
        ("h.xyz", 0, 4, {}, "E_MOLECULE_SPIN", "/molecule/multiplicity",
         "multiplicity 4 needs 3 unpaired electrons; with charge 0 the molecule has 1"),
        ("h.xyz", 2, 1, {}, "E_MOLECULE_CHARGE", "/molecule/charge",
         "charge 2 is more than the molecule's 1 protons can lose"),
        ("w.xyz", 0, 1, {"threads": 0}, "E_RUNTIME_THREADS", "/runtime/threads",
         "/runtime/threads must be at least 1; leave it out for the engine's own default"),
        ("none.xyz", 0, 1, {}, "E_MOLECULE_SOURCE_MISSING", "/molecule/source/path",
         "molecule source path does not exist: none.xyz"),
        ("e.xyz", 0, 1, {}, "E_MOLECULE_SOURCE_PARSE", "/molecule/source/path", parse + "e.xyz: xyz missing atom count"),
        ("c.xyz", 0, 1, {}, "E_MOLECULE_SOURCE_PARSE", "/molecule/source/path",
         parse + "c.xyz: line 1: xyz expected 5 atoms, found 3"),
        ("n.xyz", 0, 1, {}, "E_MOLECULE_SOURCE_PARSE", "/molecule/source/path", parse + "n.xyz: line 4: bad xyz y"),
        ("f.xyz", 0, 1, {}, "E_MOLECULE_SOURCE_PARSE", "/molecule/source/path",
         parse + "f.xyz: line 4: z coordinate 'nan' is not a finite number"),
        ("t.xyz", 0, 1, {}, "E_MOLECULE_SOURCE_PARSE", "/molecule/source/path",
         parse + "t.xyz: line 5: the file ends in its atom lines: its first frame is cut, and it holds no whole frame"),
        ("q.gro", 0, 1, {}, "E_MOLECULE_ELEMENT", "/molecule/source/path", f"atom 1 of q.gro ('QQ1') {element}"),
    ]
    # A trajectory source's molecule, by its path or its topology, is read and
    # checked as a file source's is, and its frames lie in its file.
    cases += [({"path": "x.xyz", "frames": [0]}, *cases[0][1:]), ({"path": "q.gro", "frames": [0]}, *cases[-1][1:])]
    traj = "/molecule/source/trajectory"
    cases += [(dict(src, frames=src.get("frames", [0])), 0, 1, {}, code, at, message) for src, code, at, message in [
        ({"topology": "x.xyz", "trajectory": "w.xyz"}, "E_MOLECULE_ELEMENT", "/molecule/source/topology",
         f"atom 1 of x.xyz ('Xx') {element}"),
        ({"topology": "none.gro", "trajectory": "w.xyz"}, "E_MOLECULE_SOURCE_MISSING", "/molecule/source/topology",
         "molecule source topology does not exist: none.gro"),
        ({"topology": "c.xyz"}, "E_MOLECULE_SOURCE_PARSE", "/molecule/source/topology",
         parse + "c.xyz: line 1: xyz expected 5 atoms, found 3"),
        ({"trajectory": "w.xyz"}, "E_MOLECULE_SOURCE", "/molecule/source/topology",
         "trajectory_frames source requires topology (its atoms) or path"),
        ({"topology": "w.xyz", "trajectory": "none.xtc"}, "E_MOLECULE_SOURCE_MISSING", traj,
         "molecule source trajectory does not exist: none.xtc"),
        ({"topology": "w.xyz", "trajectory": "h.xyz"}, "E_MOLECULE_SOURCE", traj,
         "h.xyz holds 1 atoms a frame where its topology w.xyz holds 3"),
        ({"topology": "w.xyz", "trajectory": "w3.xyz", "frames": [2, 3]}, "E_MOLECULE_FRAMES",
         "/molecule/source/frames/1", "frame 3 is past the end of w3.xyz, which holds 3 frames (0 to 2)"),
        ({"path": "w.xyz", "frames": [5]}, "E_MOLECULE_FRAMES",
         "/molecule/source/frames/0", "frame 5 is past the end of w.xyz, which holds 1 frame (0 to 0)"),
    ]]
    for engine, kind, settings in (("psi4", "generic_run", {"input_text": WATER_PSI4}), ("orca", "single_point", {})):
        for path, charge, mult, runtime, code, at, message in cases:
            case = (engine, path, charge, mult, runtime)
            source = dict(kind="trajectory_frames", **path) if isinstance(path, dict) else {"kind": "file", "path": path}
            if source["kind"] != "file" and engine == "orca":
                continue  # ORCA refuses the kind as well
            work = tmp_path / "work"
            req = write_json(tmp_path / "r.json", request(
                engine={"name": engine, "settings": settings}, task={"kind": kind, "method": "scf"},
                molecule={"source": source, "charge": charge, "multiplicity": mult},
                runtime={"work_dir": str(work), **runtime}))
            for depth in ("--shallow", "--deep"):
                status, report = doc(capfd, "validate", req, depth)
                assert (status, report["valid"]) == (2, False), case
                assert [(e["code"], e["path"], e["message"]) for e in report["errors"]] == [(code, at, message)], case
            status, env = doc(capfd, "run", req)
            assert status == 2 and env["engine"]["command"] is None and not work.exists(), case
            assert [e["code"] for e in env["properties"]["errors"]] == [code], case
    # A trajectory source whose frames its file holds passes.
    for source in ({"topology": "w.xyz", "trajectory": "w3.xyz", "frames": [0, 2]}, {"path": "w3.xyz", "frames": [2]}):
        req = write_json(tmp_path / "r.json", request(
            engine={"name": "psi4", "settings": {"input_text": WATER_PSI4}}, task={"kind": "generic_run", "method": "scf"},
            molecule={"source": {"kind": "trajectory_frames", **source}, "charge": 0, "multiplicity": 1}))
        assert doc(capfd, "validate", req, "--deep")[0] == 0, source
    # A cut last frame is not one of the file's frames, as the trajectory readers hold it.
    req = write_json(tmp_path / "r.json", request(
        engine={"name": "psi4", "settings": {"input_text": WATER_PSI4}}, task={"kind": "generic_run", "method": "scf"},
        molecule={"source": {"kind": "trajectory_frames", "topology": "w.xyz", "trajectory": "t3.xyz", "frames": [2]},
                  "charge": 0, "multiplicity": 1}))
    with pytest.warns(UserWarning, match="t3.xyz: frame 2 is cut"):
        [issue] = doc(capfd, "validate", req)[1]["errors"]
    assert (issue["code"], issue["path"], issue["message"]) == (
        "E_MOLECULE_FRAMES", "/molecule/source/frames/0", "frame 2 is past the end of t3.xyz, which holds 2 frames (0 to 1)")
    # A field of the wrong type is named, not placed at a byte of the text.
    req = write_json(tmp_path / "r.json", request(runtime={"threads": "x"}))
    [issue] = doc(capfd, "validate", req)[1]["errors"]
    assert (issue["code"], issue["path"], issue["message"]) == (
        "E_CONFIG_PARSE", "/runtime/threads", '/runtime/threads: invalid type: string "x", expected an integer from 0 to 4294967295')
    # What an engine can run passes: a radical, a cation doublet, deuterium.
    (tmp_path / "d.xyz").write_text("2\nD2\nD 0 0 0\nD 0 0 0.74\n")
    for path, charge, mult in (("w.xyz", 1, 2), ("w.xyz", 0, 3), ("h.xyz", 0, 2), ("h.xyz", 1, 1),
                               ("d.xyz", 0, 1)):
        req = write_json(tmp_path / "r.json", request(
            engine={"name": "orca"}, task={"kind": "single_point", "method": "scf"},
            molecule={"source": {"kind": "file", "path": path}, "charge": charge, "multiplicity": mult},
            runtime={"threads": 1}))
        assert doc(capfd, "validate", req)[0] == 0, (path, charge, mult)


@pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed (make test installs it)")
def test_psi4_failure_reason_is_under_errors(capfd, tmp_path):
    # The request's molecule is sound; the input's own molecule is not.
    (tmp_path / "w.xyz").write_text(WATER_XYZ)
    req = write_json(tmp_path / "r.json", request(
        engine={"name": "psi4", "settings": {"input_text": WATER_PSI4.replace("O\n", "Xx\n", 1)}},
        task={"kind": "generic_run", "method": "scf"}, runtime={"work_dir": str(tmp_path / "w")},
        molecule={"source": {"kind": "file", "path": "w.xyz"}, "charge": 0, "multiplicity": 1}))
    assert doc(capfd, "validate", req)[0] == 0
    status, env = doc(capfd, "run", req)
    assert status != 0 and env["status"] == "error"
    errors = env["properties"]["errors"]
    assert errors and all(e["code"] == "E_ENGINE_FAILED" for e in errors), env["properties"]
    assert "Xx" in errors[0]["message"] and "Traceback" not in errors[0]["message"], errors
    assert set(env["properties"]["inspection"]["fatal_errors"]) == {e["message"].split(": ", 1)[1] for e in errors}


WATER_PSI4_PROPERTIES = WATER_PSI4.split("set basis")[0] + """set basis sto-3g
g, wfn = gradient('scf', return_wfn=True)
oeprop(wfn, 'DIPOLE', 'MULLIKEN_CHARGES')
import json
json.dump({"gradient": g.np.tolist(), "dipole": [variable("SCF DIPOLE " + k) for k in "XYZ"],
           "charges": wfn.atomic_point_charges().np.tolist()}, open("ref.json", "w"))
"""


@pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed (make test installs it)")
def test_psi4_run_gives_every_requested_property_or_names_it(capfd, tmp_path, schemas):
    def run(work, text, properties):
        req = write_json(tmp_path / "r.json", request(
            engine={"name": "psi4", "settings": {"input_text": text}}, runtime={"work_dir": str(work)},
            task={"kind": "generic_run", "method": "scf", "properties": properties}))
        status, env = doc(capfd, "run", req)
        assert status == 0, env
        schemas("result", env)
        return env

    wanted = ["energy", "gradient", "dipole", "charges"]
    env = run(tmp_path / "w", WATER_PSI4_PROPERTIES, wanted)
    assert env["warnings"] == []
    version = subprocess.run(["psi4", "--version"], capture_output=True, text=True, timeout=60,
                             cwd=tmp_path).stdout.strip()  # it leaves a timer file where it runs
    assert (env["engine"]["version"], env["summary"]["n_atoms"]) == (version, 3)
    # Psi4's own numbers, to the digits its output prints.
    ref, props = json.load(open(tmp_path / "w" / "ref.json")), env["properties"]
    np.testing.assert_allclose(props["gradient_hartree_per_bohr"], ref["gradient"], atol=1e-11)
    np.testing.assert_allclose(props["dipole_debye"], ref["dipole"], atol=1e-4)
    np.testing.assert_allclose(props["mulliken_charges_e"], ref["charges"], atol=1e-5)
    # An input that computes less: what it does not give is named, as is a property no engine gives.
    env = run(tmp_path / "w2", WATER_PSI4, wanted + ["polarizability"])
    assert env["summary"]["energy_hartree"] is not None and "dipole_debye" in env["properties"]
    assert env["warnings"] == [
        "requested property 'gradient' is not in the result: the psi4 run reported none",
        "requested property 'charges' is not in the result: the psi4 run reported none",
        UNKNOWN.format("polarizability")]


UNKNOWN = "requested property '{}' is not one the QM tool reports (energy, gradient, dipole, charges)"


@pytest.mark.parametrize("properties, warned, valid", [
    (["energy", "bogus_property"], {1: "bogus_property"}, True),
    (["bogus", "energy", "bogus", "x" * 1000], {0: "bogus", 3: "x" * 200 + "\u2026 (1000 bytes)"}, True),
    (["energy", "dipole", "charges", "gradient"], {}, True),
    (["nope"], {0: "nope"}, False),  # beside the errors of a request that does not validate
])
def test_validate_warns_of_a_property_the_run_warns_of(capfd, tmp_path, schemas, properties, warned, valid):
    """Validation names a property no result holds, as the run's warnings do, at its own path."""
    task = {"kind": "generic_run", "method": "scf", "properties": properties}
    engine = {"name": "psi4", "settings": {"input_text": "energy('scf')"}}
    if not valid:
        engine["name"] = "nosuch"
    status, report = doc(capfd, "validate", write_json(tmp_path / "r.json", request(engine=engine, task=task)))
    assert (status == 0) == valid and report["valid"] == valid, report
    assert report["warnings"] == [{"code": "W_TASK_PROPERTY_UNKNOWN", "path": f"/task/properties/{i}",
                                   "message": UNKNOWN.format(name)} for i, name in warned.items()]


@pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed (make test installs it)")
def test_inspect_psi4_optimisation(capfd, tmp_path):
    (tmp_path / "opt.dat").write_text(
        "molecule {\nH 0.0 0.0 0.0\nH 0.0 0.0 0.80\n}\nset basis sto-3g\noptimize('scf')\n")
    subprocess.run(["psi4", "opt.dat", "opt.out"], cwd=tmp_path, check=True, capture_output=True, timeout=600)
    text = (tmp_path / "opt.out").read_text()
    energies = [float(m) for m in re.findall(r"^\s*Total Energy =\s+(\S+)$", text, re.M)]
    assert len(energies) > 1 and abs(energies[0] - energies[-1]) > 1e-4  # an optimisation: the first is not final
    block = text[text.rindex("Final optimized geometry"):]
    block = block[block.index("Geometry (in Angstrom)"):].split("\n\n")[1]
    rows = [line.split() for line in block.strip().splitlines()]
    status, d = doc(capfd, "inspect-output", tmp_path / "opt.out", "--engine", "psi4")
    assert status == 0 and d["status"] == "ok" and d["convergence_status"] == "terminated_normally"
    assert abs(d["final_energy_hartree"] - energies[-1]) < 1e-8
    geometry = d["optimized_geometry"]
    assert geometry["units"] == "angstrom" and len(geometry["atoms"]) == len(rows) == 2
    for atom, row in zip(geometry["atoms"], rows):
        assert atom["element"] == row[0]
        assert np.allclose([atom["x"], atom["y"], atom["z"]], [float(v) for v in row[1:4]], rtol=0, atol=1e-6)


@pytest.mark.skipif(shutil.which("xtb") is None, reason="xtb is not installed (make test installs it)")
def test_inspect_xtb_output(capfd, tmp_path, schemas):
    (tmp_path / "w.xyz").write_text("3\n\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n")
    run = subprocess.run(["xtb", "w.xyz", "--json"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    (tmp_path / "xtb.out").write_text(run.stdout)
    status, d = doc(capfd, "inspect-output", tmp_path / "xtb.out", "--engine", "xtb")
    assert status == 0
    ref = json.load(open(tmp_path / "xtbout.json"))["total energy"]
    assert abs(d["final_energy_hartree"] - ref) < 1e-8
    assert list(d) == sorted(d) and d["path"] == str(tmp_path / "xtb.out")


def test_inspect_failures(capfd, tmp_path):
    out = tmp_path / "x.out"
    out.write_text("nothing\n")
    for engine in ("ORCA", "Psi4", "gaussian", "multiwfn"):
        status, d = doc(capfd, "inspect-output", out, "--engine", engine)
        assert status == 2
        assert d == {"errors": [{"code": "E_INSPECT_OUTPUT", "message": f"unsupported engine for inspect-output: {engine}"}],
                     "schema_version": AGENT, "status": "error", "valid": False, "warnings": []}
    _, d = doc(capfd, "inspect-output", tmp_path / "none.out", "--engine", "gaussian")
    assert d["errors"][0]["message"] == f"{tmp_path / 'none.out'}: No such file or directory"
    out.write_bytes(b"\xff\xfe")
    _, d = doc(capfd, "inspect-output", out, "--engine", "orca")
    assert d["errors"][0]["message"] == "stream did not contain valid UTF-8"
    # An empty file and a page of prose carry none of an engine's markers.
    prose = ("The quick brown fox jumps over the lazy dog.\n" * 40 +
             "Energy, warnings and errors are words, not markers: the total was low.\n")
    for name, text in (("empty.out", ""), ("prose.out", prose)):
        (tmp_path / name).write_text(text)
        for engine in ("psi4", "orca", "xtb"):
            status, d = doc(capfd, "inspect-output", tmp_path / name, "--engine", engine)
            assert (status, d["status"], d["valid"]) == (2, "error", False), (name, engine)
            assert d["errors"] == [{"code": "E_INSPECT_OUTPUT", "message": f"{tmp_path / name} is not a "
                                    f"recognisable {engine} output: none of its markers found"}], (name, engine)


def test_psi4_traceback_names_its_cause(capfd, tmp_path):
    # The exception line closes the traceback: after indented frames and a
    # blank line, before anything else the output holds.
    out = tmp_path / "job.out"
    out.write_text("  Psi4 started\n\nTraceback (most recent call last):\n"
                   '  File "<string>", line 31, in <module>\n'
                   "    xyz = open(\"../../../molecule.xyz\").read().splitlines()\n\n"
                   "FileNotFoundError: [Errno 2] No such file or directory: '../../../molecule.xyz'\n\n"
                   "Printing out the relevant lines from the Psithon --> Python processed input file:\n")
    status, d = doc(capfd, "inspect-output", out, "--engine", "psi4")
    assert (status, d["status"]) == (0, "error")
    # The reason first, then the line that opens the traceback.
    assert d["fatal_errors"] == ["FileNotFoundError: [Errno 2] No such file or directory: '../../../molecule.xyz'",
                                 "Traceback (most recent call last):"]
    # A traceback with nothing after its frames keeps its one line.
    out.write_text("Traceback (most recent call last):\n  File \"x\", line 1\n")
    assert doc(capfd, "inspect-output", out, "--engine", "psi4")[1]["fatal_errors"] == [
        "Traceback (most recent call last):"]


def test_capabilities_with_installed_programs(capfd, tmp_path, monkeypatch, schemas):
    monkeypatch.chdir(tmp_path)  # psi4 --version leaves a timer file behind
    status, d = doc(capfd, "capabilities")
    assert status == 0 and sorted(d) == ["engines", "schema_version", "supported_tasks"]
    assert [e["engine"] for e in d["engines"]] == ["psi4", "orca", "multiwfn", "xtb"]
    assert len(d["supported_tasks"]) == 21
    assert (d["supported_tasks"][0], d["supported_tasks"][-1]) == ("single_point", "resp2_workflow")
    schemas("engine_capabilities", d)
    probes = {e["engine"]: e for e in d["engines"]}
    if shutil.which("psi4"):
        assert probes["psi4"]["installed"] and probes["psi4"]["version"] == "1.3.2"
    if shutil.which("xtb"):
        assert probes["xtb"]["installed"] and probes["xtb"]["version"].startswith("* xtb version 6.5.1")


# ---------------------------------------------------------------- doctor

ENV_VARS = ("KELM_QM_ORCA", "ORCA_BINARY", "KELM_QM_ORCA_2MKL", "KELM_QM_MULTIWFN", "MULTIWFN_PATH",
            "KELM_QM_MULTIWFN_LIB_DIR")


@pytest.fixture
def bare_env(tmp_path, monkeypatch):
    for v in ENV_VARS:
        monkeypatch.delenv(v, raising=False)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))
    monkeypatch.chdir(tmp_path)
    return bin_dir


def test_generic_inputs_get_the_runtime_threads_and_memory(capfd, bare_env, monkeypatch):
    # Stand-ins that keep their command line and input: Psi4 takes the
    # threads as -n and the memory as the input's first statement, ORCA as a
    # rendered input carries them (%maxcore per process, %pal); without
    # either the input is staged as given. An input_file staged in place
    # twice holds one header; an input setting its own is named.
    for v in ("KELM_QM_PSI4", "PSI4_BINARY"):
        monkeypatch.delenv(v, raising=False)
    for name in ("psi4", "orca"):
        executable(bare_env / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\n")
    psi4_in, orca_in = "set basis sto-3g\nenergy('scf')\n", "! HF\n* xyzfile 0 1 ../m.xyz\n"
    (bare_env.parent / "m.xyz").write_text("1\nhe\nHe 0 0 0\n")

    def run(engine, settings, runtime):
        req = write_json(bare_env.parent / "r.json", request(
            engine={"name": engine, "settings": settings}, task={"kind": "generic_run", "method": "hf"},
            runtime={"work_dir": "w", **runtime}))
        _, env = doc(capfd, "run", req)
        return env, (bare_env.parent / "w" / "args.txt").read_text().split()

    header = "# kelm-qm: runtime resources\n{}# kelm-qm: end of runtime resources\n"
    env, args = run("psi4", {"input_text": psi4_in}, {"threads": 2, "memory_mb": 2000})
    assert args == ["-n", "2", "job.dat", "job.out"]
    assert (bare_env.parent / "w/job.dat").read_text() == header.format("memory 2000 mb\n") + psi4_in
    env, args = run("psi4", {"input_text": psi4_in}, {})
    assert args == ["job.dat", "job.out"] and (bare_env.parent / "w/job.dat").read_text() == psi4_in
    env, _ = run("psi4", {"input_text": "memory 1 gb\n" + psi4_in}, {"memory_mb": 600})
    assert "the Psi4 input sets its own memory, which Psi4 uses in place of runtime.memory_mb" in env["warnings"]
    env, _ = run("orca", {"input_text": orca_in}, {"threads": 4, "memory_mb": 8000})
    staged = header.format("%maxcore 2000\n%pal\n    nprocs 4\nend\n") + orca_in
    assert (bare_env.parent / "w/job.inp").read_text() == staged
    assert not any("%pal" in w for w in env["warnings"])
    (bare_env.parent / "w/job.inp").write_text(orca_in)
    for _ in range(2):
        run("orca", {"input_file": "w/job.inp"}, {"threads": 4, "memory_mb": 8000})
        assert (bare_env.parent / "w/job.inp").read_text() == staged
    run("orca", {"input_text": orca_in}, {})
    assert (bare_env.parent / "w/job.inp").read_text() == orca_in
    env, _ = run("orca", {"input_text": "! HF PAL4\n* xyzfile 0 1 ../m.xyz\n"}, {"threads": 2})
    assert ("the ORCA input sets its own %pal or %maxcore, which ORCA uses in place of runtime.threads and "
            "memory_mb") in env["warnings"]


def executable(path, body="#!/bin/sh\ntouch \"$0.ran\"\n"):
    path.write_text(body)
    path.chmod(0o755)
    return path


def test_doctor_cases(capfd, bare_env, monkeypatch):
    status, d = doc(capfd, "doctor")
    assert status == 4 and d["status"] == "error" and d["ready"] == {"resp2_workflow": False}
    checks = {c["name"]: c for c in d["checks"]}
    assert [c["name"] for c in d["checks"]] == ["orca_executable", "orca_2mkl_executable", "multiwfn_executable",
                                                 "multiwfn_lib_dir", "mpi_threads"]
    for name in ("orca_executable", "orca_2mkl_executable", "multiwfn_executable"):
        assert (checks[name]["path"], checks[name]["ok"], checks[name]["severity"]) == (None, False, "error")
    assert (checks["multiwfn_lib_dir"]["ok"], checks["multiwfn_lib_dir"]["severity"]) == (True, "warning")
    assert checks["mpi_threads"] == {"message": "threads=1 uses single-process ORCA; no MPI preflight required",
                                     "name": "mpi_threads", "ok": True, "severity": "info", "threads": 1}
    assert len(d["recommendations"]) == 3

    # Everything found; the doctor only looks, it starts nothing.
    orca = executable(bare_env / "orca")
    executable(bare_env / "orca_2mkl")
    mwfn_dir = bare_env.parent / "mwfn"
    mwfn_dir.mkdir()
    executable(mwfn_dir / "Multiwfn")
    status, d = doc(capfd, "doctor", "--threads", "0", "--multiwfn-executable", mwfn_dir,
                    "--multiwfn-lib-dir", bare_env.parent / "nolib")
    checks = {c["name"]: c for c in d["checks"]}
    assert status == 0 and d["status"] == "ok" and d["ready"]["resp2_workflow"] is True
    assert checks["orca_executable"]["path"] == str(orca)
    assert checks["multiwfn_executable"]["path"] == str(mwfn_dir / "Multiwfn")
    assert (checks["multiwfn_lib_dir"]["ok"], checks["multiwfn_lib_dir"]["severity"]) == (False, "warning")
    assert "launcher" not in checks["mpi_threads"]
    assert not list(bare_env.parent.rglob("*.ran"))

    status, d = doc(capfd, "doctor", "--threads", "8")
    mpi = d["checks"][4]
    assert status == 4 and (mpi["launcher"], mpi["ok"], mpi["severity"], mpi["threads"]) == (None, False, "error", 8)
    launcher = executable(bare_env / "mpiexec")
    status, d = doc(capfd, "doctor", "--threads", "8", "--multiwfn-executable", mwfn_dir)
    assert status == 0 and d["checks"][4]["launcher"] == str(launcher) and d["checks"][4]["ok"]

    # Options win over the environment; an empty variable is still a path.
    monkeypatch.setenv("KELM_QM_ORCA", "")
    _, d = doc(capfd, "doctor")
    assert (d["checks"][0]["path"], d["checks"][0]["ok"]) == ("", False)
    assert d["checks"][1]["path"] is None
    _, d = doc(capfd, "doctor", "--orca-executable", "/x/y/orca")
    assert d["checks"][1]["path"] == "/x/y/orca_2mkl"
    _, d = doc(capfd, "doctor", "--orca-executable", bare_env)
    assert (d["checks"][0]["path"], d["checks"][0]["ok"]) == (str(bare_env), False)
    assert not list(bare_env.parent.rglob("*.ran"))


def test_capabilities_readiness_form(capfd, bare_env, schemas):
    status, d = doc(capfd, "capabilities", "--orca-directory", bare_env.parent / "none")
    assert status == 0 and list(d) == ["configured_readiness", "engines", "schema_version", "supported_tasks"]
    assert d["configured_readiness"]["status"] == "error" and len(d["engines"]) == 4
    status, d = doc(capfd, "capabilities", "--threads", "1")
    assert d["configured_readiness"]["checks"][4]["threads"] == 1
    status, d = doc(capfd, "doctor", "--threads", "1")
    assert status == 4


# ---------------------------------------------------------------- charges

def charge_manifest(charges, sets=None, projected=None, policy="p"):
    m = {"schema_version": "kelm-qm.charge-manifest.v1", "model": "resp2", "charge_unit": "e",
         "atom_charges_e": charges, "provenance": {}}
    if sets is not None or projected is not None:
        m["projection"] = {"policy": policy, "projected_charges_e": projected or [], "provenance": {},
                           "deployable_sets": [{"name": n, "role": "r", "atom_indices": list(range(len(q))), "charges_e": q}
                                               for n, q in (sets or [])]}
    return m


def test_convert_manifest(capfd, tmp_path, schemas):
    m = write_json(tmp_path / "m.json", charge_manifest([0.5, -0.25]))
    status, d = doc(capfd, "convert-manifest", m)
    assert status == 0
    assert d == {"atom_charges": [{"charge_e": 0.5, "index": 0}, {"charge_e": -0.25, "index": 1}],
                 "atom_count": 2, "net_charge_e": 0.25, "partial_charges": {},
                 "provenance": {"repeat_count": None, "repeat_set": None, "source_charge_manifest": str(m),
                                "source_model": "resp2", "terminal_policy": None, "tool": "kelm-qm"},
                 "schema_version": "kelm-build.charge-manifest.v1"}
    schemas("kelm_build_charge_manifest", d)
    p = write_json(tmp_path / "p.json", charge_manifest([1.0, 2.0], sets=[], projected=[0.1, 0.2]))
    assert doc(capfd, "convert-manifest", p)[1]["net_charge_e"] == pytest.approx(0.3)
    e = write_json(tmp_path / "e.json", charge_manifest([], sets=[], projected=[]))
    status, out, _ = cli(capfd, "convert-manifest", e)
    assert '"net_charge_e": -0.0' in out and json.loads(out)["atom_count"] == 0
    trailing = tmp_path / "t.json"
    trailing.write_text(json.dumps(charge_manifest([1.0])) + "\n")
    assert doc(capfd, "convert-manifest", trailing)[0] == 0
    trailing.write_text(json.dumps(charge_manifest([1.0])) + " {}")
    failures = [
        (["convert-manifest", m, "--to", "kelm-qm"], "E_CONVERT_TARGET", AGENT),
        (["convert-manifest", m, "--to", "kelm-qm", "--repeat-count", "3"], "E_CONVERT_TARGET", AGENT),
        (["convert-manifest", tmp_path / "none.json"], "E_CHARGE_MANIFEST_READ", "kelm-build.charge-manifest.v1"),
        (["convert-manifest", trailing], "E_CHARGE_MANIFEST_PARSE", "kelm-build.charge-manifest.v1"),
        (["convert-manifest", m, "--repeat-count", "0"], "E_REPEAT_COUNT", "kelm-qm.polymer-charge-manifest.v1"),
        (["project-charges", tmp_path / "none.json", "-n", "0"], "E_REPEAT_COUNT", "kelm-qm.polymer-charge-manifest.v1"),
        (["project-charges", m, "-n", "2"], "E_REPEAT_SET", "kelm-qm.polymer-charge-manifest.v1"),
        (["project-charges", m, "-n", "2", "--charge-format", "kelm-build-charge"], "E_REPEAT_SET",
         "kelm-qm.polymer-charge-manifest.v1"),
    ]
    for args, code, schema in failures:
        status, d = doc(capfd, *args)
        assert status == 2 and d["errors"][0]["code"] == code and d["schema_version"] == schema, args
        assert d["status"] == "error" and len(d["errors"]) == 1
    out_path = tmp_path / "o.json"
    status, out, _ = cli(capfd, "convert-manifest", m, "--to", "x", "--out", out_path)
    assert (status, out) == (2, f"{out_path}\n")
    assert json.loads(out_path.read_text())["errors"][0]["code"] == "E_CONVERT_TARGET"


def test_project_charges(capfd, tmp_path, schemas):
    sets = [("mid", [0.5, -0.25, 0.25]), ("mid", [9.0]), ("empty", [])]
    m = write_json(tmp_path / "m.json", charge_manifest([1.0], sets=sets, policy="caps"))
    status, d = doc(capfd, "project-charges", m, "-n", "2")
    assert status == 0
    assert d["atom_charges_e"] == [0.5, -0.25, 0.25, 0.5, -0.25, 0.25]
    assert d["total_charge_e"] == 1.0 and d["repeat_charges_e"] == [0.5, -0.25, 0.25]
    assert d["provenance"] == {"policy": "RadonPy-style capped-monomer RESP map tiled over polymer repeats",
                               "source_projection_policy": "caps", "tool": "kelm-qm"}
    assert list(d) == sorted(d)
    schemas("polymer_charge_manifest", d)
    status, d = doc(capfd, "project-charges", m, "-n", "2", "--charge-format", "kelm-build-charge",
                    "--terminal-policy", "anything")
    assert (d["atom_count"], d["net_charge_e"]) == (6, 1.0)
    assert d["provenance"] == {"repeat_count": 2, "repeat_set": "mid", "source_charge_manifest": str(m),
                               "source_model": "resp2", "terminal_policy": "anything", "tool": "kelm-qm"}
    schemas("kelm_build_charge_manifest", d)
    # convert-manifest with a count takes the same road.
    assert doc(capfd, "convert-manifest", m, "--repeat-count", "2", "--terminal-policy", "anything")[1] == d
    status, out, _ = cli(capfd, "project-charges", m, "-n", "5", "--repeat-set", "empty")
    assert status == 0 and '"total_charge_e": -0.0' in out and json.loads(out)["atom_charges_e"] == []
    assert doc(capfd, "project-charges", m, "-n", "1", "--repeat-set", "Mid")[1]["errors"][0]["code"] == "E_REPEAT_SET"

    rng = np.random.default_rng(7)
    q = rng.normal(size=11).tolist()
    big = write_json(tmp_path / "big.json", charge_manifest([0.0], sets=[("mid", q)]))
    d = doc(capfd, "project-charges", big, "-n", "37")[1]
    assert np.array_equal(np.array(d["atom_charges_e"]), np.tile(q, 37))
    status, d = doc(capfd, "project-charges", big, "-n", str(2**40))
    assert status == 2 and d["errors"][0] == {
        "code": "E_REPEAT_COUNT", "message": f"repeat_count {2**40} × 11 charges exceeds 16777216 atoms"}


FAKE_BODY = re.search(r'R"PY\((.*?)\)PY"', (ROOT / "kelm-qm/tests/fake_engines.hpp").read_text(), re.S).group(1)


def install_fake(bin_dir, name, mode):
    path = bin_dir / name
    path.write_text(FAKE_BODY)
    path.chmod(stat.S_IRWXU)
    (bin_dir / f"{name}.mode").write_text(json.dumps(mode))


def test_resp2_workflow_then_tiling(capfd, bare_env, tmp_path, schemas):
    (tmp_path / "water.xyz").write_text("3\nw\nO 0 0 0.1\nH 0 0.7 -0.4\nH 0 -0.7 -0.4\n")
    install_fake(bare_env, "orca", {"stdout": "SCF CONVERGED\nFINAL SINGLE POINT ENERGY -76.0\n",
                                    "files": {"{base}.gbw": "g"}})
    install_fake(bare_env, "orca_2mkl", {"files": {"{base}.molden.input": "m"}})
    install_fake(bare_env, "Multiwfn", {"files": {"job.chg": "O 0 0 0 -0.8\nH 0 0 1 0.4\nH 0 1 0 0.4\n"}})
    projection = {"redistribution": [], "deployable_sets": [{"name": "mid", "atom_indices": [0, 1, 2]}]}
    req = write_json(tmp_path / "r.json", request(
        request_id="w1", engine={"name": "workflow", "settings": {
            "gas": {}, "solution": {"keywords": ["CPCM(Water)"]}, "orca_2mkl_executable": str(bare_env / "orca_2mkl"),
            "multiwfn_executable": "Multiwfn", "charge_projection": projection}},
        molecule={"source": {"kind": "file", "path": "water.xyz"}, "charge": 0, "multiplicity": 1},
        task={"kind": "resp2_workflow", "method": "b3lyp", "basis": "def2-SVP"}))
    status, out, _ = cli(capfd, "run", req, "--stream")
    events = [json.loads(l) for l in out.splitlines()]
    assert status == 0 and events[-1]["event"] == "completed", events[-1]
    schemas("result", events[-1]["result"])
    manifest = tmp_path / "results/qm/work/fit/charge_manifest.json"
    status, d = doc(capfd, "project-charges", manifest, "-n", "3", "--charge-format", "kelm-build-charge")
    assert status == 0 and d["atom_count"] == 9
    q = json.load(open(manifest))["projection"]["deployable_sets"][0]["charges_e"]
    assert [a["charge_e"] for a in d["atom_charges"]] == q * 3
    assert d["provenance"]["source_charge_manifest"] == str(manifest)


# ---------------------------------------------------------------- projection

def mol2(path, atoms, bonds):
    """atoms: (name, element) pairs; bonds: zero-based pairs."""
    lines = ["@<TRIPOS>MOLECULE", "m", f" {len(atoms)} {len(bonds)} 0 0 0", "SMALL", "NO_CHARGES", "",
             "@<TRIPOS>ATOM"]
    for i, (name, el) in enumerate(atoms):
        lines.append(f"{i + 1:7d} {name:<6s} {i * 1.5:9.4f} {0.0:9.4f} {0.0:9.4f} {el:<6s} 1 MOL 0.0000")
    lines.append("@<TRIPOS>BOND")
    for i, (a, b) in enumerate(bonds):
        lines.append(f"{i + 1:6d} {a + 1:5d} {b + 1:5d} 1")
    path.write_text("\n".join(lines) + "\n")
    return path


# A repeat unit C1-C2-O1 with a methyl fake cap on C1 (CM, H1-H3) and a
# hydroxyl-like fake cap OT-HT on O1.
TRAIN = [("C1", "C.3"), ("C2", "C.3"), ("O1", "O.3"), ("CM", "C.3"), ("H1", "H"), ("H2", "H"), ("H3", "H"),
         ("OT", "O.3"), ("HT", "H")]
TRAIN_BONDS = [(0, 1), (1, 2), (0, 3), (3, 4), (3, 5), (3, 6), (2, 7), (7, 8)]


def infer(capfd, tmp_path, *extra):
    return doc(capfd, "projection", "infer", "--training-mol2", tmp_path / "t.mol2",
               "--middle-mol2", tmp_path / "m.mol2", *extra)


def test_projection_inference(capfd, tmp_path, schemas):
    mol2(tmp_path / "t.mol2", TRAIN, TRAIN_BONDS)
    mol2(tmp_path / "m.mol2", [("O1", "O.3"), ("C1", "C.3"), ("C2", "C.3")], [])
    status, d = infer(capfd, tmp_path)
    assert status == 0
    assert d["redistribution"][:4] == [{"source_atom": i, "target_atoms": [0], "weights": [1.0]} for i in (3, 4, 5, 6)]
    assert d["redistribution"][4:] == [{"source_atom": i, "target_atoms": [2], "weights": [1.0]} for i in (7, 8)]
    assert [s["atom_indices"] for s in d["deployable_sets"]] == [[0, 1, 2]] * 3
    assert d["policy"] == "fake_caps_redistributed_region_sets" and d["retained_source_policy"] == "preserve"
    assert d["provenance"]["matching"] == "graph_context_subset_v2" and d["provenance"]["start_mol2"] is None
    schemas("charge_projection", {k: v for k, v in d.items() if k != "provenance"})

    # Start context: the methyl cap plus the repeat, hydrogens named as in training.
    mol2(tmp_path / "s.mol2", TRAIN[:7], TRAIN_BONDS[:6])
    status, d = infer(capfd, tmp_path, "--start-mol2", tmp_path / "s.mol2", "--policy", "x")
    assert status == 0 and d["deployable_sets"][0]["atom_indices"] == [0, 1, 2, 3, 4, 5, 6]
    assert d["deployable_sets"][2]["atom_indices"] == [0, 1, 2] and d["policy"] == "x"
    # Renamed hydrogens: every permutation scores the same.
    mol2(tmp_path / "s.mol2", TRAIN[:4] + [("HA", "H"), ("HB", "H"), ("HC", "H")], TRAIN_BONDS[:6])
    status, d = infer(capfd, tmp_path, "--start-mol2", tmp_path / "s.mol2")
    assert status == 2 and d["errors"][0] == {
        "code": "E_CHARGE_PROJECTION_INVALID",
        "message": "start mol2 matches multiple training subgraphs equally; use distinct cap atom names or a more "
                   "specific template"}

    failures = [
        ([("C1", "C.3"), ("c1", "C.3")], None, "middle atom 'c1' was not found in training mol2"),
        ([("C1", "C.3"), ("C1", "C.3")], None,
         "middle mol2 has duplicate atom name 'C1'; projection inference v1 requires unique atom names"),
        (TRAIN[:3], TRAIN + [("XX", "C.3")], "fake cap component [9] must attach to exactly one real middle atom; found 0"),
        ([("C1", "C.3"), ("O1", "O.3")], None,
         "fake cap component [1] must attach to exactly one real middle atom; found 2"),
    ]
    for middle, training, message in failures:
        mol2(tmp_path / "t.mol2", training or TRAIN, TRAIN_BONDS)
        mol2(tmp_path / "m.mol2", middle, [])
        status, d = infer(capfd, tmp_path)
        assert status == 2 and d["errors"][0]["message"] == message, middle
    status, d = doc(capfd, "projection", "infer", "--training-mol2", tmp_path / "none.mol2",
                    "--middle-mol2", tmp_path / "m.mol2")
    assert d["errors"][0]["message"].startswith("failed to read training mol2: ")


def networkx_verdict(train, train_bonds, ctx, ctx_bonds):
    import networkx as nx
    from networkx.algorithms import isomorphism

    def graph(atoms, bonds):
        g = nx.Graph()
        for i, (name, el) in enumerate(atoms):
            g.add_node(i, name=name, el=el.split(".")[0].lower())
        g.add_edges_from(bonds)
        return g
    gt, gc = graph(train, train_bonds), graph(ctx, ctx_bonds)
    gm = isomorphism.GraphMatcher(gt, gc, node_match=lambda a, b: a["el"] == b["el"])
    best, best_maps = -1, []
    for m in gm.subgraph_isomorphisms_iter():  # training atom -> context atom
        inv = {c: t for t, c in m.items()}
        score = sum(ctx[c][0].lower() == train[t][0].lower() for c, t in inv.items())
        if score > best:
            best, best_maps = score, [inv]
        elif score == best:
            best_maps.append(inv)
    if not best_maps:
        return "unmatched"
    if len(best_maps) > 1:
        return "ambiguous"
    return sorted(best_maps[0].values())


def test_context_matching_agrees_with_networkx(capfd, tmp_path):
    mol2(tmp_path / "t.mol2", TRAIN, TRAIN_BONDS)
    mol2(tmp_path / "m.mol2", TRAIN[:3], [])
    contexts = [
        (TRAIN[:7], TRAIN_BONDS[:6]),                                          # head: exact names
        (TRAIN[:3] + TRAIN[7:], [(0, 1), (1, 2), (2, 3), (3, 4)]),             # tail
        ([("X", "C.3"), ("Y", "C.3"), ("Z", "O.3")], [(0, 1), (1, 2)]),        # names unknown, chain unique
        ([("A", "C.3"), ("B", "C.3")], [(0, 1)]),                              # two C-C bonds fit: tie
        ([("C1", "C.3"), ("C2", "C.3")], [(0, 1)]),                            # names break the tie
        ([("C1", "C.3"), ("O1", "O.3")], [(0, 1)]),                            # not bonded in training
        ([("C1", "C.3"), ("O1", "O.3")], []),                                  # non-bond kept
        ([("CM", "C.3"), ("H1", "H"), ("H2", "H")], [(0, 1), (0, 2)]),
        ([("CM", "C.3"), ("HX", "H"), ("H2", "H")], [(0, 1), (0, 2)]),
        ([("Cl", "Cl")], []),                                                  # no element-compatible atom
        (TRAIN + [("H9", "H")], TRAIN_BONDS + [(8, 9)]),                       # larger than training
    ]
    for atoms, bonds in contexts:
        mol2(tmp_path / "c.mol2", atoms, bonds)
        status, d = doc(capfd, "projection", "infer", "--training-mol2", tmp_path / "t.mol2",
                        "--middle-mol2", tmp_path / "m.mol2", "--end-mol2", tmp_path / "c.mol2")
        message = d["errors"][0]["message"] if status else ""
        if any(el == "Cl" for _, el in atoms):
            assert message == "end mol2 contains an atom with no element-compatible training atom"
            continue
        expected = networkx_verdict(TRAIN, TRAIN_BONDS, atoms, bonds)
        if expected == "ambiguous":
            assert "matches multiple training subgraphs equally" in message, atoms
        elif expected == "unmatched":
            assert message == ("end mol2 could not be matched to the training graph by element/connectivity "
                               "context"), atoms
        else:
            assert status == 0 and d["deployable_sets"][2]["atom_indices"] == expected, atoms


@pytest.mark.skipif(SANITIZED, reason="the budget counts match steps, alike in every build; under the sanitizers they take a minute")
def test_symmetric_context_stops_at_the_budget(capfd, tmp_path):
    import time
    hydrogens = [(f"H{i}", "H") for i in range(12)]
    mol2(tmp_path / "t.mol2", [("C", "C.3")] + hydrogens, [(0, i + 1) for i in range(12)])
    mol2(tmp_path / "m.mol2", [("C", "C.3")] + hydrogens, [])
    mol2(tmp_path / "c.mol2", [("C", "C.3")] + [(f"X{i}", "H") for i in range(12)], [(0, i + 1) for i in range(12)])
    t0 = time.process_time()
    status, d = infer(capfd, tmp_path, "--start-mol2", tmp_path / "c.mol2")
    # Without the budget the 12! symmetric matches would never end.
    assert time.process_time() - t0 < 60
    assert status == 2 and d["errors"][0]["message"] == (
        "start mol2 matching exceeded its search budget; use distinct atom names or a smaller context")


# ---------------------------------------------------------------- documents

def test_example_documents(capfd, schemas):
    status, d = doc(capfd, "example")
    assert status == 0 and d["request_id"] == "example-psi4-generic_run" and d["engine"]["mode"] == "python"
    assert d["runtime"]["work_dir"] == d["output"]["out_dir"] == "results/qm/psi4_generic_run"
    assert "validation" not in d and list(d["engine"]["settings"]) == ["input_text"]
    schemas("request", d)
    status, d = doc(capfd, "example", "--engine", "orca", "--task", "single_point")
    assert status == 0 and d["engine"]["settings"] == {}
    assert (d["engine"]["mode"], d["task"]["method"], d["task"]["basis"]) == ("cli", "b3lyp", "def2-svp")
    _, d = doc(capfd, "example", "--engine", "orca")
    assert d["engine"]["settings"]["input_text"].endswith("! B3LYP def2-SVP\n* xyzfile 0 1 ../../../molecule.xyz\n")
    # An engine outside the table is a value the parser refuses: no document, no molecule.
    status, out, err = cli(capfd, "example", "--engine", "PSI4", "--task", "optimize")
    assert (status, out) == (2, "") and "invalid value 'PSI4' for '--engine <ENGINE>'" in err


def example_pair_report(capfd, tmp_path, engine, kind):
    """validate --shallow of a plain request for one engine and task kind, beside its molecule."""
    (tmp_path / "molecule.xyz").write_text(WATER_XYZ)
    _, d = doc(capfd, "example")
    d["engine"].update(name=engine, settings={})
    d["task"]["kind"] = kind
    return doc(capfd, "validate", write_json(tmp_path / "pair.json", d), "--shallow")


def test_example_for_every_engine_and_task(capfd, tmp_path, monkeypatch, schemas):
    # All engine x task pairs, with stand-ins that write nothing first on
    # PATH: a pair its adapter cannot run gets validation's report for the
    # pair, with exit status 4; every written example passes validate --deep
    # beside the files it names, and its run is not refused as a request.
    monkeypatch.chdir(tmp_path)  # psi4 --version leaves a timer file behind
    _, caps = doc(capfd, "capabilities")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("psi4", "orca", "orca_2mkl", "Multiwfn", "xtb", "g16"):
        executable(bin_dir / name, "#!/bin/sh\nexit 0\n")
    for v in ENV_VARS + ("KELM_QM_PSI4", "PSI4_BINARY"):
        monkeypatch.delenv(v, raising=False)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    engines = [e["engine"] for e in caps["engines"]] + ["gaussian", "workflow"]
    written, pairs = [], 0
    for engine in engines:
        for kind in caps["supported_tasks"]:
            pairs += 1
            status, d = doc(capfd, "example", "--engine", engine, "--task", kind)
            if status != 0:
                assert status == 4 and d["valid"] is False, (engine, kind)
                want_status, want = example_pair_report(capfd, tmp_path, engine, kind)
                assert want_status != 0 and d == want, (engine, kind)
                assert [e["path"] for e in d["errors"]] == ["/task/kind"], (engine, kind)
                continue
            schemas("request", d)
            req = write_json(tmp_path / "e.json", d)
            status, report = doc(capfd, "validate", req, "--shallow")
            assert (status, report["valid"]) == (0, True), (engine, kind, report)
            settings = d["engine"]["settings"] if engine == "orca" else {}
            files = ["molecule.xyz"] + [c["path"] for c in settings.get("fragments", [])] + [
                settings[k]["path"] for k in ("solution", "protonated") if k in settings]
            # Deep, each file the example names is there: the example wrote it.
            assert all((tmp_path / f).is_file() for f in files), (engine, kind)
            status, report = doc(capfd, "validate", req, "--deep")
            assert (status, report["valid"]) == (0, True), (engine, kind, report)
            status, env = doc(capfd, "run", req)
            assert status != 2, (engine, kind, env)
            for f in files:
                (tmp_path / f).unlink(missing_ok=True)
            written.append((engine, kind))
    assert pairs == 126
    tasks = {e["engine"]: e["supported_tasks"] for e in caps["engines"]}
    assert written == [(e, k) for e in tasks for k in caps["supported_tasks"]
                       if k in tasks[e] or e == "orca"] + [("workflow", "resp2_workflow")]
    # `example --help` names exactly the pairs whose example ran, and for an
    # engine with none, the reason its example gives with status 4.
    help_text = cli(capfd, "example", "--help")[1]
    listed = dict(line.split(None, 1) for line in help_text.split("Engines (the tasks whose example runs):\n")[1]
                  .splitlines())
    assert sorted(listed) == sorted(engines)
    for engine, what in listed.items():
        runs = [k for e, k in written if e == engine]
        if what.startswith("none: "):
            reason = doc(capfd, "example", "--engine", engine)[1]["errors"][0]["message"]
            assert runs == [] and what == f'none: status 4, "{reason}"', engine
        elif what == "every task kind `capabilities` lists":
            assert runs == caps["supported_tasks"], engine
        else:
            assert runs == what.split(", "), engine
    # A component file is checked like the molecule.
    _, d = doc(capfd, "example", "--engine", "orca", "--task", "binding_energy")
    (tmp_path / "fragment_2.xyz").unlink()
    _, report = doc(capfd, "validate", write_json(tmp_path / "e.json", d), "--deep")
    assert report["errors"] == [{"code": "E_MOLECULE_SOURCE_MISSING", "path": "/engine/settings/fragments/1/path",
                                 "message": "component molecule path does not exist"}]
    status, d = doc(capfd, "example", "--engine", "gaussian")
    assert status == 4 and d["errors"][0]["message"] == "Gaussian execution adapter is not implemented yet"
    # A task outside the catalogue is refused the same way for a known engine.
    status, d = doc(capfd, "example", "--engine", "orca", "--task", "nope")
    assert status == 4 and d == example_pair_report(capfd, tmp_path, "orca", "nope")[1]
    assert d["errors"][0]["code"] == "E_TASK_UNKNOWN"


@pytest.mark.skipif(shutil.which("psi4") is None, reason="psi4 is not installed (make test installs it)")
def test_default_example_runs_psi4(capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Under the sanitizer build the runtimes are preloaded for this process
    # only: psi4's DFT grid code trips ASan's aligned_alloc check.
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    # The example writes the molecule its request reads, and leaves one already there.
    status, out, err = cli(capfd, "example")
    assert status == 0 and err == "kelm-qm: wrote molecule.xyz, which the example request reads\n"
    (tmp_path / "qm.json").write_text(out)
    water = (tmp_path / "molecule.xyz").read_text()
    assert water.startswith("3\nwater\n")
    assert cli(capfd, "example")[2] == "" and (tmp_path / "molecule.xyz").read_text() == water
    assert doc(capfd, "validate", "qm.json", "--deep")[0] == 0
    status, env = doc(capfd, "run", "qm.json")
    assert (status, env["status"]) == (0, "ok"), env
    # Psi4 ran with the 2 threads and 2,000 MB the example asks, in its own words.
    job_out = (tmp_path / "results/qm/psi4_generic_run/job.out").read_text()
    assert "Memory set to   1.863 GiB by Python driver." in job_out
    assert re.search(r"\b2 Threads,\s+1907 MiB Core", job_out), job_out[:3000]
    energy = env["summary"]["energy_hartree"]
    # The same input run by psi4 directly, from a directory as deep below the molecule.
    direct = tmp_path / "direct"
    work = direct / "a" / "b" / "c"
    work.mkdir(parents=True)
    (direct / "molecule.xyz").write_text(water)
    (work / "in.dat").write_text(json.loads((tmp_path / "qm.json").read_text())["engine"]["settings"]["input_text"])
    subprocess.run(["psi4", "-n", "2", "in.dat", "in.out"], cwd=work, check=True, capture_output=True, timeout=600)
    final = re.findall(r"Total Energy =\s+(-?\d+\.\d+)", (work / "in.out").read_text())
    assert final and abs(energy - float(final[-1])) < 1e-10
    assert -76.5 < energy < -76.2  # B3LYP/def2-SVP water


def test_yaml_equals_json(capfd, tmp_path, bare_env):
    import yaml
    m = write_json(tmp_path / "m.json", charge_manifest([1.0], sets=[("mid", [1e-7, -0.0, 1e20, 2.5, 1e3])]))
    req = write_json(tmp_path / "r.json", request(request_id="yes"))
    # Texts a YAML reader would take for another type, as the normalised request gives them back.
    tricky = []
    for k, text in enumerate(["1e3", "", "null", "a: b # c", "- x\n'\"\t\x7f\u0085é", "on", "1:20", "~", ".inf"]):
        tricky.append(["validate", write_json(tmp_path / f"t{k}.json", request(
            engine={"name": "orca"}, request_id=text, task={"kind": "single_point", "method": text}))])
    commands = tricky + [
        ["example", "--engine", "orca", "--task", "optimize"],
        ["schema", "--kind", "event"],
        ["schema", "--kind", "request"],
        ["capabilities", "--threads", "2"],
        ["doctor"],
        ["validate", req],
        ["project-charges", m, "-n", "2"],
        ["inspect-output", m, "--engine", "Yes"],
    ]
    for args in commands:
        _, as_json, _ = cli(capfd, *args)
        _, as_yaml, _ = cli(capfd, *args, "--format", "yaml")
        assert as_yaml.endswith("\n") and not as_yaml.startswith("{")
        assert yaml.safe_load(as_yaml) == json.loads(as_json), args
