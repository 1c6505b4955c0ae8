"""The packing agent's run end to end: events, envelopes, manifest digests,
the packed file as MDAnalysis and the packing verifier see it."""
import hashlib
import json
import shutil
import os
import pathlib
import sys
import warnings

import jsonschema
import MDAnalysis as mda
import numpy as np
import pytest
from scipy.spatial import cKDTree

import sylo_py as s

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from pack_verify import verify  # noqa: E402

FIXTURES = pathlib.Path(os.environ.get("SYLO_FIXTURES", pathlib.Path(__file__).parents[2] / "../shared/fixtures"))
AMBER = FIXTURES / "peer" / "Amber"
DATA = pathlib.Path(__file__).parents[2] / "kelm-pack" / "data"


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def events(err):
    return [json.loads(line) for line in err.splitlines() if line.strip()]


def test_refused_request_writes_one_failure_line_and_no_file(tmp_path, capfd):
    code, env = s.pack_agent_run("x", stream_ndjson=True)
    assert code == 2 and env["status"] == "error" and "run_id" not in env
    assert env["errors"][0]["code"] == "E_CONFIG_VALIDATION"
    lines = events(capfd.readouterr().err)
    assert len(lines) == 1
    assert lines[0]["event"] == "run_failed" and lines[0]["run_id"] == "kelm-pack-run"


def test_request_failing_in_planning_leaves_no_file(fixtures, tmp_path, tmp_path_factory, capfd):
    amber = fixtures / "peer" / "Amber"
    # The topology under a name the pack agent takes no charges from: the
    # residue names (ACE, ALA, NME, WAT) give the charge, 0, and it neutralises.
    top = tmp_path_factory.mktemp("top") / "ala2.top"
    top.symlink_to(amber / "parmed_ala2_solv.parm7")
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "plan-fails",
           "solute": {"path": str(amber / "parmed_ala2_solv.rst7"), "topology": str(top)},
           "environment": {"box": {"mode": "padding", "padding_angstrom": 5.0}, "ions": {"neutralize": True}},
           "outputs": {"coordinates": str(tmp_path / "o" / "a.pdb"), "manifest": str(tmp_path / "o" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0 and [w["code"] for w in env["warnings"]] == ["W_CHARGE_SOURCE_STANDARD_RESIDUES"]
    manifest = json.load(open(tmp_path / "o" / "m.json"))
    assert (manifest["net_charge_before_neutralization"], manifest["neutralization_policy_applied"]) == (
        0.0, "standard_residues")
    shutil.rmtree(tmp_path / "o")
    capfd.readouterr()
    # A residue the names cannot charge fails in planning: nothing is written.
    lig = tmp_path_factory.mktemp("lig") / "lig.pdb"
    lig.write_text("HETATM    1  C1  LIG A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n")
    req["solute"] = {"path": str(lig)}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 2 and env["run_id"] == "plan-fails"
    assert env["error"]["message"].startswith(
        "invalid config: neutralize requires solute.charge_manifest or solute.topology: residue LIG is not")
    assert list(tmp_path.iterdir()) == []
    assert capfd.readouterr().err == ""  # streaming off


def declared_request(req):
    """The request as the run hashes it: every member in declared order, defaults filled."""
    env, out = req["environment"], req["outputs"]
    box, salt = env["box"], env["ions"]["salt"]
    return {
        "schema_version": req["schema_version"], "run_id": None, "components": None,
        "solute": {"path": req["solute"]["path"], "topology": req["solute"]["topology"], "kind": None,
                   "connectivity_hint": None, "parameter_source": None, "charge_manifest": None},
        "polymer_build": None,
        "environment": {
            "box": {"mode": box["mode"], "padding_angstrom": box["padding_angstrom"], "shape": "cubic",
                    "size_angstrom": None},
            "solvent": env["solvent"],
            "ions": {"neutralize": True, "salt": {"name": salt["name"], "formula": None, "species": None,
                                                  "molar": salt["molar"]},
                     "catalog": {"ions": [], "salts": []}},
            "morphology": {"mode": "single_chain_solution", "alignment_axis": None, "target_density_g_cm3": None},
        },
        "outputs": {"coordinates": out["coordinates"], "manifest": out["manifest"], "md_package": None,
                    "format": None, "write_conect": True, "preserve_topology_graph": True},
    }


@pytest.mark.skipif(not AMBER.is_dir(), reason="shared fixtures absent")
def test_streamed_run_of_a_solvated_peptide(tmp_path, capfd):
    # The topology under a .prmtop name, so its summed charge is the charge source.
    top = tmp_path / "ala2.prmtop"
    top.symlink_to(AMBER / "parmed_ala2_solv.parm7")
    req = {"schema_version": "kelm-pack.agent.v1",
           "solute": {"path": str(AMBER / "parmed_ala2_solv.rst7"), "topology": str(top)},
           "environment": {"box": {"mode": "padding", "padding_angstrom": 5.0},
                           "solvent": {"mode": "explicit", "model": "tip3p"},
                           "ions": {"neutralize": True, "salt": {"name": "nacl", "molar": 0.15}}},
           "outputs": {"coordinates": str(tmp_path / "out" / "system.pdb"),
                       "manifest": str(tmp_path / "out" / "system_manifest.json")}}
    os.environ["KELM_MD_PACK_DATA_DIR"] = str(DATA)
    try:
        code, env = s.pack_agent_run(json.dumps(req), stream_ndjson=True)
    finally:
        del os.environ["KELM_MD_PACK_DATA_DIR"]
    lines = events(capfd.readouterr().err)
    assert code == 0, env
    assert env["status"] == "ok"

    # The event sequence, every line valid against the event schema, the envelope against the result schema.
    names = [(e["event"], e.get("phase")) for e in lines]
    phases = ["world_build", "solvation", "ionization", "packing", "manifest"]
    want = [("run_started", None)]
    for p in phases:
        want += [("phase_started", p), ("phase_progress", p)] + ([("phase_progress", p)] if p == "packing" else [])
        want += [("phase_completed", p)]
    want += [("run_completed", None)]
    assert names == want
    event_schema = s.pack_agent_schema("event")
    for e in lines:
        jsonschema.validate(e, event_schema)
    jsonschema.validate(lines[-1]["final_envelope"], s.pack_agent_schema("result"))
    assert lines[-1]["final_envelope"] == env
    assert [e["progress_pct"] for e in lines if e["event"] == "phase_progress"] == [10.0, 25.0, 40.0, 55.0, 85.0, 95.0]
    assert len({e["run_id"] for e in lines}) == 1

    manifest = json.loads(pathlib.Path(req["outputs"]["manifest"]).read_text())
    coords = env["artifacts"]["coordinates"]
    # Digests as hashlib takes them; the run id is the head of the request hash.
    request_hash = manifest["provenance"]["request_hash"]
    text = json.dumps(declared_request(req), separators=(",", ":"))
    assert request_hash == hashlib.sha256(text.encode()).hexdigest()
    assert env["run_id"] == request_hash[:12]
    digests = manifest["artifact_digests"]
    assert digests["coordinates"] == "sha256:" + sha256(coords)
    assert digests["md_package"] == "sha256:" + sha256(env["artifacts"]["md_package"])
    inputs = digests["component_inputs"][0]
    assert inputs["coordinates"] == "sha256:" + sha256(AMBER / "parmed_ala2_solv.rst7")
    assert inputs["topology"] == "sha256:" + sha256(top)

    # A neutral peptide gains no counter-ion; the salt alone sets the ions.
    assert manifest["net_charge_before_neutralization"] == pytest.approx(0.0, abs=1e-5)
    assert manifest["neutralization_policy_applied"] == "prmtop.total_charge"
    n_salt = manifest["achieved_salt_count"]
    assert n_salt > 0 and manifest["ion_counts"] == {"Cl-": n_salt, "Na+": n_salt}
    assert [w["code"] for w in env["warnings"]] == ["W_CHARGE_SOURCE_PRMTOP_FALLBACK"]
    assert env["summary"]["component_count"] == len(manifest["component_inventory"]) == 4

    # MDAnalysis sees the solute, then the waters and ions the manifest lists.
    solute = mda.Universe(str(top), str(AMBER / "parmed_ala2_solv.rst7"), format="RESTRT")
    packed = mda.Universe(coords)
    n_solute = len(solute.atoms)
    added = packed.atoms[n_solute:]
    waters = manifest["water_count"]
    assert len(added.select_atoms("resname HOH").residues) == waters > 0
    assert len(added.select_atoms("resname NA").residues) == n_salt
    assert len(added.select_atoms("resname CL").residues) == n_salt
    assert len(packed.atoms) == env["summary"]["total_atoms"] == n_solute + 3 * waters + 2 * n_salt

    # The packing verifier over the same job.
    box = manifest["final_box_size_angstrom"]
    template = tmp_path / "solute.pdb"
    with warnings.catch_warnings():
        # MDAnalysis's PDB writer names each PDB field an AMBER topology does not give it
        warnings.simplefilter("ignore", UserWarning)
        solute.atoms.write(str(template))
    centre = [b / 2 for b in box]
    inp = tmp_path / "check.inp"
    inp.write_text(
        f"tolerance 2.0\npbc 0 0 0 {box[0]} {box[1]} {box[2]}\n"
        f"structure {template}\n  number 1\n  center\n  fixed {centre[0]} {centre[1]} {centre[2]} 0 0 0\nend structure\n"
        f"structure {DATA / 'tip3p.pdb'}\n  number {waters}\nend structure\n"
        f"structure {DATA / 'cl-.pdb'}\n  number {n_salt}\nend structure\n"
        f"structure {DATA / 'na+.pdb'}\n  number {n_salt}\nend structure\n")
    found = verify(inp, coords)
    assert found["ok"], found

    # The same request again gives the same bytes.
    first = pathlib.Path(coords).read_bytes()
    os.environ["KELM_MD_PACK_DATA_DIR"] = str(DATA)
    try:
        code2, env2 = s.pack_agent_run(json.dumps(req))
    finally:
        del os.environ["KELM_MD_PACK_DATA_DIR"]
    assert code2 == 0 and env2["run_id"] == env["run_id"]
    assert pathlib.Path(coords).read_bytes() == first


def tiny_request(tmp_path, coordinates):
    solute = tmp_path / "pair.pdb"
    solute.write_text(
        "ATOM      1  C   MOL A   1       0.000   0.000   0.000  1.00  0.00           C\n"
        "ATOM      2  O   MOL A   1       1.200   0.000   0.000  1.00  0.00           O\n"
        "END\n")
    return {"schema_version": "kelm-pack.agent.v1", "run_id": "tiny",
            "solute": {"path": str(solute)},
            "environment": {"box": {"mode": "padding", "padding_angstrom": 4.0}},
            "outputs": {"coordinates": str(coordinates), "manifest": str(tmp_path / "m" / "tiny_manifest.json")}}


def test_phases_without_solvent_or_ions_and_a_failed_write(tmp_path, capfd):
    code, env = s.pack_agent_run(json.dumps(tiny_request(tmp_path, tmp_path / "c" / "tiny.pdb")), stream_ndjson=True)
    lines = events(capfd.readouterr().err)
    assert code == 0, env
    # world_build, packing (two progress lines) and manifest only: 12 lines.
    assert len(lines) == 12
    assert [e.get("phase") for e in lines if e["event"] == "phase_started"] == ["world_build", "packing", "manifest"]
    assert all(e["run_id"] == "tiny" for e in lines)
    assert "artifact" not in lines[2] and lines[6]["artifact"] == env["artifacts"]["coordinates"]
    assert env["output_dir"] == str(tmp_path / "m")  # coordinates and manifest in different folders
    assert pathlib.Path(env["artifacts"]["md_package"]) == tmp_path / "m" / "tiny_manifest.md-ready.json"

    # Coordinates under a plain file: the write fails after packing, nothing else is written.
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    req = tiny_request(tmp_path, blocker / "c" / "tiny.pdb")
    req["outputs"]["manifest"] = str(tmp_path / "n" / "m.json")
    code, env = s.pack_agent_run(json.dumps(req), stream_ndjson=True)
    lines = events(capfd.readouterr().err)
    assert code == 4 and env["error"]["code"] == "E_OUTPUT_WRITE"
    assert env["error"]["message"].startswith("io error: ")
    assert [(e["event"], e.get("phase")) for e in lines[-3:]] == [
        ("phase_started", "packing"), ("phase_progress", "packing"), ("run_failed", None)]
    assert not (tmp_path / "n").exists()


@pytest.fixture(scope="module")
def built_50mer(tmp_path_factory):
    """The example bundle's 50-mer (a random walk spanning some 45 Å) built by build_agent_run."""
    from test_build_run import request as build_request
    root = tmp_path_factory.mktemp("polymer")
    s.build_agent_write_example_bundle(str(root / "src" / "source.bundle.json"))
    req = build_request(str(root / "src" / "source.bundle.json"), root, "random_walk")
    req["artifacts"]["topology"] = str(root / "poly.prmtop")
    code, env = s.build_agent_run(json.dumps(req), False)
    assert code == 0, env
    return env["artifacts"]


def bulk_request(arts, kind, count, edge, out):
    source = ({"kind": "polymer_build", "polymer_build": {"build_manifest": arts["build_manifest"]}}
              if kind == "polymer_build" else
              {"kind": "artifact", "artifact": {"path": arts["coordinates"], "topology": arts["topology"]}})
    return {"schema_version": "kelm-pack.agent.v1", "run_id": "bulk",
            "components": [{"name": "chain", "count": count, "source": source}],
            "environment": {"box": {"mode": "fixed_size", "size_angstrom": [edge] * 3, "shape": "cubic"},
                            "solvent": {"mode": "none"}, "morphology": {"mode": "amorphous_bulk"}},
            "outputs": {"coordinates": str(out / "bulk.pdb"), "manifest": str(out / "bulk.json")}}


@pytest.mark.parametrize("kind", ["polymer_build", "artifact"])
def test_ten_built_chains_pack_into_a_small_bulk_box(built_50mer, tmp_path, kind):
    """Each typed copy gets a region of its own, which must still hold a chain
    far longer than its share of the box."""
    code, env = s.pack_agent_run(json.dumps(bulk_request(built_50mer, kind, 10, 60.0, tmp_path)))
    assert code == 0, env
    u = mda.Universe(str(tmp_path / "bulk.pdb"))
    assert len(u.atoms) == 500
    pos = np.mod(u.atoms.positions.astype(np.float64), 60.0)
    copy = np.repeat(np.arange(10), 50)
    pairs = cKDTree(pos, boxsize=60.0).query_pairs(2.0 - 0.01, output_type="ndarray")
    assert not (copy[pairs[:, 0]] != copy[pairs[:, 1]]).any()
    if kind == "polymer_build":
        hints = json.load(open(tmp_path / "bulk.json"))["engine_decisions"]["details"]["morphology_policy"][
            "component_packing_hints"]
        assert len(hints) == 10
        for h in hints:  # every region at least the chain's diameter wide
            lo, hi = np.array(h["region_box_angstrom"]["min"]), np.array(h["region_box_angstrom"]["max"])
            assert ((hi - lo) >= 45.0).all()


def test_chain_wider_than_the_box_names_its_radius(built_50mer, tmp_path):
    code, env = s.pack_agent_run(json.dumps(bulk_request(built_50mer, "polymer_build", 2, 50.0, tmp_path)))
    assert code == 2, env
    msg = env["error"]["message"]
    assert msg.startswith("invalid config: structure radius exceeds box size: structure radius ")
    assert "box edges 50 x 50 x 50 A" in msg


# --- one set of charges from the builder to the packed box ---------------------------------

ION_CHARGE = {"Cl-": -1, "Na+": 1}


def neutralised_bulk(source, out, count=10):
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "neutral",
           "components": [{"name": "chain", "count": count, "source": source}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [60.0] * 3, "shape": "cubic"},
                           "ions": {"neutralize": True}, "solvent": {"mode": "none"},
                           "morphology": {"mode": "amorphous_bulk"}},
           "outputs": {"coordinates": str(out / "bulk.pdb"), "manifest": str(out / "bulk.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    return env, json.load(open(out / "bulk.json"))


def test_example_polymer_charges_are_one_set_from_build_to_box(tmp_path, monkeypatch):
    """The example build's prmtop carries the charges its charge manifest
    states (the training oligomer's 0.5/1.0/0.5 e), and ten chains packed with
    neutralize hold no net charge by the prmtop's charges, as ParmEd reads them."""
    import parmed
    monkeypatch.chdir(tmp_path)
    s.build_agent_write_example_bundle("source.bundle.json")
    code, env = s.build_agent_run(json.dumps(s.build_agent_example()), False)
    assert code == 0, env
    charges = json.load(open("polymer_50mer.charge.json"))
    chain = sum(a.charge for a in parmed.load_file("polymer_50mer.prmtop").atoms)
    assert chain == pytest.approx(49.0, abs=1e-4)
    assert charges["net_charge_e"] == pytest.approx(chain, abs=1e-4)
    _, manifest = neutralised_bulk({"kind": "polymer_build", "polymer_build": {"build_manifest": "polymer_50mer.build.json"}},
                                   tmp_path)
    ions = manifest["ion_counts"]
    assert 10 * chain + sum(n * ION_CHARGE[name] for name, n in ions.items()) == pytest.approx(0.0, abs=1e-3)
    assert manifest["warnings"] == []

    # A charge manifest that disagrees with the prmtop beside it gives way: the
    # simulation runs on the prmtop's charges, and a warning names both.
    other = tmp_path / "other.charge.json"
    other.write_text(json.dumps({"schema_version": "kelm-build.charge-manifest.v1", "net_charge_e": 3.0}))
    (tmp_path / "mixed").mkdir()
    env, manifest = neutralised_bulk({"kind": "artifact", "artifact": {
        "path": "polymer_50mer.pdb", "topology": "polymer_50mer.prmtop", "charge_manifest": str(other)}},
        tmp_path / "mixed")
    [warning] = env["warnings"]
    assert warning["code"] == "W_CHARGE_SOURCE_MISMATCH" and warning["path"] == "/components/0/source"
    assert "net_charge_e 3 e disagrees with the prmtop's total charge 49" in warning["message"]
    [record] = manifest["component_charge_resolution"]
    assert record["charge_source"] == "prmtop.total_charge"
    assert record["per_instance_net_charge_e"] == pytest.approx(chain, abs=1e-4)
    assert sum(n * ION_CHARGE[name] for name, n in manifest["ion_counts"].items()) == -490


def test_build_manifest_states_the_topology_it_wrote(tmp_path, monkeypatch):
    """Role charges that disagree with the per-atom charges the topology got
    (here a repeat of 2 e against the prmtop's 1 e) give way to the topology's
    sum, with a warning naming both."""
    import parmed
    monkeypatch.chdir(tmp_path)
    s.build_agent_write_example_bundle("source.bundle.json")
    training = json.load(open("training_charge.json"))
    training["repeat_charge_e"] = 2.0
    json.dump(training, open("training_charge.json", "w"))
    code, env = s.build_agent_run(json.dumps(s.build_agent_example()), False)
    assert code == 0, env
    [warning] = [w for w in env["warnings"] if w["code"] == "W_CHARGE_HANDOFF_TOPOLOGY"]
    assert warning["message"].startswith("charge_derivation 'charge_manifest.repeat_scalars.sequence_roles' "
                                         "gives a net charge of 97 e but the charges of the written topology "
                                         "sum to 49")
    charges = json.load(open("polymer_50mer.charge.json"))
    chain = sum(a.charge for a in parmed.load_file("polymer_50mer.prmtop").atoms)
    assert charges["charge_derivation"] == "target_topology.atom_charges"
    assert charges["net_charge_e"] == pytest.approx(chain, abs=1e-4) and chain == pytest.approx(49.0, abs=1e-4)
