"""Every agent, builder, CG and QM example, as the module returns it, validated
and run one after another in one fresh folder, in the order the README chains
them: the build bundle, the random_walk build, then the rest; the QM examples
in a folder of their own."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import sylo_py

from conftest import SANITIZED

PACK_MODES = ["solute_solvate", "polymer_build_handoff", "components_amorphous_bulk",
              "components_backbone_aligned_bulk"]
BUILD_MODES = ["aligned", "random_walk", "extended", "sequence", "ensemble", "block", "random", "star",
               "branched", "graph", "block_copolymer", "random_copolymer", "star_polymer", "branched_polymer",
               "polymer_graph"]
WATER = "3\nwater\nO 0.000 0.000 0.117\nH 0.000 0.757 -0.469\nH 0.000 -0.757 -0.469\n"
QM_CHILD = "import sys, sylo_py; sys.exit(sylo_py.qm_cli(['kelm-qm'] + sys.argv[1:]))"


def qm(args, env=None):
    done = subprocess.run([sys.executable, "-c", QM_CHILD, *args], capture_output=True, text=True,
                          timeout=600, env=env)
    return done.returncode, json.loads(done.stdout) if done.stdout.strip().startswith("{") else done.stdout


def test_examples_run_in_one_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sylo_py.build_agent_write_example_bundle("source.bundle.json")
    poly = sylo_py.build_agent_example(mode="random_walk", bundle_path="source.bundle.json")
    code, envelope = sylo_py.build_agent_run(json.dumps(poly))
    assert code == 0, envelope

    for mode in PACK_MODES:
        request = json.dumps(sylo_py.pack_agent_example(mode))
        code, report = sylo_py.pack_agent_validate(request)
        assert code == 0 and report["valid"], (mode, report)
        code, result = sylo_py.pack_agent_run(request)
        assert code == 0, (mode, result)

    for mode in BUILD_MODES:
        request = json.dumps(sylo_py.build_agent_example(mode=mode, bundle_path="source.bundle.json"))
        code, report = sylo_py.build_agent_validate(request)
        assert code == 0, (mode, report)
        code, result = sylo_py.build_agent_run(request)
        assert code == 0, (mode, result)

    request = json.dumps(sylo_py.cg_agent_example())
    assert sylo_py.cg_agent_validate(request)[0] == 0
    code, result = sylo_py.cg_agent_run(request)
    assert code == 0, result

    request = json.dumps(sylo_py.cg_build_example())
    code, report = sylo_py.cg_build_validate(request)
    assert code == 0 and report["warnings"] == [], report
    code, result = sylo_py.cg_build_run(request)
    assert code == 0 and result["warnings"] == [], result

    for engine in ("gromacs", "openmm"):
        request = json.dumps(sylo_py.cg_simulate_example(engine=engine))
        code, report = sylo_py.cg_simulate_validate(request)
        assert code == 0 and report["valid"], (engine, report)
        code, plan = sylo_py.cg_simulate_plan(request)
        assert code == 0, (engine, plan)



@pytest.mark.parametrize("half", [0, 1])  # every other example: each half well under a minute under the sanitizers
def test_qm_examples_validate_and_run_in_one_folder(tmp_path, monkeypatch, half):
    # Each QM example the module writes validates beside the files it names,
    # within 2,000 MB and 2 threads; the ones this machine's engines can run
    # run, and report every property they ask for. (A test of its own: the
    # chain above needs nothing of it, and together they ran past a minute
    # under the sanitizers.)
    monkeypatch.chdir(tmp_path)
    code, caps = qm(["capabilities"])
    assert code == 0
    examples = [(e["engine"], k) for e in caps["engines"] for k in caps["supported_tasks"]
                if k in e["supported_tasks"] or e["engine"] == "orca"] + [("workflow", "resp2_workflow")]
    for name in ("molecule.xyz", "fragment_1.xyz", "fragment_2.xyz", "protonated.xyz"):
        (tmp_path / name).write_text(WATER)
    ran = []
    for engine, kind in examples[half::2]:
        code, d = qm(["example", "--engine", engine, "--task", kind])
        assert code == 0, (engine, kind, d)
        assert d["runtime"]["memory_mb"] <= 2000 and d["runtime"]["threads"] <= 2, (engine, kind)
        path = tmp_path / f"qm_{engine}_{kind}.json"
        path.write_text(json.dumps(d))
        code, report = qm(["validate", str(path), "--deep"])
        assert code == 0 and report["valid"], (engine, kind, report)
        # Psi4's DFT grid does not run under the sanitizers' preloaded
        # runtimes; the release suite runs it.
        if engine == "psi4" and shutil.which("psi4") and not SANITIZED:
            code, result = qm(["run", str(path)])
            assert code == 0 and result["status"] == "ok", (engine, kind, result)
            assert result["warnings"] == [], (engine, kind, result["warnings"])
            assert result["summary"]["energy_hartree"] is not None
            # Psi4's own header shows the threads and memory the request asked.
            out = next(a["path"] for a in result["artifacts"] if a["kind"] == "engine_output")
            header = (tmp_path / out).read_text()
            runtime = d["runtime"]
            mib = runtime["memory_mb"] * 10**6 // 2**20
            assert re.search(rf"\b{runtime['threads']} Threads, +{mib} MiB Core", header)
            ran.append((engine, kind))
    assert len(examples) == 34
    if shutil.which("psi4") and not SANITIZED:
        assert ran == [e for e in [("psi4", "generic_run")] if e in examples[half::2]]
