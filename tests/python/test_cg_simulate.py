"""CG simulation plans, run status and the Martini 3 force-field functions,
checked with jsonschema, hashlib and GROMACS."""
import hashlib
import importlib.metadata
import json
import os
import shutil
import subprocess

import jsonschema
import pytest
import sylo_py

MARTINI_FILES = [
    "LICENSE", "NOTICE.md", "martini_v3.0.0.itp", "martini_v3.0.0_ions_v1.itp",
    "martini_v3.0.0_nucleobases_v1.itp", "martini_v3.0.0_phospholipids_v1.itp",
    "martini_v3.0.0_small_molecules_v1.itp", "martini_v3.0.0_solvents_v1.itp",
    "martini_v3.0.0_sugars_v1.itp", "martini_v3.0_sterols_v1.0.itp",
]


def schema(kind):
    s = sylo_py.cg_simulate_schema(kind)
    jsonschema.Draft7Validator.check_schema(s)
    return s


def test_documents_validate_against_their_schemas(tmp_path):
    request, plan, status = schema("request"), schema("plan"), schema("status")
    assert schema("result") == plan == schema("manifest")
    assert status["required"] == ["completed_stages", "detected_files", "failed_stages", "restart_capable",
                                  "run_dir", "schema_version", "status", "warnings"]
    for engine in ("gromacs", "openmm"):
        ex = sylo_py.cg_simulate_example(engine=engine)
        jsonschema.validate(ex, request)
        code, report = sylo_py.cg_simulate_validate(json.dumps(ex))
        assert (code, report["valid"], report["errors"], report["warnings"]) == (0, True, [], [])
        jsonschema.validate(report["normalized_request"], request)
        code, doc = sylo_py.cg_simulate_plan(json.dumps(ex))
        assert code == 0
        jsonschema.validate(doc, plan)
        assert list(doc) == sorted(doc)
    (tmp_path / "nvt.cpt").write_bytes(b"")
    code, doc = sylo_py.cg_simulate_status(str(tmp_path))
    assert code == 0 and doc["last_checkpoint"] == "nvt.cpt"
    jsonschema.validate(doc, status)
    assert sylo_py.cg_simulate_example() == sylo_py.cg_simulate_example("gromacs")
    caps = sylo_py.cg_simulate_capabilities()
    assert list(caps)[0] == "commands" and list(caps)[-1] == "tool"
    assert caps["integration"]["uses_existing_kelm_cg_build_artifacts"] is True


def test_refusals():
    with pytest.raises(RuntimeError, match="^unsupported simulate example engine: GROMACS$"):
        sylo_py.cg_simulate_example("GROMACS")
    with pytest.raises(RuntimeError, match="^unknown kelm-cg simulate schema kind: $"):
        sylo_py.cg_simulate_schema("")
    with pytest.raises(TypeError):
        sylo_py.cg_simulate_status(None)
    code, env = sylo_py.cg_simulate_plan("{", engine=None)
    assert code == 2 and env["error"]["code"] == "E_SIMULATE_REQUEST" and "line" in env["error"]["message"]
    code, env = sylo_py.cg_simulate_plan(json.dumps(sylo_py.cg_simulate_example()), engine="openmm")
    assert env["error"]["message"] == "/protocol/stages/0/files/runner is required for openmm plans"
    assert env["error"]["path"] == "/protocol/stages/0/files/runner"
    assert sylo_py.cg_simulate_status("/no/such/run")[0] == 2


MDP_COMMON = "cutoff-scheme = Verlet\nnstlist = 10\nrcoulomb = 1.1\nrvdw = 1.1\nvdw-modifier = Potential-shift\n"


def write_lj_system(d):
    """216 LJ particles of one type on a loose cubic lattice (nm)."""
    n, a = 6, 0.5
    lines = ["LJ fluid", str(n ** 3)]
    i = 0
    for x in range(n):
        for y in range(n):
            for z in range(n):
                i += 1
                lines.append(f"{i:5d}LJ      LJ{i:5d}{x * a + 0.25:8.3f}{y * a + 0.25:8.3f}{z * a + 0.25:8.3f}")
    lines.append(f"{n * a:10.5f}{n * a:10.5f}{n * a:10.5f}")
    (d / "start.gro").write_text("\n".join(lines) + "\n")
    # Combination rule 2: sigma (nm) and epsilon (kJ/mol) on the atom type.
    (d / "topol.top").write_text(
        "[ defaults ]\n1 2 no 1.0 1.0\n[ atomtypes ]\nLJ 39.948 0.0 A 0.34 0.99\n"
        "[ moleculetype ]\nLJ 1\n[ atoms ]\n1 LJ 1 LJ LJ 1 0.0 39.948\n"
        f"[ system ]\nLJ\n[ molecules ]\nLJ {n ** 3}\n")
    (d / "em.mdp").write_text("integrator = steep\nnsteps = 200\nemtol = 100\n" + MDP_COMMON)
    (d / "nvt.mdp").write_text("integrator = md\nnsteps = 50\ndt = 0.002\ntcoupl = v-rescale\ntc-grps = System\n"
                               "tau-t = 0.1\nref-t = 120\ngen-vel = yes\ngen-temp = 120\n" + MDP_COMMON)


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_gromacs_runs_an_emitted_plan(tmp_path, monkeypatch):
    write_lj_system(tmp_path)
    request = {
        "engine": "gromacs",
        "system": {"coordinates": "start.gro", "topology": "topol.top"},
        "protocol": {"stages": [
            {"name": "em", "type": "energy_minimization", "files": {"mdp": "em.mdp"},
             "parameters": {"integrator": "steep"}},
            {"name": "nvt", "type": "md", "files": {"mdp": "nvt.mdp"}, "parameters": {"integrator": "md"}},
        ]},
        "execution": {"mode": "local", "work_dir": str(tmp_path)},
    }
    monkeypatch.chdir(tmp_path)  # plans name files relative to where the runner starts
    code, plan = sylo_py.cg_simulate_plan(json.dumps(request))
    assert code == 0
    assert all(a["exists"] for a in plan["required_inputs"])
    for cmd in plan["commands"]:
        done = subprocess.run([cmd["program"], *cmd["args"]], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]
    code, status = sylo_py.cg_simulate_status(str(tmp_path))
    assert code == 0, status
    assert status["completed_stages"] == ["em", "nvt"] and status["failed_stages"] == []
    assert status["last_checkpoint"] == "nvt.cpt" and status["restart_capable"] is True
    roles = {f["path"]: f["role"] for f in status["detected_files"]}
    assert roles["nvt.tpr"] == "run_input" and roles["em.edr"] == "energy" and roles["em.mdp"] == "artifact"


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A store directory: martini-taster's three real files, placeholders for the rest."""
    dist = importlib.metadata.distribution("martini-taster")
    root = tmp_path / "store"
    root.mkdir()
    for name in MARTINI_FILES:
        if name == "NOTICE.md":
            continue
        real = dist.locate_file(f"taster/data/itps/{name}")
        if os.path.exists(real):
            shutil.copyfile(real, root / name)
        else:
            (root / name).write_text(f"; placeholder for {name}\n")
    monkeypatch.setenv("SYLO_MARTINI3_DIR", str(root))
    return root


def test_inspect_and_install(store, tmp_path, monkeypatch):
    doc = sylo_py.cg_forcefield_inspect()
    assert [f["path"] for f in doc["files"]] == MARTINI_FILES
    for f in doc["files"]:
        if f["path"] != "NOTICE.md":
            data = (store / f["path"]).read_bytes()
            assert (f["bytes"], f["sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    dest = tmp_path / "a" / "b"
    manifest = sylo_py.cg_forcefield_install(str(dest))
    text = (dest / "kelm_cg_forcefield_manifest.json").read_text()
    assert json.loads(text) == manifest and not text.endswith("\n")
    assert list(manifest) == sorted(manifest) and manifest["files"] == doc["files"]
    with pytest.raises(RuntimeError, match=f"^forcefield destination '{dest / 'LICENSE'}' already exists"):
        sylo_py.cg_forcefield_install(str(dest), overwrite=False)
    assert sylo_py.cg_forcefield_install(str(dest), overwrite=True)["source"] == "bundled_install"
    with pytest.raises(RuntimeError, match="^unsupported bundled forcefield kind 'martini2'$"):
        sylo_py.cg_forcefield_inspect("martini2")
    with pytest.raises(RuntimeError, match="^unsupported bundled forcefield kind 'Martini3'$"):
        sylo_py.cg_forcefield_install(str(tmp_path / "never"), kind="Martini3")
    assert not (tmp_path / "never").exists()
    monkeypatch.delenv("SYLO_MARTINI3_DIR")
    with pytest.raises(RuntimeError, match="set SYLO_MARTINI3_DIR"):
        sylo_py.cg_forcefield_inspect()


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_installed_files_run_in_gromacs(store, tmp_path):
    """Martini water from the installed files: grompp accepts it without
    warnings and steepest descent converges."""
    ff = tmp_path / "ff"
    sylo_py.cg_forcefield_install(str(ff))
    n, a = 5, 0.47
    lines = ["W box", str(n ** 3)]
    for i in range(n ** 3):
        x, y, z = i // (n * n), (i // n) % n, i % n
        lines.append(f"{i + 1:5d}W       W{i + 1:5d}{x * a + 0.2:8.3f}{y * a + 0.2:8.3f}{z * a + 0.2:8.3f}")
    lines.append(f"{n * a:10.5f}{n * a:10.5f}{n * a:10.5f}")
    (tmp_path / "w.gro").write_text("\n".join(lines) + "\n")
    (tmp_path / "w.top").write_text(f'#include "ff/martini_v3.0.0.itp"\n#include "ff/martini_v3.0.0_solvents_v1.itp"\n'
                                    f"[ system ]\nW\n[ molecules ]\nW {n ** 3}\n")
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 500\nemtol = 500\n" + MDP_COMMON +
                                     "epsilon-r = 15\ncoulombtype = reaction-field\n")
    run = lambda *args: subprocess.run(["gmx", *args], cwd=tmp_path, capture_output=True, text=True)  # noqa: E731
    done = run("grompp", "-f", "em.mdp", "-c", "w.gro", "-p", "w.top", "-o", "em.tpr", "-maxwarn", "0")
    assert done.returncode == 0, done.stderr[-3000:]
    done = run("mdrun", "-deffnm", "em", "-nt", "1")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "converged to Fmax" in (tmp_path / "em.log").read_text()
