"""Requests the tools must refuse quickly and cleanly: sizes no box, leaflet
or chain can hold, SMILES outside ASCII, validators that must agree with the
run's gate, runs that fail half way through their artifacts, and the polymer
build hand-off read back by the packer."""

import copy
import json
import os
import time

import pytest

import sylo_py as s

from conftest import SANITIZED
from test_build_run import bundle_path  # noqa: F401 - the shared example bundle fixture
from test_build_run import request as build_run_request

WATER = ("HETATM    1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
         "HETATM    2  HW1 HOH A   1       0.957   0.000   0.000  1.00  0.00           H\n"
         "HETATM    3  HW2 HOH A   1      -0.240   0.927   0.000  1.00  0.00           H\nEND\n")


def chain_pdb(n):
    """n atoms 2.5 A apart on a line: spheres of the default radius that do not touch."""
    return "".join(f"HETATM{i + 1:5d}  C   UNK A   1    {2.5 * i:8.3f}   0.000   0.000  1.00  0.00           C\n"
                   for i in range(n)) + "END\n"


# "At once": a second; the sanitizer build is given ten.
AT_ONCE = 10.0 if SANITIZED else 1.0


def quick(call, *args, **kwargs):
    """The call's outcome (result or exception), checked to come back within a second."""
    start = time.process_time()  # CPU seconds, not the machine's load
    try:
        out = call(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        out = e
    assert time.process_time() - start < AT_ONCE, call.__name__
    return out


def refused_text(out):
    """The message of a raised error or of an agent's error document."""
    if isinstance(out, Exception):
        return str(out)
    code, doc = out
    assert code == 2, doc
    return json.dumps(doc, ensure_ascii=False)


# ---------------------------------------------------------------- impossible sizes

@pytest.fixture
def templates(tmp_path):
    (tmp_path / "water.pdb").write_text(WATER)
    (tmp_path / "chain.pdb").write_text(chain_pdb(100))
    return tmp_path


INSIDE_20 = [{"mode": "inside", "shape": "box", "min": [0, 0, 0], "max": [20, 20, 20]}]


def pack_config(folder, name, count, box=20, pbc=False, constraints=()):
    structure = {"path": str(folder / name), "count": count, "constraints": list(constraints)}
    return {"box": {"size": [box] * 3}, "pbc": pbc, "structures": [structure]}


@pytest.mark.parametrize("name, count, box, pbc, constraints, words", [
    # Beyond the ceiling on atoms (2^24), whatever the box.
    ("water.pdb", 10**9, 20, False, (), ["at least 1000000000 requested", "at most 16777216"]),
    ("water.pdb", 10**9, 1e6, True, (), ["at least 1000000000 requested", "at most 16777216"]),
    # A million molecules need at least a million spheres of radius 1 A.
    ("water.pdb", 10**6, 20, True, (), ["1000000 molecules", "8000 A^3"]),
    ("water.pdb", 10**6, 50, False, INSIDE_20, ["1000000 copies", "water.pdb", "10648 A^3"]),
])
def test_pack_sizes_refused_by_validation_and_run(templates, name, count, box, pbc, constraints, words):
    text = json.dumps(pack_config(templates, name, count, box, pbc, constraints))
    for call in (s.pack_config_normalize_json, s.pack_from_json):
        out = quick(call, text)
        assert isinstance(out, RuntimeError), out
        for w in words:
            assert w in str(out)


def test_pack_validation_and_run_weigh_the_templates(templates):
    # One sphere per copy would fit the region; the template's hundred do not.
    text = json.dumps(pack_config(templates, "chain.pdb", 1000, constraints=INSIDE_20))
    for call in (s.pack_config_normalize_json, s.pack_from_json):
        out = quick(call, text)
        assert isinstance(out, RuntimeError) and "1000 copies" in str(out), out


@pytest.mark.parametrize("pbc, constraints", [(True, ()), (False, INSIDE_20)])
def test_large_possible_pack_still_runs(templates, pbc, constraints):
    # 200 waters in 20 A: liquid density is about 270.
    d = s.pack_from_json(json.dumps(dict(pack_config(templates, "water.pdb", 200, 20, pbc, constraints), seed=3)))
    assert d["coords"].shape == (600, 3)


def test_inp_count_refused(templates):
    inp = templates / "big.inp"
    inp.write_text(f"tolerance 2.0\nfiletype pdb\noutput {templates / 'out.pdb'}\n"
                   f"structure {templates / 'water.pdb'}\n  number 1000000000\n  inside box 0. 0. 0. 20. 20. 20.\n"
                   "end structure\n")
    config = s.pack_config_from_inp(str(inp))
    for out in (quick(s.pack_config_normalize_json, json.dumps(config)), quick(s.pack_from_inp, str(inp))):
        assert isinstance(out, RuntimeError) and "1000000000" in str(out), out
    assert not (templates / "out.pdb").exists()
    # Inputs keep a placeholder box: the region is the constraint's, and a
    # thousand waters in 40 A are fine; a hundred thousand in 20 A are not.
    config["structures"][0]["count"] = 1000
    config["structures"][0]["constraints"][0]["max"] = [40.0, 40.0, 40.0]
    s.pack_config_normalize_json(json.dumps(config))
    inp.write_text(inp.read_text().replace("1000000000", "100000"))
    out = quick(s.pack_from_inp, str(inp))
    assert isinstance(out, RuntimeError) and "100000 copies" in str(out), out


def lipid_request(count=None, environment=None, apl=None, box=None):
    r = copy.deepcopy(s.cg_build_example())
    if box is not None:
        r["system"]["box_size_angstrom"][:2] = [box, box]
        for leaflet in r["membranes"][0]["leaflets"]:
            for entry in leaflet["composition"]:
                entry.pop("count", None)
            leaflet.pop("apl_angstrom2", None)
    leaflet = r["membranes"][0]["leaflets"][1]  # one POPC entry
    if count is not None:
        leaflet["composition"][0]["count"] = count
    if apl is not None:
        leaflet["composition"][0].pop("count", None)
        leaflet["apl_angstrom2"] = apl
    if environment is not None:
        r["environment"] = environment
    return r


@pytest.mark.parametrize("changes, words", [
    ({"count": 10**9}, ["/membranes/0/leaflets/1 asks for 1000000000 lipids", "10000000"]),
    ({"count": 2**64 - 1}, ["18446744073709551615 lipids"]),
    ({"count": 10**6}, ["1000000 lipids", "A^2"]),
    ({"apl": 1e-6}, ["apl_angstrom2", "lipids"]),
    # Without counts or an area per lipid, 60 A^2 each over a 1 mm wide box.
    ({"box": 1e7}, ["apl_angstrom2 of 60", "lipids"]),
    # The request schema has the environment as an object.
    ({"environment": []}, ["environment must be an object"]),
])
def test_cg_build_gate_shared_by_validation_and_run(tmp_path, monkeypatch, changes, words):
    monkeypatch.chdir(tmp_path)
    text = json.dumps(lipid_request(**changes))
    for call in (s.cg_build_validate, s.cg_build_run):
        message = refused_text(quick(call, text))
        for w in words:
            assert w in message, (call.__name__, message)
    assert not (tmp_path / "outputs").exists()


@pytest.mark.parametrize("kwargs, words", [
    ({"sequence": "A" * 10**5}, ["100000 residues", "50000"]),
    ({"sequence": "G" * 10**6}, ["1000000 residues"]),
    ({"three_letter": "-".join(["ALA"] * 60000)}, ["60000 residues"]),
])
def test_pep_build_length_ceiling(tmp_path, kwargs, words):
    out = quick(s.pep_build, output=str(tmp_path / "p.pdb"), **kwargs)
    assert isinstance(out, RuntimeError), out
    for w in words:
        assert w in str(out)
    assert not (tmp_path / "p.pdb").exists()
    # The same refusal when the request is a build document.
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps({"residues": ["ALA"] * 10**5, "output": str(tmp_path / "p.pdb")}))
    out = quick(s.pep_build, json_path=str(spec))
    assert isinstance(out, RuntimeError) and "100000 residues" in str(out), out


# ---------------------------------------------------------------- SMILES and validators

BENZENE = s.cg_agent_example()


@pytest.mark.parametrize("key, smiles, quoted", [
    ("smiles", "c1ccccc1\u00e9", "'\u00e9' at byte 8"),
    ("smiles", "C\u4e2dC", "'\u4e2d' at byte 1"),
    ("smiles", "CC\U0001f600", "'\U0001f600' at byte 2"),
    ("repeat_smiles", "C(C\u2014O)", "'\u2014' at byte 3"),
])
def test_non_ascii_smiles_refused_whole(tmp_path, key, smiles, quoted):
    request = {k: v for k, v in BENZENE.items() if k not in ("smiles", "repeat_smiles")}
    request.update({key: smiles, "output": dict(BENZENE["output"], out_dir=str(tmp_path / "out"))})
    text = json.dumps(request)
    for call in (s.cg_agent_validate, s.cg_agent_run):
        code, doc = call(text)
        assert code == 2 and doc["status"] == "error", doc
        assert quoted in doc["error"]["message"], doc
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------- half-written artifact sets

def build_request(bundle_path, out, **artifacts):
    req = build_run_request(bundle_path, out)
    req["artifacts"].update(artifacts)
    return req


@pytest.mark.parametrize("blocked", ["poly.graph.json", "poly.inpcrd", "poly.charges.json", "poly.manifest.json"])
def test_failed_build_leaves_no_partial_set(bundle_path, tmp_path, blocked):
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("not ours")
    # A directory where a later artifact goes makes that write fail.
    (out / blocked).mkdir()
    code, env = s.build_agent_run(json.dumps(build_request(bundle_path, out)), False)
    assert code == 4 and env["errors"][0]["code"] == "E_OUTPUT_WRITE", env
    assert sorted(p.name for p in out.iterdir()) == sorted(["keep.txt", blocked])


def test_failed_build_restores_the_previous_set(bundle_path, tmp_path):
    out = tmp_path / "out"
    code, env = s.build_agent_run(json.dumps(build_request(bundle_path, out)), False)
    assert code == 0, env
    before = {p.name: (p.read_bytes(), p.stat().st_ino) for p in out.iterdir()}
    # A second run into the same folder fails at its graph, after rewriting the PDBs.
    (out / "other.graph.json").mkdir()
    req = build_request(bundle_path, out, topology_graph=f"{out}/other.graph.json")
    code, env = s.build_agent_run(json.dumps(req), False)
    assert code == 4, env
    after = {p.name: (p.read_bytes(), p.stat().st_ino) for p in out.iterdir() if p.is_file()}
    assert after == before
    assert sorted(p.name for p in out.iterdir()) == sorted([*before, "other.graph.json"])


# ---------------------------------------------------------------- polymer build hand-off

def test_the_build_and_pack_examples_chain(bundle_path, tmp_path, monkeypatch):
    """Building with the build agent's example and then packing with the
    pack agent's, in one folder, as the README shows."""
    monkeypatch.chdir(tmp_path)
    code, env = s.build_agent_run(json.dumps(s.build_agent_example("random_walk", bundle_path)), False)
    assert code == 0, env
    manifest = json.loads((tmp_path / "polymer_50mer.build.json").read_text())
    assert manifest["artifacts"]["topology_graph"] == "polymer_50mer.topology.json"
    for mode in ("solute_solvate", "polymer_build_handoff", "components_backbone_aligned_bulk"):
        example = s.pack_agent_example(mode)
        code, report = s.pack_agent_validate(json.dumps(example))
        assert code == 0, (mode, report)
    assert report["resolved_inputs"]["topology_graph_version"] == "kelm-build.topology-graph.v5"
    # The manifest alone names the graph, relative to its own folder.
    example = s.pack_agent_example("polymer_build_handoff")
    del example["polymer_build"]["topology_graph"]
    code, report = s.pack_agent_validate(json.dumps(example))
    assert code == 0, report
    assert report["resolved_inputs"]["topology_graph_version"] == "kelm-build.topology-graph.v5"
    code, env = s.pack_agent_run(json.dumps(s.pack_agent_example("polymer_build_handoff")), False)
    assert code == 0 and os.path.exists(env["artifacts"]["coordinates"]), env
