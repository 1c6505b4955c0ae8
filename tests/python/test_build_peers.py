"""Polymer build outputs read by peer libraries: MDAnalysis and gemmi read the
PDB, MDAnalysis's angle and dihedral guesses match the topology graph, ParmEd
loads prmtop + inpcrd, and scipy's cKDTree recounts the scaled van der Waals
overlaps the manifest reports."""

import json
import warnings

# The readers check files this run writes, so they run here rather than
# through stored numbers; `make test` installs them, and a missing install
# fails the run instead of skipping it.
import gemmi
import MDAnalysis as mda
import numpy as np
import parmed
import pytest
from scipy.spatial import cKDTree

import sylo_py as s
from test_build_run import EXAMPLE_MODES, request as build_request, run

RADII = {"C": 1.7, "H": 1.2, "N": 1.55, "O": 1.52, "P": 1.8, "S": 1.8}


@pytest.fixture(scope="module")
def bundle_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("src") / "source.bundle.json"
    s.build_agent_write_example_bundle(str(path))
    return str(path)


@pytest.fixture(scope="module", params=EXAMPLE_MODES)
def built(request, bundle_path, tmp_path_factory):
    out = tmp_path_factory.mktemp(request.param)
    req = build_request(bundle_path, out, request.param)
    req["artifacts"]["topology"] = f"{out}/poly.prmtop"
    code, env = run(req)
    assert code in (0, 3), env
    arts = env["artifacts"]
    graph = json.load(open(arts["topology_graph"]))
    manifest = json.load(open(arts["build_manifest"]))
    return request.param, env, graph, manifest


def universe(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(path)


def pair_set(items, keys):
    out = set()
    for item in items:
        t = tuple(item[k] for k in keys)
        out.add(min(t, t[::-1]))
    return out


def test_pdb_reads_in_mdanalysis_and_gemmi(built):
    _, env, graph, _ = built
    pdb = env["artifacts"]["coordinates"]
    u = universe(pdb)
    n = env["summary"]["atom_count"]
    assert len(u.atoms) == n == len(graph["atoms"])
    assert {tuple(sorted(b)) for b in u.bonds.indices.tolist()} == {
        tuple(sorted((b["a"] - 1, b["b"] - 1))) for b in graph["bonds"]}
    st = gemmi.read_structure(pdb)
    gpos = np.array([a.pos.tolist() for ch in st[0] for r in ch for a in r])
    assert gpos.shape == (n, 3)
    assert np.abs(gpos - u.atoms.positions).max() < 1e-3


def test_guessed_angles_and_dihedrals_equal_the_graph(built):
    _, env, graph, _ = built
    u = universe(env["artifacts"]["coordinates"])

    def canon(rows):
        return {min(t, t[::-1]) for t in (tuple(int(x) + 1 for x in r) for r in rows)}

    u.guess_TopologyAttrs(to_guess=["angles", "dihedrals"])
    angles = canon(u.angles.indices)
    dihedrals = canon(u.dihedrals.indices)
    assert angles == pair_set(graph["angles"], "abc")
    assert dihedrals == pair_set(graph["dihedrals"], "abcd")


def test_prmtop_and_inpcrd_load_in_parmed(built):
    _, env, graph, manifest = built
    arts = env["artifacts"]
    st = parmed.load_file(arts["topology"], xyz=arts["inpcrd"])
    assert len(st.atoms) == env["summary"]["atom_count"] == len(graph["atoms"])
    assert len(st.bonds) == len(graph["bonds"])
    assert {tuple(sorted((b.atom1.idx + 1, b.atom2.idx + 1))) for b in st.bonds} == pair_set(graph["bonds"], "ab")
    pdb = universe(arts["coordinates"]).atoms.positions
    assert np.abs(st.coordinates - pdb).max() <= 1e-3


def overlap_pairs(positions, elements, bonds, scale=0.9):
    radii = np.array([RADII.get(e.strip().upper(), 1.6) for e in elements])
    nbrs = {}
    for a, b in bonds:
        nbrs.setdefault(a, set()).add(b)
        nbrs.setdefault(b, set()).add(a)
    excluded = {tuple(sorted(p)) for p in bonds}
    for l in nbrs.values():
        excluded |= {(i, j) for i in l for j in l if i < j}
    tree = cKDTree(positions)
    count = 0
    for i, j in tree.query_pairs(scale * 2 * radii.max()):
        if (min(i, j), max(i, j)) in excluded:
            continue
        if scale * (radii[i] + radii[j]) - np.linalg.norm(positions[i] - positions[j]) > 1e-4:
            count += 1
    return count


def test_overlap_counts_match_a_kd_tree_recount(built):
    mode, env, graph, manifest = built
    st = parmed.load_file(env["artifacts"]["topology"], xyz=env["artifacts"]["inpcrd"])
    bonds = [(b["a"] - 1, b["b"] - 1) for b in graph["bonds"]]
    count = overlap_pairs(st.coordinates, [a["element"] for a in graph["atoms"]], bonds)
    status = manifest["summary"]["overlap_status"]
    assert status["overlap_pairs"] == count
    assert status["status"] == ("clear" if count == 0 else "remaining")
    if mode == "extended":
        assert count == 0
