"""Polymer build runs through build_agent_run: exit codes, the event stream,
ensembles, written artifacts against their schemas, digests against hashlib,
the topology graph read back by its reader, QC failure and salvage, determinism and output-write
failures; and the other build_agent_* tool functions."""

import hashlib
import json
import os

import jsonschema
import pytest

import _sylo_testext as testext
import sylo_py as s

EXAMPLE_MODES = ["random_walk", "aligned", "extended", "sequence", "ensemble", "block", "random", "star",
                 "branched", "graph"]


@pytest.fixture(scope="module")
def bundle_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("src") / "source.bundle.json"
    s.build_agent_write_example_bundle(str(path))
    return str(path)


def request(bundle_path, out, mode="extended", **changes):
    req = s.build_agent_example(mode, bundle_path)
    req["request_id"] = "r1"
    req["validation"] = {"depth": "shallow", "cache_mode": "off", "cache_dir": None}
    arts = {k: None for k in ("raw_coordinates", "topology", "ensemble_manifest", "forcefield_ref")}
    arts.update(coordinates=f"{out}/poly.pdb", build_manifest=f"{out}/poly.manifest.json",
                charge_manifest=f"{out}/poly.charges.json", inpcrd=f"{out}/poly.inpcrd",
                topology_graph=f"{out}/poly.graph.json")
    req["artifacts"] = arts
    for key, value in changes.items():
        section, _, member = key.partition("__")
        if member:
            req[section][member] = value
        else:
            req[section] = value
    return req


def run(req, stream=False):
    return s.build_agent_run(json.dumps(req), stream)


def schema(kind):
    return s.build_agent_schema(kind)


def test_unparsable_request_is_rejected_silently(capfd):
    code, env = s.build_agent_run("x", True)
    assert code == 2 and env["request_id"] == "kelm-build" and env["status"] == "error"
    assert [e["code"] for e in env["errors"]] == ["E_CONFIG_VALIDATION"]
    assert capfd.readouterr().err == ""
    with pytest.raises(TypeError):
        s.build_agent_run(b"{}")


def test_rejected_request_writes_nothing(bundle_path, tmp_path):
    req = request(bundle_path, tmp_path / "out", target__mode="no_such_mode")
    code, env = run(req)
    assert code == 2 and env["errors"]
    assert not (tmp_path / "out").exists()


def test_streamed_run_event_order_and_envelope(bundle_path, tmp_path, capfd):
    req = request(bundle_path, tmp_path)
    code, env = run(req, True)
    assert code == 0, env
    lines = capfd.readouterr().err.splitlines()
    assert lines[0] == '{"event":"run_started","request_id":"r1"}'
    events = [json.loads(line) for line in lines]
    assert [e["event"] for e in events] == [
        "run_started", "source_loaded", "phase_started", "chain_growth_started", "chain_growth_progress",
        "chain_growth_completed", "manifest_written", "phase_completed", "run_completed"]
    for e in events:
        jsonschema.validate(e, schema("event"))
    assert events[4]["progress_pct"] == 100.0
    assert events[-1]["artifacts"] == env["artifacts"]
    jsonschema.validate(env, schema("result"))
    assert list(env) == sorted(env) and env["status"] == "ok"
    # Quiet run: nothing on standard error.
    code2, _ = run(request(bundle_path, tmp_path / "q"))
    assert code2 == 0 and capfd.readouterr().err == ""


@pytest.mark.parametrize("mode", EXAMPLE_MODES)
def test_example_outputs_match_their_schemas(bundle_path, tmp_path, mode):
    req = request(bundle_path, tmp_path, mode)
    code, env = run(req)
    assert code in (0, 3), env
    arts = env["artifacts"]
    manifest = json.load(open(arts["build_manifest"]))
    jsonschema.validate(manifest, schema("build_manifest"))
    jsonschema.validate(json.load(open(arts["charge_manifest"])), schema("charge_manifest"))
    graph_text = open(arts["topology_graph"]).read()
    jsonschema.validate(json.loads(graph_text), schema("topology_graph"))
    # The topology-graph reader takes the document back whole: rewriting what it read gives the same bytes.
    assert testext.build_write_document("topology_graph", graph_text) == graph_text
    for key, digest in manifest["artifact_digests"].items():
        path = manifest["artifacts"][key]
        if digest is None:
            assert path is None or not os.path.exists(path)
        else:
            assert digest == "sha256:" + hashlib.sha256(open(path, "rb").read()).hexdigest()
    assert "version" not in manifest
    assert manifest["summary"]["timings_ms"]["artifact_write"] <= env["summary"]["timings_ms"]["artifact_write"]


def test_graph_bonds_match_pdb_conect(bundle_path, tmp_path):
    code, env = run(request(bundle_path, tmp_path))
    assert code == 0
    graph = json.load(open(env["artifacts"]["topology_graph"]))
    conect = set()
    for line in open(env["artifacts"]["coordinates"]):
        if line.startswith("CONECT"):
            fields = [int(line[i:i + 5]) for i in range(6, len(line.rstrip()), 5)]
            for other in fields[1:]:
                conect.add(tuple(sorted((fields[0], other))))
    assert conect == {tuple(sorted((b["a"], b["b"]))) for b in graph["bonds"]}
    assert len(graph["atoms"]) == env["summary"]["atom_count"]


def test_ensemble_members_and_manifest(bundle_path, tmp_path):
    req = request(bundle_path, tmp_path, "ensemble")
    req["realization"]["ensemble_size"] = 3
    req["realization"]["seed"] = 11
    code, env = run(req)
    assert code in (0, 3), env
    ens_path = tmp_path / "poly.ensemble.json"
    ens = json.load(open(ens_path))
    assert ens["member_count"] == 3
    assert [m["member_index"] for m in ens["member_paths"]] == [1, 2, 3]
    assert [m["seed"] for m in ens["member_paths"]] == [11, 11 + 7919, 11 + 2 * 7919]
    assert [os.path.basename(m["coordinates"]) for m in ens["member_paths"]] == [
        f"poly.member_00{i}.pdb" for i in (1, 2, 3)]
    assert open(tmp_path / "poly.pdb", "rb").read() == open(tmp_path / "poly.member_001.pdb", "rb").read()
    manifest = json.load(open(env["artifacts"]["build_manifest"]))
    assert manifest["artifacts"]["ensemble_manifest"] == str(ens_path)
    assert manifest["summary"]["ensemble_size"] == 3


def test_runs_are_deterministic(bundle_path, tmp_path):
    outs = []
    for name in ("a", "b"):
        req = request(bundle_path, tmp_path, "random_walk")
        req["artifacts"] = {k: (v.replace(str(tmp_path), str(tmp_path / name)) if v else v)
                            for k, v in req["artifacts"].items()}
        code, env = run(req)
        assert code in (0, 3), env
        outs.append(env)
    for key in ("coordinates", "inpcrd", "topology_graph", "charge_manifest"):
        a = open(outs[0]["artifacts"][key], "rb").read()
        b = open(outs[1]["artifacts"][key], "rb").read()
        assert a.replace(b"/a/", b"/b/") == b, key


# A folder that cannot be made (a plain file stands in its path) is the run's
# error at that artifact, in the form of the write it precedes, and the run
# takes back what it wrote before.
@pytest.mark.parametrize("key, name, pointer, prefix", [
    ("inpcrd", "poly.inpcrd", None, "io error: "),
    ("topology", "poly.prmtop", "/artifacts/topology", ""),
    ("charge_manifest", "poly.charges.json", None, ""),
    ("build_manifest", "poly.manifest.json", None, ""),
])
def test_unmakeable_artifact_folder_is_the_run_error(bundle_path, tmp_path, key, name, pointer, prefix):
    (tmp_path / "blocker").write_text("x")
    out = tmp_path / "out"
    req = request(bundle_path, out)
    folder = tmp_path / "blocker" / "sub"
    req["artifacts"][key] = str(folder / name)
    code, env = run(req)
    assert code == 4, env
    [err] = env["errors"]
    assert (err["code"], err.get("path")) == ("E_OUTPUT_WRITE", pointer)
    assert err["message"] == f"{prefix}{folder}: Not a directory"
    assert not out.exists() or list(out.iterdir()) == []


def test_graph_path_under_a_file_fails_at_its_pointer(bundle_path, tmp_path):
    (tmp_path / "blocker").write_text("x")
    req = request(bundle_path, tmp_path)
    req["artifacts"]["topology_graph"] = str(tmp_path / "blocker" / "g.json")
    code, env = run(req)
    assert code == 4 and env["warnings"] == []
    assert [(e["code"], e.get("path")) for e in env["errors"]] == [("E_OUTPUT_WRITE", "/artifacts/topology_graph")]
    assert not os.path.exists(req["artifacts"]["inpcrd"])


def test_tool_functions(tmp_path):
    with pytest.raises(RuntimeError, match="^invalid config: schema target must be"):
        s.build_agent_schema("Request")
    assert s.build_agent_schema("source") == s.build_agent_schema("source_bundle")
    # An unknown mode is refused with the modes known, as pack_agent_example refuses one.
    with pytest.raises(RuntimeError, match=r"^invalid config: example mode must be aligned, random_walk, .*graph"):
        s.build_agent_example("nonsense")
    assert s.build_agent_example()["source_ref"]["bundle_path"] == "source.bundle.json"
    (tmp_path / "f").write_text("x")
    with pytest.raises(RuntimeError) as e:
        s.build_agent_write_example_bundle(str(tmp_path / "f" / "b.json"))
    assert not str(e.value).startswith(("io error", "invalid config"))
    assert s.build_agent_write_example_bundle(str(tmp_path / "new" / "b.json")) == s.build_agent_example_bundle()


def cache_request(bundle_path, out, cache_dir, mode):
    req = request(bundle_path, out, "random_walk")
    req["validation"] = {"depth": "deep", "cache_mode": mode, "cache_dir": str(cache_dir)}
    return req


def test_preflight_cache_record_and_reuse(bundle_path, tmp_path, capfd):
    cache = tmp_path / "cache"
    code, report = s.build_agent_validate(json.dumps(cache_request(bundle_path, tmp_path / "v", cache, "record")))
    assert code == 0 and report["preflight_cache"]["state"] == "written", report
    record_path = report["preflight_cache"]["record_path"]

    req = cache_request(bundle_path, tmp_path / "new", cache, "prefer")
    code, env = run(req, True)
    assert code in (0, 3), env
    events = [json.loads(x)["event"] for x in capfd.readouterr().err.splitlines()]
    assert events == ["run_started", "source_loaded", "manifest_written", "run_completed"]
    assert env["warnings"][-1]["code"] == "W_PREFLIGHT_CACHE_HIT"
    assert env["artifacts"]["coordinates"] == str(tmp_path / "new" / "poly.pdb")
    manifest = json.load(open(env["artifacts"]["build_manifest"]))
    assert manifest["artifacts"]["coordinates"] == str(tmp_path / "new" / "poly.pdb")
    got = "sha256:" + hashlib.sha256(open(tmp_path / "new" / "poly.pdb", "rb").read()).hexdigest()
    assert manifest["artifact_digests"]["coordinates"] == got

    # A tampered cached file: a miss under "prefer" (builds), a failure under "require".
    record = json.load(open(record_path))
    with open(record["artifacts"]["inpcrd"], "a") as f:
        f.write("tampered\n")
    code, env = run(cache_request(bundle_path, tmp_path / "p", cache, "prefer"))
    assert code in (0, 3) and [w["code"] for w in env["warnings"]].count("W_PREFLIGHT_CACHE_MISS") == 1
    code, env = run(cache_request(bundle_path, tmp_path / "r", cache, "require"))
    assert code == 4 and env["errors"][0]["code"] == "E_PREFLIGHT_CACHE"


def test_preflight_cache_stale_source_and_empty_folder(tmp_path):
    src = tmp_path / "src" / "source.bundle.json"
    s.build_agent_write_example_bundle(str(src))
    cache = tmp_path / "cache"
    code, _ = run(cache_request(str(src), tmp_path / "o", tmp_path / "empty", "require"))
    assert code == 4
    code, env = run(cache_request(str(src), tmp_path / "o", tmp_path / "empty", "require"))
    assert 'expected record_path=Some("' in env["errors"][0]["message"]
    code, report = s.build_agent_validate(json.dumps(cache_request(str(src), tmp_path / "v", cache, "record")))
    assert code == 0, report
    bundle = json.load(open(src))
    training = src.parent / bundle["artifacts"]["source_coordinates"] if "source_coordinates" in bundle["artifacts"] else None
    paths = [p for p in (src.parent).iterdir() if p.suffix == ".pdb"]
    with open(paths[0], "a") as f:
        f.write("REMARK edited\n")
    code, env = run(cache_request(str(src), tmp_path / "o2", cache, "require"))
    assert code == 4 and env["errors"][0]["code"] == "E_PREFLIGHT_CACHE"


def test_capabilities_are_fixed_and_sorted():
    a, b = s.build_agent_capabilities(), s.build_agent_capabilities()
    assert a == b and list(a) == sorted(a) and len(a) == 30
    assert a["supported_validation_cache_modes"] == ["off", "record", "prefer", "require"]
    assert list(a["target_count_semantics"]) == ["linear_homopolymer"]
    a["builder_version"] = "changed"
    assert s.build_agent_capabilities()["builder_version"] == "0.4.29"


def test_source_inspection(bundle_path, tmp_path):
    code, report = s.build_agent_inspect_source(bundle_path)
    assert code == 0 and report["status"] == "ok", report
    assert report["unit_tokens"] == sorted(report["unit_tokens"])
    caps = s.build_agent_capabilities()
    for key in ("conformation_semantics", "target_count_semantics", "artifact_contract", "junction_selector_semantics"):
        assert report[key] == caps[key]
    assert list(report) == sorted(report) and len(report) == 21
    code, report = s.build_agent_inspect_source(str(tmp_path / "missing.json"))
    assert code == 2 and sorted(report) == ["errors", "status"]


def test_manifest_paths_resolve_from_its_folder_for_the_packer(bundle_path, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    req = request(bundle_path, "out")
    code, env = run(req)
    assert code == 0, env
    manifest_path = env["artifacts"]["build_manifest"]
    assert manifest_path == "out/poly.manifest.json"
    manifest = json.load(open(manifest_path))
    assert manifest["artifacts"]["coordinates"] == "poly.pdb"
    named = [p for p in manifest["artifacts"].values() if p]
    named += [manifest["md_ready_handoff"][k] for k in ("topology_graph", "charge_manifest") if manifest["md_ready_handoff"][k]]
    named.append(manifest["md_ready_handoff"]["coordinates"]["path"])
    for p in named:
        assert os.path.exists(os.path.join("out", p)), p
    pack = s.pack_agent_example("polymer_build_handoff")
    pack["polymer_build"] = {"build_manifest": manifest_path}
    code, report = s.pack_agent_validate(json.dumps(pack))
    assert code == 0, report


def ring_request(bundle_path, out, tokens, policy):
    req = request(bundle_path, out, "graph")
    k = len(tokens)
    req["target"]["graph_nodes"] = [{"id": f"n{i}", "token": t} for i, t in enumerate(tokens, 1)]
    req["target"]["graph_edges"] = [{"bond_order": 1, "from": f"n{i}", "from_junction": "tail", "id": f"e{i}",
                                     "to": f"n{i % k + 1}", "to_junction": "head"} for i in range(1, k + 1)]
    req["realization"]["qc_policy"] = policy
    return req


def pdb_xyz(path):
    return [[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in open(path) if l.startswith(("ATOM", "HETATM"))]


@pytest.mark.parametrize("size", [3, 4, 5])
def test_small_rings_close_at_their_junction_lengths(bundle_path, tmp_path, size):
    # The ring's last node hangs from the root by an edge that points back
    # to it; its junction was once corrected the wrong way (3.65 A for three).
    req = ring_request(bundle_path, tmp_path, ["A"] * size, "strict")
    req["realization"]["relax"] = None
    code, env = run(req)
    assert code == 0, env
    xyz = pdb_xyz(env["artifacts"]["coordinates"])
    graph = json.load(open(env["artifacts"]["topology_graph"]))
    lengths = [sum((xyz[b["a"] - 1][k] - xyz[b["b"] - 1][k]) ** 2 for k in range(3)) ** 0.5 for b in graph["bonds"]]
    assert len(lengths) == size and max(abs(d - 1.52) for d in lengths) < 0.25, lengths


@pytest.fixture(scope="module")
def long_unit_bundle(tmp_path_factory):
    # The repeat unit's tail atom sits 6 A from its head atom: a two-residue
    # ring with a cap cannot close, and three atoms leave the minimiser out.
    path = tmp_path_factory.mktemp("long") / "source.bundle.json"
    s.build_agent_write_example_bundle(str(path))
    pdb = path.parent / "training.pdb"
    lines = pdb.read_text().splitlines()
    lines.insert(2, "ATOM      2  C4  RPT A   2       3.000   6.000   0.000  1.00  0.00           C")
    pdb.write_text("\n".join(lines) + "\n")
    bundle = json.load(open(path))
    bundle["junction_library"]["example_tail"]["attach_atom"]["selector"] = "name C4"
    bundle["junction_library"]["example_tail"]["anchor_atoms"] = [{"scope": "unit", "selector": "name C4"}]
    json.dump(bundle, open(path, "w"))
    return str(path)


def test_strict_qc_failure_keeps_debug_coordinates_only(long_unit_bundle, tmp_path, capfd):
    req = ring_request(long_unit_bundle, tmp_path, ["H", "A"], "strict")
    code, env = run(req, True)
    assert code == 4 and env["status"] == "error"
    jsonschema.validate(env, schema("result"))
    [err] = env["errors"]
    assert err["code"] == "E_RUNTIME_BUILD" and "build QC failed: inter-residue bond" in err["message"]
    diag = env["failure_diagnostics"]
    assert diag["phase"] == "synthetic_topology_cleanup" and diag["qc"]["severe_bond_violations"]
    assert [(w["code"], w["path"]) for w in env["warnings"]] == [
        ("W_DEBUG_ARTIFACT", "/artifacts/coordinates"), ("W_DEBUG_ARTIFACT", "/artifacts/raw_coordinates")]
    assert os.path.exists(diag["debug_coordinates"]) and os.path.exists(diag["raw_coordinates"])
    assert diag["debug_coordinates"] in env["warnings"][0]["message"]
    for key in ("coordinates", "inpcrd", "build_manifest", "topology_graph", "charge_manifest"):
        assert not os.path.exists(req["artifacts"][key]), key
    events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert events[-1]["event"] == "run_failed" and "chain_growth_completed" not in [e["event"] for e in events]
    for e in events:
        jsonschema.validate(e, schema("event"))


def test_salvaged_qc_failure_writes_everything(long_unit_bundle, tmp_path):
    req = ring_request(long_unit_bundle, tmp_path, ["H", "A"], "salvage")
    code, env = run(req)
    assert code == 3 and env["status"] == "salvaged"
    jsonschema.validate(env, schema("result"))
    [salvaged] = [w for w in env["warnings"] if w["code"] == "W_SALVAGED_BUILD"]
    assert salvaged["path"] == "/realization/qc_policy"
    assert salvaged["message"].startswith("QC failed under salvage mode; non-final outputs were written")
    manifest = json.load(open(env["artifacts"]["build_manifest"]))
    jsonschema.validate(manifest, schema("build_manifest"))
    text = json.dumps(manifest)
    assert '"acceptance_state": "salvaged"' in text and '"handoff_level": "graph_bonded_only"' in text
    for key in ("coordinates", "inpcrd", "topology_graph", "charge_manifest"):
        assert os.path.exists(env["artifacts"][key]), key
    graph_text = open(env["artifacts"]["topology_graph"]).read()
    assert len(json.loads(graph_text)["bonds"]) == 2
    assert testext.build_write_document("topology_graph", graph_text) == graph_text


def test_chain_past_pdb_columns_is_written_as_mmcif(bundle_path, tmp_path):
    # 10,000 one-atom residues: residue numbers past 9,999 do not fit PDB.
    import gemmi

    def build(out, mode="off"):
        req = request(bundle_path, out, target__n_repeat=10_000)
        req["validation"] = {"depth": "deep" if mode != "off" else "shallow", "cache_mode": mode,
                             "cache_dir": str(tmp_path / "cache")}
        return run(req)

    code, env = build(tmp_path / "a")
    assert code == 0, env["errors"]
    cif = env["artifacts"]["coordinates"]
    assert cif == str(tmp_path / "a" / "poly.cif")
    assert env["artifacts"]["raw_coordinates"] == str(tmp_path / "a" / "poly.raw.cif")
    assert sorted(os.listdir(tmp_path / "a")) == ["poly.charges.json", "poly.cif", "poly.graph.json", "poly.inpcrd",
                                                  "poly.manifest.json", "poly.prmtop", "poly.raw.cif",
                                                  "poly_built_solute.cif"]
    model = gemmi.read_structure(cif)[0]
    assert sum(len(r) for ch in model for r in ch) == 10_000
    manifest = json.load(open(env["artifacts"]["build_manifest"]))
    assert manifest["artifacts"]["coordinates"] == cif
    assert manifest["artifact_digests"]["coordinates"] == "sha256:" + hashlib.sha256(open(cif, "rb").read()).hexdigest()
    handoff = manifest["md_ready_handoff"]["coordinates"]
    assert (handoff["path"], handoff["format"], handoff["strict_columns"]) == (cif, "mmcif", False)
    assert json.load(open(env["artifacts"]["charge_manifest"]))["solute_path"] == cif
    jsonschema.validate(manifest, schema("build_manifest"))

    # A rerun replaces its own files rather than numbering new ones.
    first = open(cif, "rb").read()
    code, env = build(tmp_path / "a")
    assert code == 0 and open(cif, "rb").read() == first and len(os.listdir(tmp_path / "a")) == 8

    # The preflight cache keeps and hands back the mmCIF files.
    req = request(bundle_path, tmp_path / "v", target__n_repeat=10_000)
    req["validation"] = {"depth": "deep", "cache_mode": "record", "cache_dir": str(tmp_path / "cache")}
    code, report = s.build_agent_validate(json.dumps(req))
    assert code == 0 and report["preflight_cache"]["state"] == "written", report
    code, env = build(tmp_path / "b", "prefer")
    assert code == 0 and env["warnings"][-1]["code"] == "W_PREFLIGHT_CACHE_HIT"
    assert env["artifacts"]["coordinates"] == str(tmp_path / "b" / "poly.cif")
    assert open(env["artifacts"]["coordinates"], "rb").read() == first
