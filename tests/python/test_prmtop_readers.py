"""Every route that writes an AMBER prmtop, read back by the peers users load
topologies with (MDAnalysis, ParmEd, OpenMM) and by the module's own reader:
the same atoms, charges and bonds, and a title section where MDAnalysis
insists on one."""

import json
import warnings

import MDAnalysis as mda
import numpy as np
import parmed
import pytest
from openmm import app, unit

import _sylo_testext as t
import sylo_py as s
from test_build_core_peers import ffxml_text, graph_request, training_atoms, write_pdb, CHARGES
from test_build_run import request as build_request


def bundle(tmp_path):
    s.build_agent_write_example_bundle(str(tmp_path / "source.bundle.json"))
    return tmp_path / "training.prmtop", {"atoms": 3, "charges": [0.5, 1.0, 0.5], "bonds": {(0, 1), (1, 2)}}


def agent(tmp_path):
    path, _ = bundle(tmp_path / "src")
    req = build_request(str(path.parent / "source.bundle.json"), tmp_path, "random_walk")
    req["artifacts"]["topology"] = str(tmp_path / "poly.prmtop")
    code, env = s.build_agent_run(json.dumps(req), False)
    assert code in (0, 3), env
    graph = json.load(open(env["artifacts"]["topology_graph"]))
    return tmp_path / "poly.prmtop", {"atoms": len(graph["atoms"]),
                                      "bonds": {tuple(sorted((b["a"] - 1, b["b"] - 1))) for b in graph["bonds"]}}


def core(tmp_path, route):
    atoms, bonds = training_atoms()
    train = tmp_path / "train.pdb"
    write_pdb(train, atoms, bonds)
    xml = tmp_path / "ff.xml"
    xml.write_text(ffxml_text())
    out = tmp_path / f"{route}.prmtop"
    built = t.build_core_run(json.dumps({
        "build": graph_request(tmp_path, train),
        "topology": {"route": "forcefield", "output": str(out), "forcefield": str(xml), "training": str(train)}}))
    if route == "synthetic":
        t.build_core_run(json.dumps({"structure": built["built_solute_path"],
                                     "topology": {"route": "synthetic", "output": str(out), "training": str(train)}}))
        return out, {"atoms": 9}
    return out, {"atoms": 9, "charges": [CHARGES[a[0]] for a in atoms]}


ROUTES = {"bundle": bundle, "agent": agent, "forcefield": lambda p: core(p, "forcefield"),
          "synthetic": lambda p: core(p, "synthetic")}


@pytest.mark.parametrize("route", ROUTES)
def test_written_prmtop_reads_alike_in_every_reader(tmp_path, route):
    path, expected = ROUTES[route](tmp_path)
    lines = path.read_text().splitlines()
    assert lines[:3] == ["%VERSION  VERSION_STAMP = V0001.000", "%FLAG TITLE", "%FORMAT(20a4)"]
    assert len(lines[3]) == 80 and lines[3].strip()

    ours = s.PySystem.from_file(str(path))
    n = ours.n_atoms()
    bonds = {tuple(sorted(b)) for b in ours.atom_table()["bonds"]}
    assert n == expected["atoms"]
    if "bonds" in expected:
        assert bonds == expected["bonds"]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path), topology_format="PRMTOP")
    pm = parmed.load_file(str(path))
    om = app.AmberPrmtopFile(str(path))
    system = om.createSystem()  # kept alive: its forces point into it
    nb = next(f for f in system.getForces() if type(f).__name__ == "NonbondedForce")
    om_q = [nb.getParticleParameters(i)[0].value_in_unit(unit.elementary_charge) for i in range(nb.getNumParticles())]

    assert len(u.atoms) == len(pm.atoms) == om.topology.getNumAtoms() == n
    assert {tuple(sorted(b)) for b in u.bonds.indices.tolist()} == bonds
    assert {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in pm.bonds} == bonds
    assert {tuple(sorted((a.index, b.index))) for a, b in om.topology.bonds()} == bonds
    charges = np.array([a.charge for a in pm.atoms])
    assert np.allclose(u.atoms.charges, charges, atol=1e-6)
    assert np.allclose(om_q, charges, atol=1e-6)
    if "charges" in expected:
        assert np.allclose(charges, expected["charges"], atol=1e-6)


def test_title_keeps_files_identical_run_to_run(tmp_path):
    first, _ = bundle(tmp_path / "a")
    second, _ = bundle(tmp_path / "b")
    assert first.read_bytes() == second.read_bytes()
    assert first.read_text().splitlines()[3] == "HDA".ljust(80)
