"""Polymer build request validation through the test-only extension: the
example bundle and requests, the failure document, termini warnings, derived
paths, digests against hashlib, residue limits, jsonschema on the normalised
request and resolved inputs, and networkx on graph searches."""

import copy
import hashlib
import json
import random
import time

import jsonschema
import networkx as nx
import pytest

import _sylo_testext as t

EXAMPLE_MODES = ["random_walk", "aligned", "extended", "sequence", "ensemble", "block", "random", "star",
                 "branched", "graph"]


@pytest.fixture(scope="module")
def bundle_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("src") / "a" / "source.bundle.json"
    t.build_agent_write_example_bundle(str(path))
    return str(path)


def request(bundle_path, mode="extended", depth="shallow", **changes):
    req = t.build_agent_example(mode, bundle_path)
    req["validation"] = {"depth": depth, "cache_mode": "off", "cache_dir": None}
    for key, value in changes.items():
        section, _, member = key.partition("__")
        if member:
            req[section][member] = value
        else:
            req[section] = value
    return req


def validate(req):
    return t.build_agent_validate(json.dumps(req))


def manifest_schema_for(name):
    doc = json.loads(t.build_agent_schema("build_manifest"))
    return {"$schema": doc["$schema"], "definitions": doc["definitions"], "$ref": f"#/definitions/{name}"}


@pytest.mark.parametrize("mode", EXAMPLE_MODES)
def test_example_requests_validate(bundle_path, tmp_path, mode):
    req = request(bundle_path, mode)
    req["validation"] = {"depth": "shallow", "cache_mode": "record", "cache_dir": str(tmp_path / "cache")}
    code, report = validate(req)
    assert code == 0, report
    assert "errors" not in report and report["status"] == "ok" and report["valid"] is True
    assert report["preflight"]["executed"] is False and report["preflight"]["mode"] == "shallow"
    cache = report["preflight_cache"]
    assert (cache["state"], cache["reusable"], cache["reason"]) == ("not_recorded", False, "shallow_validation")
    assert len(cache["cache_key"]) == 88 and cache["cache_key"].startswith("kelm-build-preflight-v1:")
    assert not (tmp_path / "cache").exists()
    jsonschema.validate(report["normalized_request"], manifest_schema_for("NormalizedBuildRequest"))
    jsonschema.validate(report["resolved_inputs"], manifest_schema_for("ResolvedInputsSummary"))
    assert list(report) == sorted(report)


def test_failure_documents(bundle_path):
    code, doc = t.build_agent_validate("{not json")
    assert code == 2 and doc["status"] == "error" and doc["valid"] is False and doc["warnings"] == []
    assert [e["code"] for e in doc["errors"]] == ["E_CONFIG_VALIDATION"]
    req = request(bundle_path, schema_version="kelm-build.agent.v0")
    req["source_ref"]["bundle_id"] = "other"
    code, doc = validate(req)
    assert code == 2 and "normalized_request" not in doc
    assert [(e["code"], e["path"]) for e in doc["errors"]] == [("E_CONFIG_VERSION", "/schema_version"),
                                                                ("E_SOURCE_ID", "/source_ref/bundle_id")]
    assert doc["schema_version"] == "kelm-build.agent.v1"
    req = request(bundle_path, validation={"depth": "Deep"})
    code, doc = validate(req)
    assert [(e["code"], e["path"]) for e in doc["errors"]] == [("E_INVALID_REQUEST", "/validation/depth")]


def test_termini_warnings(bundle_path):
    req = request(bundle_path, "sequence")
    req["target"]["termini"] = {"head": "default", "tail": "default"}
    code, report = validate(req)
    assert code == 0, report
    warned = [w for w in report["warnings"] if w["code"] == "W_DEFAULT_TERMINI_RESOLVED"]
    assert [w["path"] for w in warned] == ["/target/termini/head", "/target/termini/tail"]
    assert report["resolved_inputs"]["resolved_termini_policy"] == {"head": "source_default", "tail": "source_default"}
    del req["target"]["termini"]
    code, report = validate(req)
    assert code == 0 and not [w for w in report["warnings"] if w["code"] == "W_DEFAULT_TERMINI_RESOLVED"]
    assert report["resolved_inputs"]["resolved_termini_policy"] == {"head": "", "tail": ""}


def test_derived_paths_and_collision(bundle_path):
    arts = {"coordinates": "out/poly.pdb", "build_manifest": "out/m.json", "charge_manifest": "out/c.json"}
    code, report = validate(request(bundle_path, "extended", artifacts=arts))
    assert code == 0, report
    got = report["resolved_inputs"]["resolved_artifacts"]
    assert (got["inpcrd"], got["topology"], got["topology_graph"], got["raw_coordinates"]) == (
        "out/poly.inpcrd", "out/poly.prmtop", "out/poly.topology.json", "out/poly.raw.pdb")
    assert report["resolved_inputs"]["topology_transfer"]["requested_outputs"] == {"inpcrd": False, "topology": False}
    bare = dict(arts, coordinates="poly.pdb")
    code, report = validate(request(bundle_path, "extended", artifacts=bare))
    assert report["normalized_request"]["artifacts"]["topology"] == "poly.prmtop"
    # The derived topology would overwrite the charge manifest the request names.
    clash = dict(arts, charge_manifest="./out//poly.prmtop")
    code, doc = validate(request(bundle_path, "extended", artifacts=clash))
    assert code == 2
    assert [(e["code"], e["path"], e["message"]) for e in doc["errors"]] == [
        ("E_OUTPUT_COLLISION", "/artifacts", "output artifact paths must differ")]


def material(report, exact):
    rq = copy.deepcopy(report["normalized_request"])
    ri = copy.deepcopy(report["resolved_inputs"])
    if not exact:
        for obj in (rq["artifacts"], ri["resolved_artifacts"]):
            for k, v in obj.items():
                if v is not None:
                    obj[k] = f"<artifact:{k}>"
        ri["validation"]["cache_mode"] = "<cache_mode>"
        ri["validation"]["cache_dir"] = "<cache_dir>"
    return {"contract": "kelm-build-preflight-cache.v1", "normalized_request": rq, "resolved_inputs": ri,
            "schema_version": "kelm-build.agent.v1"}


def digest(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def test_digests_match_hashlib(bundle_path, tmp_path):
    first = request(bundle_path, "random_walk")
    code, a = validate(first)
    assert code == 0, a
    cache = a["preflight_cache"]
    assert cache["request_digest"] == digest(material(a, True))
    assert cache["input_digest"] == digest(material(a, False))
    assert cache["cache_key"] == "kelm-build-preflight-v1:" + cache["input_digest"][7:]
    # The same artifacts requested at other paths, with other cache settings.
    moved = request(bundle_path, "random_walk")
    moved["artifacts"] = {k: (None if v is None else f"elsewhere/{k}.out") for k, v in first["artifacts"].items()}
    moved["validation"] = {"depth": "shallow", "cache_mode": "prefer", "cache_dir": str(tmp_path)}
    code, b = validate(moved)
    assert code == 0, b
    assert b["preflight_cache"]["input_digest"] == cache["input_digest"]
    assert b["preflight_cache"]["request_digest"] != cache["request_digest"]
    assert b["preflight_cache"]["record_path"].startswith(str(tmp_path))
    assert not any(tmp_path.iterdir())


def test_residue_limits_fail_fast(bundle_path):
    req = request(bundle_path, "extended")
    req["target"] = {"mode": "linear_homopolymer", "repeat_unit": req["target"].get("repeat_unit", "PE"),
                     "n_repeat": 10 ** 15}
    start = time.process_time()  # CPU seconds, not the machine's load
    code, doc = validate(req)
    assert code == 2
    assert ("E_INVALID_TARGET", "/target/n_repeat", "target expands to more than 1000000 residues") in [
        (e["code"], e["path"], e["message"]) for e in doc["errors"]]
    seq = request(bundle_path, "sequence")
    seq["target"]["repeat_count"] = 2 ** 63
    code, doc = validate(seq)
    assert code == 2
    assert any(e["path"] == "/target/repeat_count" and "1000000" in e["message"] for e in doc["errors"])
    relax = request(bundle_path, "extended")
    relax["realization"]["relax"]["steps"] = 10 ** 12
    code, doc = validate(relax)
    assert [(e["path"], e["message"]) for e in doc["errors"]] == [
        ("/realization/relax/steps", "/realization/relax/steps must be <= 100000")]
    assert time.process_time() - start < 5


def test_graph_search_matches_networkx():
    rng = random.Random(5)
    for _ in range(60):
        n = rng.randint(1, 25)
        edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(rng.randint(0, 2 * n))]
        edges = [(a, b) for a, b in edges if a != b]
        g = nx.MultiGraph()
        g.add_nodes_from(range(n))
        g.add_edges_from(edges)
        got = t.build_graph_search(n, json.dumps(edges), 0)
        lengths = nx.single_source_shortest_path_length(g, 0)
        assert got["distances"] == [lengths.get(i) for i in range(n)]
        far = max(lengths.values())
        assert got["farthest"] == max(i for i, d in lengths.items() if d == far)
        assert got["connected"] == nx.is_connected(g)
        if got["connected"]:
            assert got["depths"] == [lengths[i] for i in range(n)]
            has_cycle = g.number_of_edges() >= n
            assert got["has_cycle"] == has_cycle
            simple = nx.Graph(g)
            assert has_cycle == (len(nx.cycle_basis(simple)) > 0 or simple.number_of_edges() < g.number_of_edges())


def test_run_failed_line_matches_event_schema():
    line = t.build_run_failed_line()
    event = json.loads(line)
    assert event["event"] == "run_failed" and event["diagnostics"]["phase"] == "synthetic_topology_cleanup"
    jsonschema.validate(event, json.loads(t.build_agent_schema("event")))


def scratch_folders(folder):
    return {p.name for p in folder.glob("kelm_build_preflight_polymer_build_50mer_001_*")}


@pytest.mark.parametrize("mode", ["random_walk", "extended", "star", "graph"])
def test_deep_preflight_builds_once_and_leaves_nothing(bundle_path, tmp_path, monkeypatch, mode):
    # A temporary folder of its own, so other runs' scratch folders do not count.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    before = scratch_folders(scratch)
    req = request(bundle_path, mode, depth="deep")
    req["artifacts"] = {k: (None if v is None else str(tmp_path / "out" / k)) for k, v in req["artifacts"].items()}
    code, report = validate(req)
    assert code == 0, report
    pre = report["preflight"]
    assert pre["executed"] is True and "mode" not in pre and "reason" not in pre
    assert pre["qc"]["severe_nonbonded_clash_count"] == 0
    assert ("solver" in pre) == (pre["base_conformation_mode"] == "random_walk")
    assert pre["target_residue_count"] >= 1 and set(pre["timings_ms"]) == {
        "compile_plan", "resolve_junctions", "prepare_graph_specs", "build_graph", "solver_cleanup", "user_relax",
        "artifact_write"}
    assert pre["parameter_source_decision"]["parameter_source"] == "synthetic_pdb"
    cache = report["preflight_cache"]
    assert (cache["state"], cache["reusable"], cache["reason"]) == ("disabled", True, None)
    assert cache["record_path"] is None and cache["artifact_paths"] is None
    jsonschema.validate(pre["qc"], manifest_schema_for("BuildQcReport"))
    jsonschema.validate(pre["overlap_status"], manifest_schema_for("OverlapStatusSummary"))
    assert not (tmp_path / "out").exists()
    assert scratch_folders(scratch) == before


def test_deep_cache_recording_writes_the_entry(bundle_path, tmp_path):
    # Deep validation with a cache mode builds the request into the cache
    # entry and records it; the resolution's warnings stay in the report.
    req = request(bundle_path, "random_walk", depth="deep")
    req["target"]["termini"] = {"head": "default", "tail": ""}
    req["validation"] = {"depth": "deep", "cache_mode": "prefer", "cache_dir": str(tmp_path / "cache")}
    code, doc = validate(req)
    assert code == 0, doc
    cache = doc["preflight_cache"]
    assert cache["state"] == "written"
    record = json.load(open(cache["record_path"]))
    assert record["schema_version"] == "kelm-build.preflight-cache.v1"
    assert record["run_result"]["status"] in ("ok", "salvaged")
    for name, path in record["artifacts"].items():
        if path is not None:
            assert path.startswith(str(tmp_path / "cache")) and name in cache["artifact_paths"]
    assert [w["path"] for w in doc["warnings"] if w["code"] == "W_DEFAULT_TERMINI_RESOLVED"] == ["/target/termini/head"]
