"""Every route that writes an AMBER prmtop, read back by the peers users load
topologies with (MDAnalysis, ParmEd, OpenMM) and by the module's own reader:
the same atoms, charges and bonds, and a title section where MDAnalysis
insists on one; sander runs zero steps from each (molecules without
hydrogens among them, whose hydrogen sections are empty) with OpenMM's
energy."""

import json
import re
import shutil
import subprocess
import warnings

import pathlib

import MDAnalysis as mda
import numpy as np
import parmed
import pytest
from openmm import app, unit

import _sylo_testext as t
import sylo_py as s
from test_build_core_peers import (ffxml_text, graph_request, parmed_source, synthetic_prmtop, training_atoms,
                                   write_pdb, CHARGES)
from test_build_run import request as build_request


def bundle(tmp_path):
    s.build_agent_write_example_bundle(str(tmp_path / "source.bundle.json"))
    return tmp_path / "training.prmtop", {"atoms": 3, "charges": [0.5, 1.0, 0.5], "bonds": {(0, 1), (1, 2)},
                                          "coordinates": tmp_path / "training.pdb"}


def agent(tmp_path):
    path, _ = bundle(tmp_path / "src")
    req = build_request(str(path.parent / "source.bundle.json"), tmp_path, "random_walk")
    req["artifacts"]["topology"] = str(tmp_path / "poly.prmtop")
    code, env = s.build_agent_run(json.dumps(req), False)
    assert code in (0, 3), env
    graph = json.load(open(env["artifacts"]["topology_graph"]))
    return tmp_path / "poly.prmtop", {"atoms": len(graph["atoms"]),
                                      "bonds": {tuple(sorted((b["a"] - 1, b["b"] - 1))) for b in graph["bonds"]},
                                      "coordinates": pathlib.Path(env["artifacts"]["inpcrd"])}


def core(tmp_path, route):
    atoms, bonds = training_atoms()
    train = tmp_path / "train.pdb"
    write_pdb(train, atoms, bonds)
    xml = tmp_path / "ff.xml"
    xml.write_text(ffxml_text())
    out = tmp_path / f"{route}.prmtop"
    topology = {"route": "forcefield", "output": str(out), "forcefield": str(xml), "training": str(train)}
    if route == "transfer":  # parameters transferred from a source prmtop ParmEd writes
        parmed_source(train, tmp_path / "source.prmtop")
        topology = {"route": "source", "output": str(out), "source": str(tmp_path / "source.prmtop")}
    built = t.build_core_run(json.dumps({"build": graph_request(tmp_path, train), "topology": topology}))
    coordinates = pathlib.Path(built["built_solute_path"])
    if route == "synthetic":
        t.build_core_run(json.dumps({"structure": built["built_solute_path"],
                                     "topology": {"route": "synthetic", "output": str(out), "training": str(train)}}))
        return out, {"atoms": 9, "coordinates": coordinates}
    if route == "transfer":
        return out, {"atoms": 9, "coordinates": coordinates}
    return out, {"atoms": 9, "charges": [CHARGES[a[0]] for a in atoms], "coordinates": coordinates}


def with_hydrogens(tmp_path):
    """The synthetic route on ethanol with its hydrogens."""
    mol, pdb, out = synthetic_prmtop(tmp_path, "CCO")
    return out, {"atoms": mol.GetNumAtoms(), "coordinates": pdb}


ROUTES = {"bundle": bundle, "agent": agent, "forcefield": lambda p: core(p, "forcefield"),
          "synthetic": lambda p: core(p, "synthetic"), "transfer": lambda p: core(p, "transfer"),
          "hydrogens": with_hydrogens}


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


def restart_of(coordinates, path):
    """An AMBER restart of the structure's positions (ours as it stands where
    the route writes one)."""
    if coordinates.suffix == ".inpcrd":
        return coordinates
    xyz = s.PySystem.from_file(str(coordinates)).positions0()
    if len(xyz) == 3:  # the training trimer stands straight, where sander clamps the angle
        xyz[2] = (4.5, 1.4, 0.0)
    flat = xyz.ravel()
    lines = ["".join(f"{v:12.7f}" for v in flat[k:k + 6]) for k in range(0, len(flat), 6)]
    path.write_text(f"positions\n{len(xyz):6d}\n" + "\n".join(lines) + "\n")
    return path


TERMS = {"bond": ["BOND"], "angle": ["ANGLE"], "dihedral": ["DIHED"], "nonbonded": ["VDWAALS", "EEL", "1-4 VDW", "1-4 EEL"]}


def sander_terms(prmtop, restart, box, cwd):
    """sander's energy terms of zero minimisation steps (kcal/mol)."""
    exe = shutil.which("sander")
    if exe is None:
        pytest.skip("sander (AmberTools) is not installed")
    periodic = "ntb=1, cut=8.0" if box is not None else "ntb=0, cut=999.0"
    (cwd / "zero.in").write_text(f"zero steps\n &cntrl\n  imin=1, maxcyc=0, ntpr=1, igb=0, {periodic},\n /\n")
    run = subprocess.run([exe, "-O", "-i", "zero.in", "-p", str(prmtop), "-c", str(restart), "-o", "zero.out",
                          "-r", "zero.rst", "-inf", "zero.info"], cwd=cwd, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    block = (cwd / "zero.out").read_text().split("NSTEP       ENERGY")[1].split("\n\n")[1]
    values = {k.strip(): float(v) for k, v in re.findall(r"([A-Z0-9 -]+?)\s*=\s*(-?[\d.]+)", block)}
    return {term: sum(values[k] for k in keys) for term, keys in TERMS.items()}


@pytest.mark.parametrize("route", ROUTES)
def test_sander_runs_zero_steps_with_openmms_energy(tmp_path, route):
    path, expected = ROUTES[route](tmp_path)
    lines = path.read_text().splitlines()
    # Sections without values keep one empty line, as AMBER's writers leave them.
    for k, line in enumerate(lines[:-2]):
        if line.startswith("%FLAG") and lines[k + 2].startswith("%FLAG"):
            pytest.fail(f"{line} has no line of values")
    box = parmed.load_file(str(path)).box
    restart = restart_of(expected["coordinates"], tmp_path / "zero.rst7")
    ours = sander_terms(path, restart, box, tmp_path)
    # OpenMM reads the file's sections as written (exclusions, the Lennard-Jones table).
    system = app.AmberPrmtopFile(str(path)).createSystem(
        nonbondedMethod=app.NoCutoff if box is None else app.PME, nonbondedCutoff=0.8 * unit.nanometer)
    structure = parmed.load_file(str(path), xyz=str(restart))
    peer = dict(parmed.openmm.energy_decomposition_system(structure, system))
    want = {"bond": peer.get("HarmonicBondForce", 0.0), "angle": peer.get("HarmonicAngleForce", 0.0),
            "dihedral": peer.get("PeriodicTorsionForce", 0.0),
            "nonbonded": peer.get("NonbondedForce", 0.0) + peer.get("CustomNonbondedForce", 0.0)}
    if route == "bundle":
        # sander pairs none of the three atoms ("TOTAL SIZE OF NONBOND LIST = 0"), however
        # the exclusions read; OpenMM pairs the ends of the angle, which the training
        # topology's exclusions leave out.
        del want["nonbonded"]
    for term in want:
        assert ours[term] == pytest.approx(want[term], rel=1e-4, abs=2e-3), (term, ours, want)
