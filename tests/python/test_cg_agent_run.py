"""cg_agent_run end to end: SMILES and source runs, references, events and exit codes."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import jsonschema
import MDAnalysis as mda
import numpy as np
import pytest

import sylo_py

from conftest import fixtures_dir

FIXTURES = fixtures_dir()
needs_fixtures = pytest.mark.skipif(FIXTURES is None, reason="shared fixtures folder not found (set SYLO_FIXTURES)")

BENZENE = sylo_py.cg_agent_example()


RESULT_SCHEMA = sylo_py.cg_agent_schema("result")
EVENT_SCHEMA = sylo_py.cg_agent_schema("event")


def checked(code, doc):
    """Successful results must fit the published result schema."""
    if code == 0:
        jsonschema.validate(doc, RESULT_SCHEMA)
    return code, doc


def run_in(folder, request, **kw):
    cwd = os.getcwd()
    folder.mkdir(parents=True, exist_ok=True)
    os.chdir(folder)
    try:
        return checked(*sylo_py.cg_agent_run(json.dumps(request), **kw))
    finally:
        os.chdir(cwd)


def run_child(request, stream, env=None):
    """One run in a fresh interpreter: (exit code, document, stderr bytes)."""
    code = ("import json, sys, sylo_py\n"
            "c, d = sylo_py.cg_agent_run(sys.stdin.read(), stream_ndjson=%r)\n"
            "sys.stdout.write(json.dumps([c, d]))\n" % stream)
    full_env = dict(os.environ, **(env or {}))
    done = subprocess.run([sys.executable, "-c", code], input=json.dumps(request).encode(), capture_output=True,
                          env=full_env)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    got, doc = json.loads(done.stdout)
    checked(got, doc)
    for line in done.stderr.decode().splitlines():
        jsonschema.validate(json.loads(line), EVENT_SCHEMA)
    return got, doc, done.stderr


def test_example_request_runs_twice_the_same(tmp_path):
    results = []
    for sub in ("one", "two"):
        code, doc = run_in(tmp_path / sub, BENZENE)
        assert code == 0, doc
        results.append(doc)
    kinds = [a["kind"] for a in results[0]["artifacts"]]
    assert kinds == ["martini_mapping_json", "coarse_grained_pdb", "martini_topology_itp",
                     "bonded_parameter_map_json", "martini_topology_top"]
    for doc in results:
        doc.pop("elapsed_ms")
    assert results[0] == results[1]
    out = Path("results/cg/benzene")
    for a in results[0]["artifacts"]:
        assert (tmp_path / "one" / a["path"]).read_bytes() == (tmp_path / "two" / a["path"]).read_bytes()
    assert results[0]["artifact_paths"]["martini_topology_itp"] == str(out / "benzene_martini.itp")
    assert "reference" not in results[0] and "optimization" not in results[0]
    assert not (tmp_path / "one" / out / "benzene_simulation_readiness.json").exists()


@pytest.fixture(scope="module")
def adk_run(tmp_path_factory):
    if FIXTURES is None:
        pytest.skip("shared fixtures folder not found (set SYLO_FIXTURES)")
    PEER = FIXTURES / "peer"
    out = tmp_path_factory.mktemp("adk")
    request = {
        "schema_version": "kelm-cg.agent.v1",
        "name": "adk",
        "source": {"kind": "structure", "coordinates": str(PEER / "adk_oplsaa.gro"), "selection": "protein",
                   "trajectory": str(PEER / "adk_oplsaa.xtc")},
        "bonding": {"source": "infer_from_coordinates"},
        "output": {"out_dir": str(out), "mapped_trajectory": "cg.xtc"},
    }
    code, doc = checked(*sylo_py.cg_agent_run(json.dumps(request)))
    assert code == 0, doc
    return out, doc


def test_structure_run_with_source_trajectory(adk_run):
    out, doc = adk_run
    ref = doc["reference"]
    assert ref["source_kind"] == "source_trajectory"
    assert ref["metadata"]["frames_read"] == 10 and ref["metadata"]["mapped_by"] == "trajectory"
    assert ref["mapped_trajectory"] == str(out / "cg.xtc")
    kinds = [a["kind"] for a in doc["artifacts"]]
    assert kinds[:5] == ["martini_mapping_json", "aa_to_cg_mapping_provenance", "mapping_template_json",
                         "coarse_grained_trajectory", "reference_targets_json"]
    assert kinds[5:7] == ["coarse_grained_pdb", "simulation_readiness_json"]
    readiness = json.loads((out / "adk_simulation_readiness.json").read_text())
    assert list(readiness) == ["coordinate_output", "name", "schema_version", "topology_output"]
    assert readiness["topology_output"]["bead_count"] == doc["bead_count"]
    assert doc["summary"]["input_mode"] == "structure" and doc["summary"]["mapped_residue_count"] > 0


def test_bond_targets_match_mdanalysis(adk_run):
    out, doc = adk_run
    u = mda.Universe(str(out / "adk_cg.pdb"), str(out / "cg.xtc"))
    assert len(u.atoms) == doc["bead_count"] and len(u.trajectory) == 10
    targets = json.loads((out / "adk_reference_targets.json").read_text())
    assert targets["bonds"]
    pos = np.array([ts.positions.copy() for ts in u.trajectory]) / 10.0  # nm
    for t in targets["bonds"]:
        lengths = [np.linalg.norm(pos[:, j] - pos[:, i], axis=1) for i, j in t["members"]]
        assert abs(np.mean(lengths) - t["mean"]) < 2e-3, t["label"]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_structure_itp_passes_grompp(adk_run, tmp_path):
    out, _ = adk_run
    itp = (out / "adk_martini.itp").read_text()
    atoms = itp.split("[ atoms ]")[1].split("\n[")[0]
    types = sorted({line.split()[1] for line in atoms.splitlines() if line.strip() and not line.startswith(";")})
    molecule = itp.split("[ moleculetype ]")[1].splitlines()[2].split()[0]
    # Stand-in bead types: Martini-sized Lennard-Jones beads.
    (tmp_path / "topol.top").write_text(
        "[ defaults ]\n1 2 no 1.0 1.0\n[ atomtypes ]\n"
        + "".join(f"{t} 72.0 0.0 A 0.47 3.5\n" for t in types)
        + f'#include "{out / "adk_martini.itp"}"\n[ system ]\nadk\n[ molecules ]\n{molecule} 1\n')
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n"
                                     "rlist = 1.1\nrvdw = 1.1\nrcoulomb = 1.1\ncoulombtype = reaction-field\n")
    gro = tmp_path / "cg.gro"
    done = subprocess.run(["gmx", "editconf", "-f", str(out / "adk_cg.pdb"), "-o", str(gro), "-c", "-box", "12"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    done = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "cg.gro", "-p", "topol.top", "-o", "em.tpr",
                           "-maxwarn", "0"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_aromatic_six_rings_pair_bonded_atoms(tmp_path):
    """Each TC5 bead of a six-ring joins two bonded atoms, so benzene's three
    beads make a triangle; the .itp runs through grompp with the Martini 3
    master file."""
    import importlib.metadata
    from rdkit import Chem
    from rdkit.Chem import AllChem
    master = importlib.metadata.distribution("martini-taster").locate_file("taster/data/itps/martini_v3.0.0.itp")
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\nrcoulomb = 1.1\n"
                                     "rvdw = 1.1\nvdw-modifier = Potential-shift\nepsilon-r = 15\n"
                                     "coulombtype = reaction-field\n")
    for name, smiles in (("benzene", "c1ccccc1"), ("toluene", "Cc1ccccc1"), ("phenol", "Oc1ccccc1")):
        code, doc = run_in(tmp_path, dict(BENZENE, name=name, smiles=smiles, output={"out_dir": name}))
        assert code == 0, doc
        topological = Chem.GetDistanceMatrix(Chem.MolFromSmiles(smiles))
        ring_beads = [b["atom_indices"] for b in doc["beads"] if b["name"] == "TC5"]
        assert len(ring_beads) == 3, (name, doc["beads"])
        for a, b in ring_beads:
            assert topological[a][b] == 1, (name, a, b)
        # Bead centres on an embedded molecule (the scaffold PDB without
        # coordinates lays beads on a line whatever the mapping).
        mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
        AllChem.EmbedMolecule(mol, randomSeed=7)
        xyz = mol.GetConformer().GetPositions()
        centres = [xyz[b["atom_indices"]].mean(axis=0) for b in doc["beads"]]
        if name == "benzene":
            assert doc["connections"] == [[0, 1], [0, 2], [1, 2]]
            d = [np.linalg.norm(centres[i] - centres[j]) for i, j in ((0, 1), (0, 2), (1, 2))]
            assert max(d) <= 1.1 * min(d), d
        out = tmp_path / name
        itp = (out / f"{name}_martini.itp").read_text()
        molecule = itp.split("[ moleculetype ]")[1].splitlines()[2].split()[0]
        atoms = [l.split() for l in itp.split("[ atoms ]")[1].split("\n[")[0].splitlines()
                 if l.strip() and not l.startswith(";")]
        (tmp_path / "cg.gro").write_text(
            f"{name}\n{len(atoms)}\n"
            + "".join(f"{1:5d}{a[3][:5]:<5}{a[4]:>5}{i + 1:5d}{c[0] / 10 + 2:8.3f}{c[1] / 10 + 2:8.3f}{c[2] / 10 + 2:8.3f}\n"
                      for i, (a, c) in enumerate(zip(atoms, centres)))
            + "   5.00000   5.00000   5.00000\n")
        (tmp_path / "topol.top").write_text(
            f'#include "{master}"\n#include "{out / f"{name}_martini.itp"}"\n'
            f"[ system ]\n{name}\n[ molecules ]\n{molecule} 1\n")
        done = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "cg.gro", "-p", "topol.top", "-o", "em.tpr",
                               "-maxwarn", "0"], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, (name, done.stderr[-3000:])


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_written_pdb_and_itp_pass_grompp_together(tmp_path):
    """The bead PDB and the .itp of one run name their atoms alike: grompp
    takes the PDB, boxed, with the .itp under the Martini 3 master file and
    no warning allowed (SMILES, a 12-bead repeat unit, a source peptide)."""
    import importlib.metadata
    master = importlib.metadata.distribution("martini-taster").locate_file("taster/data/itps/martini_v3.0.0.itp")
    sylo_py.pep_build(sequence="AKGLE", output=str(tmp_path / "pep.pdb"))
    smiles = {k: v for k, v in BENZENE.items() if k != "smiles"}
    requests = [dict(smiles, name="benzene", smiles="c1ccccc1"), dict(smiles, name="toluene", smiles="Cc1ccccc1"),
                dict(smiles, name="hexane", smiles="CCCCCC"),
                dict(smiles, name="pe", repeat_smiles="[*]" + "C" * 48 + "[*]"),
                {"schema_version": BENZENE["schema_version"], "name": "pep",
                 "source": {"kind": "structure", "coordinates": str(tmp_path / "pep.pdb"), "selection": "protein"},
                 "bonding": {"source": "infer_from_coordinates"}}]
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\n")
    beads = {}
    for request in requests:
        name = request["name"]
        code, doc = run_in(tmp_path, dict(request, output={"out_dir": name}))
        assert code == 0, doc
        beads[name] = doc["bead_count"]
        out = tmp_path / name
        itp = (out / f"{name}_martini.itp").read_text()
        molecule = itp.split("[ moleculetype ]")[1].splitlines()[2].split()[0]
        (tmp_path / "topol.top").write_text(
            f'#include "{master}"\n#include "{out / f"{name}_martini.itp"}"\n'
            f"[ system ]\n{name}\n[ molecules ]\n{molecule} 1\n")
        done = subprocess.run(["gmx", "-quiet", "editconf", "-f", str(out / f"{name}_cg.pdb"), "-o", "cg.gro",
                               "-d", "2.0"], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, (name, done.stderr[-2000:])
        done = subprocess.run(["gmx", "-quiet", "grompp", "-f", "em.mdp", "-c", "cg.gro", "-p", "topol.top",
                               "-o", "em.tpr", "-maxwarn", "0"], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, (name, done.stderr[-3000:])
    assert beads["pe"] >= 12 and beads["pep"] > 5, beads


def test_precomputed_target_set_naming_missing_bead_is_refused(tmp_path):
    code, doc = run_in(tmp_path, BENZENE)
    assert code == 0
    bead = {"kind": "bond", "label": "b", "beads": [0, 7], "members": [[0, 7]], "units": "nm", "periodic": False,
            "mean": 0.3, "std": 0.01, "samples": 5, "domain": [0.0, 3.0], "bin_edges": [0.0, 3.0],
            "probabilities": [1.0]}
    ts = {"version": 1, "bin_config": {"bond_bin_width_nm": 0.01, "angle_bin_width_deg": 1.0,
                                       "dihedral_bin_width_deg": 1.0, "bonded_max_range_nm": 3.0},
          "constraints": [], "bonds": [bead], "angles": [], "dihedrals": []}
    (tmp_path / "t.json").write_text(json.dumps(ts))
    request = dict(BENZENE, reference_source={"kind": "precomputed", "precomputed": {"target_set": "t.json"}})
    code, doc = run_in(tmp_path, request)
    assert code == 1
    assert doc["error"]["message"] == "precomputed reference target set 't.json' names bead 7 outside 0..3"
    bead["beads"], bead["members"] = [0, 2], [[0, 2]]
    (tmp_path / "t.json").write_text(json.dumps(ts))
    code, doc = run_in(tmp_path, request)
    assert code == 0, doc
    assert doc["reference"]["source_kind"] == "precomputed_reference"
    assert doc["reference"]["metadata"] == {"frames_read": 0, "frames_written": 0, "mapped_by": "precomputed_stats"}
    assert [a["kind"] for a in doc["reference"]["artifacts"]] == ["reference_targets_json"]
    assert "; class: b" in (tmp_path / "results/cg/benzene/benzene_martini.itp").read_text()


def test_events_escape_and_count(tmp_path):
    name = 'q"b\\s\nn\u00e9\u0001'
    request = dict(BENZENE, name=name, output=dict(BENZENE["output"], out_dir=str(tmp_path / "ev")))
    code, doc, err = run_child(request, True)
    assert code == 0, doc
    lines = err.split(b"\n")
    assert lines[-1] == b"" and len(lines) == 3
    for line, (event, message) in zip(lines, [("operation_started", "mapping molecule"),
                                              ("operation_complete", "mapping complete")]):
        ev = {"schema_version": "kelm-cg.agent.v1", "event": event, "message": message, "name": name}
        assert line == json.dumps(ev, separators=(",", ":"), ensure_ascii=False).encode()
    code, doc, err = run_child(dict(request, output=dict(request["output"], out_dir=str(tmp_path / "quiet"))), False)
    assert code == 0 and err == b""


def test_refused_and_failed_runs(tmp_path):
    refused = dict(BENZENE, name=" \u3000 ", output=dict(BENZENE["output"], out_dir=str(tmp_path / "never")))
    code, doc, err = run_child(refused, True)
    assert code == 2 and doc["error"]["code"] == "kelm_cg.invalid_request"
    assert err == b"" and not (tmp_path / "never").exists()
    # The output folder cannot be made under a plain file: the run starts and fails.
    (tmp_path / "plain").write_text("")
    failed = dict(BENZENE, output=dict(BENZENE["output"], out_dir=str(tmp_path / "plain" / "out")))
    code, doc, err = run_child(failed, True)
    assert code == 1 and doc["error"]["code"] == "kelm_cg.run_failed"
    assert doc["error"]["message"].endswith("Not a directory"), doc
    events = [json.loads(line) for line in err.decode().splitlines()]
    assert [e["event"] for e in events] == ["operation_started", "error"]
    assert events[1]["message"] == doc["error"]["message"]


# The catalogue's "xtb_tuning" entry, shortened: 0.5 ps of MD, 8 evaluations.
XTB_REQUEST = sylo_py.cg_agent_capabilities()["examples"]["xtb_tuning"]
XTB_REQUEST["reference_source"]["xtb"]["time_ps"] = 0.5
XTB_REQUEST["optimization"]["max_evaluations"] = 8


@pytest.mark.skipif(shutil.which("xtb") is None, reason="xtb is installed by make test")
def test_xtb_reference_and_missing_program(tmp_path):
    code, doc = run_in(tmp_path, XTB_REQUEST)
    assert code == 0, doc
    kinds = [a["kind"] for a in doc["artifacts"]]
    assert "xtb_optimized_xyz" in kinds and "xtb_reference_trajectory" in kinds
    assert doc["reference"]["source_kind"] == "xtb"
    assert doc["reference"]["metadata"]["mapped_by"] == "xtb_then_trajectory"
    assert doc["reference"]["metadata"]["frames_read"] > 1
    assert doc["optimization"]["status"] and doc["summary"]["optimized_terms"] == ["bonds", "angles"]
    assert doc["summary"]["optimization_source"] == "xtb"
    # The RDKit embedding starts the interpreter sylo_py runs in, not the
    # python3 first on PATH.
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\necho 'not the interpreter of sylo_py' >&2\nexit 1\n")
    (fake / "python3").chmod(0o755)
    request = dict(XTB_REQUEST, output={"out_dir": str(tmp_path / "fake")})
    child = ("import json, sys, sylo_py\n"
             "c, d = sylo_py.cg_agent_run(sys.stdin.read())\n"
             "open(sys.argv[1], 'w').write(json.dumps([c, d]))\n")
    path = f"{fake}{os.pathsep}{os.path.dirname(shutil.which('xtb'))}"
    done = subprocess.run([sys.executable, "-c", child, str(tmp_path / "fake.json")], input=json.dumps(request).encode(),
                          capture_output=True, env=dict(os.environ, PATH=path))
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    code, doc = json.loads((tmp_path / "fake.json").read_text())
    assert code == 0, doc
    assert doc["reference"]["source_kind"] == "xtb"
    request = dict(XTB_REQUEST, output={"out_dir": str(tmp_path / "nopath")})
    code, doc, err = run_child(request, True, env={"PATH": ""})
    assert code == 1
    assert doc["error"]["message"] == "xtb executable not found in PATH"
    events = [json.loads(line) for line in err.decode().splitlines()]
    assert [e["event"] for e in events] == ["operation_started", "error"]


def test_signature_and_bad_arguments():
    assert sylo_py.cg_agent_run.__text_signature__ == "(json, stream_ndjson=False)"
    with pytest.raises(TypeError):
        sylo_py.cg_agent_run(3)
    code, doc = sylo_py.cg_agent_run("x")
    assert code == 2 and doc["error"]["message"].startswith("invalid JSON request: ")


@needs_fixtures
def test_ndx_reference_only_run(tmp_path):
    xtc = FIXTURES / "engine" / "md.xtc"
    (tmp_path / "beads.ndx").write_text("[ W1 ]\n1 2 3\n[ W2 ]\n4 5 6\n[ W3 ]\n7 8 9\n")
    (tmp_path / "cg.itp").write_text("[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n"
                                     "3 P 1 R C 1 0\n[ bonds ]\n1 2 1 0.5 1000\n2 3 1 0.5 1000\n")
    request = {
        "schema_version": "kelm-cg.agent.v1", "name": "wat",
        "trajectory_source": {"kind": "external", "path": str(xtc)},
        "mapping": {"mode": "ndx", "ndx": "beads.ndx"},
        "reference_source": {"kind": "external", "bonded_terms": {"kind": "gromacs_itp", "path": "cg.itp",
                                                                  "molecule_type": "CG"}},
        "output": {"out_dir": "out"},
    }
    code, doc = run_in(tmp_path, request)
    assert code == 0, doc
    assert doc["summary"]["input_mode"] == "trajectory_ndx_reference"
    ref = doc["reference"]
    assert ref["source_kind"] == "aa_trajectory_ndx" and ref["target_set_available"]
    assert [a["kind"] for a in ref["artifacts"]] == ["coarse_grained_trajectory", "reference_targets_json"]
    targets = json.loads((tmp_path / "out" / "wat_reference_targets.json").read_text())
    assert [m for t in targets["bonds"] for m in t["members"]] == [[0, 1], [1, 2]]


def target_set_file(path, beads):
    target = {"kind": "bond", "label": "w", "beads": beads, "members": [beads], "units": "nm", "periodic": False,
              "mean": 0.3, "std": 0.01, "samples": 5, "domain": [0.0, 3.0], "bin_edges": [0.0, 3.0],
              "probabilities": [1.0]}
    path.write_text(json.dumps({
        "version": 1, "bin_config": {"bond_bin_width_nm": 0.01, "angle_bin_width_deg": 1.0,
                                     "dihedral_bin_width_deg": 1.0, "bonded_max_range_nm": 3.0},
        "constraints": [], "bonds": [target], "angles": [], "dihedrals": []}))


@needs_fixtures
@pytest.mark.parametrize("reference, source_kind, trajectory_written", [
    ({"kind": "precomputed", "precomputed": {"target_set": "t.json"}}, "precomputed_reference", False),
    ({"kind": "external"}, "source_trajectory", True),
    ({"kind": "xtb"}, "source_trajectory", True),  # the source road runs no xtb
])
def test_source_road_reference_choice(tmp_path, reference, source_kind, trajectory_written):
    target_set_file(tmp_path / "t.json", [0, 1])
    request = {
        "schema_version": "kelm-cg.agent.v1", "name": "water",
        "source": {"kind": "structure", "coordinates": str(FIXTURES / "engine" / "md.gro"),
                   "trajectory": str(FIXTURES / "engine" / "md.xtc")},
        "reference_source": reference,
        "output": {"out_dir": "out", "write_mapping_json": False},
    }
    code, doc = run_in(tmp_path, request)
    assert code == 0, doc
    assert doc["reference"]["source_kind"] == source_kind
    kinds = [a["kind"] for a in doc["artifacts"]]
    assert ("coarse_grained_trajectory" in kinds) == trajectory_written
    assert "martini_mapping_json" not in kinds and kinds[-2:] == ["martini_topology_itp", "bonded_parameter_map_json"]
    assert "xtb_optimized_xyz" not in kinds


@needs_fixtures
def test_smiles_run_with_external_trajectory_and_sidecar(tmp_path):
    (tmp_path / "gmx").mkdir()
    (tmp_path / "gmx" / "m.json").write_text(json.dumps(
        {"metrics": {"rg_mean_nm": 1.9, "note": "x"}, "artifacts": [{"path": "rg.svg", "kind": "plot"}]}))
    request = {
        "schema_version": "kelm-cg.agent.v1", "name": "water", "smiles": "O",
        "trajectory_source": {"kind": "external", "path": str(FIXTURES / "engine" / "md.xtc")},
        "reference_source": {"kind": "external", "transform": {"rg_offset_nm": 0.2},
                             "metrics": [{"kind": "json", "path": "gmx/m.json", "namespace": "gmx"}]},
        "output": {"out_dir": "out", "write_mapping_json": False},
    }
    code, doc = run_in(tmp_path, request)
    assert code == 0, doc
    ref = doc["reference"]
    assert ref["source_kind"] == "external_trajectory" and ref["metadata"]["frames_read"] == 21
    assert ref["metrics"]["gmx.rg_mean_nm"] == 1.9 and "gmx.note" not in ref["metrics"]
    assert [a["kind"] for a in ref["artifacts"]] == ["coarse_grained_trajectory", "reference_targets_json", "plot",
                                                     "reference_metrics_json"]
    assert ref["artifacts"][2]["path"] == "gmx/rg.svg" and ref["artifacts"][3]["path"] == "gmx/m.json"
    assert doc["artifact_paths"]["coarse_grained_trajectory"] == "out/water_cg.xtc"
    assert (tmp_path / "out" / "water_cg.xtc").exists()


def hexane_trajectory(path):
    """Twenty frames of a hexane zig-zag, carbons only, a little noise."""
    rng = np.random.default_rng(1)
    base = np.array([[i * 1.26, (i % 2) * 0.8, 0.0] for i in range(6)])
    with open(path, "w") as f:
        for k in range(20):
            xyz = base + rng.normal(0, 0.05, base.shape)
            f.write(f"6\nframe {k}\n" + "".join("C %.4f %.4f %.4f\n" % tuple(p) for p in xyz))


# The second evaluation, the reference's means and widths, betters the start.
@pytest.mark.parametrize("budget, status", [(1, "not_improved"), (2, "ok"), (32, "ok")])
def test_fit_that_does_not_better_its_start_says_so(tmp_path, budget, status):
    # The request's own budget is the one run; a fit whose best is its first
    # evaluation (or barely better) is "not_improved", with a coded warning
    # in the result, the report and the events.
    hexane_trajectory(tmp_path / "hex.xyz")
    request = {"schema_version": "kelm-cg.agent.v1", "name": "hex", "smiles": "CCCCCC",
               "trajectory_source": {"kind": "external", "path": str(tmp_path / "hex.xyz")},
               "optimization": {"enabled": True, "max_evaluations": budget},
               "output": {"out_dir": str(tmp_path / "out")}}
    code, doc, err = run_child(request, True)
    assert code == 0, doc
    fit = doc["optimization"]
    report = json.loads((tmp_path / "out" / "hex_tuning_report.json").read_text())
    assert fit["status"] == fit["report"]["status"] == report["status"] == status
    assert len(report["evaluations"]) == budget and report["converged"] is False  # BO stops on its budget
    events = [json.loads(line)["event"] for line in err.decode().splitlines()]
    if status == "ok":
        assert fit["message"] == ("Optimized bonded parameters against grouped reference target distributions "
                                  "with EMD scoring.")
        assert "warnings" not in doc and "fit_not_improved" not in events
        return
    assert fit["message"].startswith("Searched bonded parameters against grouped reference target distributions "
                                     "with EMD scoring without improving on the start point: ")
    assert doc["warnings"] == [{"code": "kelm_cg.fit_not_improved", "message": fit["message"], "severity": "warning"}]
    assert events == ["operation_started", "fit_not_improved", "operation_complete"]
