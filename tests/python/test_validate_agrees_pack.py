"""Validation and run agree on packing, pack-agent, polymer-build and hand-off
documents: each refusal comes from both with the same code and message, in
under a second; each valid document passes both. Every case runs in a child
process with a timeout, so a hang or a runaway allocation fails the case
instead of the suite."""

import copy
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import sylo_py as s

from conftest import SANITIZED

DATA = pathlib.Path(__file__).parents[2] / "kelm-pack" / "data"

# The child: validates and runs each document of one family, and reports the
# outcomes with their durations as one JSON line.
CHILD = r"""
import json, sys, time
import sylo_py as s

def text(doc):
    return doc if isinstance(doc, str) else json.dumps(doc)

def normalize_inp(path):
    return s.pack_config_normalize_json(json.dumps(s.pack_config_from_inp(path)))

CALLS = {
    "pack_json": (lambda d: s.pack_config_normalize_json(text(d)), lambda d: s.pack_from_json(text(d))),
    "pack_inp": (normalize_inp, s.pack_from_inp),
    "pack_agent": (lambda d: s.pack_agent_validate(text(d)), lambda d: s.pack_agent_run(text(d))),
    "build_agent": (lambda d: s.build_agent_validate(text(d)), lambda d: s.build_agent_run(text(d), False)),
}

def outcome(call, doc):
    start = time.process_time()  # CPU seconds, not the machine's load
    try:
        r = call(doc)
    except Exception as e:
        r = {"raised": type(e).__name__, "message": str(e)}
    else:
        if isinstance(r, tuple):
            code, body = r
            errors = body.get("errors", [])
            r = {"code": code, "errors": [[e["code"], e["message"]] for e in errors],
                 "paths": [e.get("path") for e in errors],
                 "warnings": [[w["code"], w["message"]] for w in body.get("warnings", [])]}
        else:
            r = {"code": 0, "errors": [], "paths": [], "warnings": []}
    return r, time.process_time() - start

family, docs = json.loads(sys.argv[1])
validate, run = CALLS[family]
print(json.dumps([[outcome(validate, d), outcome(run, d)] for d in docs]))
"""


def in_child(family, docs, timeout=120):
    """[(validate outcome, seconds), (run outcome, seconds)] per document."""
    env = dict(os.environ, KELM_MD_PACK_DATA_DIR=str(DATA))
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps([family, docs])], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.splitlines()[-1])


def refusal(outcome):
    """An outcome without its warnings: a build validation's failure document
    keeps the resolution's warnings, which a run's error envelope drops."""
    return {k: v for k, v in outcome.items() if k != "warnings"}


def check_refused(family, doc, words):
    (validated, tv), (ran, tr) = in_child(family, [doc], timeout=30)[0]
    assert refusal(validated) == refusal(ran), (validated, ran)
    refused = ran.get("message") or (ran["code"] != 0 and ran["errors"][0][1])
    assert refused, ran
    for w in words:
        assert w in refused, refused
    assert tv < 1.0 and tr < 1.0, (tv, tr)


def check_valid(family, docs):
    for doc, ((validated, _), (ran, _)) in zip(docs, in_child(family, docs, timeout=600)):
        assert refusal(validated) == refusal(ran) == {"code": 0, "errors": [], "paths": []}, (doc, validated, ran)


# ---------------------------------------------------------------- files

WATER = ("HETATM    1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
         "HETATM    2  HW1 HOH A   1       0.957   0.000   0.000  1.00  0.00           H\n"
         "HETATM    3  HW2 HOH A   1      -0.240   0.927   0.000  1.00  0.00           H\nEND\n")
ION = "HETATM    1 NA   NA  A   1       0.000   0.000   0.000  1.00  0.00          NA\nEND\n"


def rod(n):
    """n carbons 2.5 A apart: a bounding radius of 1.25 (n - 1) about their centre."""
    return "".join(f"HETATM{i + 1:5d}  C   ROD A   1    {2.5 * i:8.3f}   0.000   0.000  1.00  0.00           C\n"
                   for i in range(n)) + "END\n"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("pack")
    (d / "water.pdb").write_text(WATER)
    (d / "ion.pdb").write_text(ION)
    (d / "rod.pdb").write_text(rod(10))
    (d / "junk.pdb").write_bytes(bytes(range(256)) * 64)
    (d / "folder.pdb").mkdir()
    os.mkfifo(d / "fifo.pdb")
    return d


@pytest.fixture(scope="module")
def build(files):
    """A 50-mer built once, with its manifest, graph and charges, and a copy
    of the graph with one bond naming an atom it does not have."""
    bundle = files / "src.bundle.json"
    s.build_agent_write_example_bundle(str(bundle))
    code, env = s.build_agent_run(json.dumps(build_request(bundle, files / "built")), False)
    assert code == 0, env
    graph = json.loads((files / "built" / "poly.graph.json").read_text())
    assert len(graph["atoms"]) == 50
    graph["bonds"][3]["b"] = 10**9
    (files / "built" / "bad.graph.json").write_text(json.dumps(graph))
    return files / "built"


def build_request(bundle, out, mode="extended", request_id="r1", depth="deep"):
    req = s.build_agent_example(mode, str(bundle))
    req["request_id"] = request_id
    req["validation"] = {"depth": depth, "cache_mode": "off", "cache_dir": None}
    arts = {k: None for k in ("raw_coordinates", "topology", "ensemble_manifest", "forcefield_ref")}
    arts.update(coordinates=f"{out}/poly.pdb", build_manifest=f"{out}/poly.manifest.json",
                charge_manifest=f"{out}/poly.charges.json", inpcrd=f"{out}/poly.inpcrd",
                topology_graph=f"{out}/poly.graph.json")
    req["artifacts"] = arts
    return req


# ---------------------------------------------------------------- documents

def config(files, name="water.pdb", count=10, box=20, **more):
    return {"box": {"size": [box] * 3}, "structures": [{"path": str(files / name), "count": count}], **more}


def solvated(files, out="solvated", **box):
    """The shipped example's environment around one water: tip3p, 0.15 M NaCl."""
    return {"schema_version": "kelm-pack.agent.v1",
            "solute": {"path": str(files / "water.pdb"), "kind": "small_molecule"},
            "environment": {"box": {"mode": "padding", "padding_angstrom": 6.0, "shape": "cubic", **box},
                            "solvent": {"mode": "explicit", "model": "tip3p"},
                            "ions": {"salt": {"name": "nacl", "molar": 0.15}}},
            "outputs": {"coordinates": str(files / out / "a.pdb"), "manifest": str(files / out / "m.json")}}


def amorphous(files, source, count, size=40.0, out="amorphous"):
    return {"schema_version": "kelm-pack.agent.v1",
            "components": [{"name": "c", "count": count, "source": source}],
            "environment": {"box": {"mode": "fixed_size", "size_angstrom": size},
                            "morphology": {"mode": "amorphous_bulk"}},
            "outputs": {"coordinates": str(files / out / "a.pdb"), "manifest": str(files / out / "m.json")}}


def artifact(files, name="water.pdb"):
    return {"kind": "artifact", "artifact": {"path": str(files / name)}}


def handoff(build, graph=None):
    ref = {"build_manifest": str(build / "poly.manifest.json")}
    if graph:
        ref["topology_graph"] = str(build / graph)
    return {"kind": "polymer_build", "polymer_build": ref}


def polymer(files, build, graph=None, out="handoff"):
    """The built chain as the request's polymer build, neutralised, without solvent."""
    doc = {k: v for k, v in solvated(files, out=out).items() if k != "solute"}
    doc["environment"]["ions"] = {"neutralize": True}
    doc["environment"]["solvent"] = {"mode": "none"}
    return doc | {"polymer_build": handoff(build, graph)["polymer_build"]}


def gro_output(doc):
    """The request with its coordinates written as GRO."""
    doc = copy.deepcopy(doc)
    doc["outputs"]["coordinates"] = doc["outputs"]["coordinates"][:-4] + ".gro"
    doc["outputs"]["format"] = "gro"
    return doc


def with_(doc, path, value):
    doc = copy.deepcopy(doc)
    node = doc
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return doc


# ---------------------------------------------------------------- refusals

INSIDE_20 = [{"mode": "inside", "shape": "box", "min": [0, 0, 0], "max": [20, 20, 20]}]


@pytest.mark.parametrize("change, words", [
    # The template is read by validation as by the run.
    ({"name": "rod.pdb", "box": 10}, ["structure radius exceeds box size: structure radius 11.25 A"]),
    ({"name": "missing.pdb"}, ["io error: ", "missing.pdb: No such file or directory"]),
    ({"name": "folder.pdb"}, ["folder.pdb: not a regular file"]),
    ({"name": "fifo.pdb"}, ["not a regular file"]),
    ({"name": "junk.pdb"}, ["valid UTF-8"]),
    # 10^7 waters in the 20 A periodic box the document packs by default; the
    # atom ceiling, 2^24, for 10^8 ions.
    ({"count": 10**7}, ["do not fit in the periodic box: 10000000 molecules", "the box holds 8000 A^3"]),
    ({"name": "ion.pdb", "count": 10**8}, ["at least 100000000 requested", "at most 16777216"]),
    # A box that 32-bit coordinates cannot resolve, and loop counts Packmol's integers cannot hold.
    ({"box": 1e30}, ["box.size[0] of 1e+30 A is beyond the 1000000 A a packing box may reach"]),
    ({"maxit": 2**31}, ["maxit must be at most 2147483647, got 2147483648"]),
])
def test_pack_json_refusals(files, change, words):
    check_refused("pack_json", config(files, **change), words)


@pytest.mark.parametrize("name, count, atoms", [("water.pdb", 10**7, 3 * 10**7), ("ion.pdb", 10**8, 10**8)])
def test_pack_inp_refusals(files, tmp_path, name, count, atoms):
    inp = tmp_path / "big.inp"
    inp.write_text(f"tolerance 2.0\nfiletype pdb\noutput {tmp_path / 'out.pdb'}\n"
                   f"structure {files / name}\n  number {count}\nend structure\n")
    check_refused("pack_inp", str(inp), [f"at least {atoms} requested", "at most 16777216"])
    assert not (tmp_path / "out.pdb").exists()


@pytest.mark.parametrize("job_line, structure_line, words", [
    ("", "  radius -2\n", ["structure radius must not be negative, got -2"]),
    ("", "  atoms 1\n    radius -1.5\n  end atoms\n", ["atom override radius must not be negative, got -1.5"]),
    ("pbc 1e30 1e30 1e30\n", "", ["pbc_max[0] of 1e+30 A is beyond the 1000000 A a packing box may reach"]),
    ("pbc -1e7 0 0 10 10 10\n", "", ["pbc_min[0] of -10000000 A is beyond"]),
    ("maxit 2147483648\n", "", ["maxit must be at most 2147483647, got 2147483648"]),
    ("nloop 99999999999\n", "", ["nloop must be at most 2147483647, got 99999999999"]),
    ("", "  nloop0 2147483648\n", ["structure nloop0 must be at most 2147483647"]),
])
def test_pack_inp_garbage_refused(files, tmp_path, job_line, structure_line, words):
    inp = tmp_path / "bad.inp"
    inp.write_text(f"tolerance 2.0\nfiletype pdb\noutput {tmp_path / 'out.pdb'}\n{job_line}"
                   f"structure {files / 'water.pdb'}\n  number 5\n  inside box 0. 0. 0. 20. 20. 20.\n"
                   f"{structure_line}end structure\n")
    check_refused("pack_inp", str(inp), words)
    assert not (tmp_path / "out.pdb").exists()


@pytest.mark.parametrize("path, value, words", [
    (["environment", "box", "padding_angstrom"], 1e6, ["salt formula units exceed 2147483647"]),
    (["environment", "box", "padding_angstrom"], 1e9, ["salt formula units exceed 2147483647"]),
    (["environment", "box", "padding_angstrom"], 2**63 - 1, ["salt formula units exceed 2147483647"]),
    (["environment", "ions", "salt", "molar"], 1e4, ["molecules do not fit in the periodic box"]),
    (["environment", "ions", "salt", "molar"], 1e6, ["molecules do not fit in the periodic box"]),
    (["environment", "ions", "salt", "molar"], 1e7, ["too many atoms", "at most 16777216"]),
    (["environment", "ions", "salt", "molar"], 1e9, ["total molecule count exceeds 2147483647"]),
])
def test_pack_agent_refusals(files, path, value, words):
    check_refused("pack_agent", with_(solvated(files, out="refused"), path, value), words)
    assert not (files / "refused").exists()


def test_pack_agent_tiny_amorphous_box(files):
    check_refused("pack_agent", amorphous(files, artifact(files), 10, size=1e-9, out="refused"),
                  ["molecules do not fit in the periodic box"])


@pytest.mark.parametrize("name, count, atoms", [
    # Each copy of the built chain is 50 atoms; validation once mapped every copy first.
    ("chain", 10**7, 50), ("chain", 10**9, 50),
    ("water.pdb", 10**7, 3), ("ion.pdb", 10**8, 1),
])
def test_pack_agent_amorphous_counts_meet_the_ceiling(files, build, name, count, atoms):
    source = handoff(build) if name == "chain" else artifact(files, name)
    check_refused("pack_agent", amorphous(files, source, count, out="refused"),
                  [f"at least {count * atoms} requested", "at most 16777216"])


def test_pack_handoff_graph_bond_outside_its_atoms(files, build):
    for doc in (amorphous(files, handoff(build, "bad.graph.json"), 2, out="refused"),
                polymer(files, build, "bad.graph.json", out="refused")):
        check_refused("pack_agent", doc, ["topology_graph bonds[3] = (4, 1000000000)", "the graph's 50 atoms"])
    assert not (files / "refused").exists()


def test_long_request_id_validates_as_it_builds(files, build):
    bundle = files / "src.bundle.json"
    docs = [build_request(bundle, files / "long", request_id="r" * 1000, depth=depth) for depth in ("deep", "shallow")]
    check_valid("build_agent", docs)


# Output paths the file system cannot make: refused by validation as by the
# run, naming the field; a path relative to the test's folder (tmp/) is made
# absolute there. Derived paths add a suffix to the coordinates' stem.
LONG_NAME = "m" * 256
OUTPUT_PATHS = [
    ("", "must name a file, not ''"),
    (".", "must name a file, not '.'"),
    ("out/", "must name a file, not 'out/'"),
    ("a\0b.json", "must not contain a NUL byte"),
    ("tmp/" + LONG_NAME + "/x.json", "has a component of 256 bytes, more than the 255 a file name may have"),
    ("tmp/" + LONG_NAME, "has a component of 256 bytes, more than the 255 a file name may have"),
    ("tmp/" + "ab/" * 1400 + "x.json", "bytes long, more than the 4095 a path may have"),
    *[(blank, "cannot be empty") for blank in ("\t", " ", "\n")],
]


def out_path(tmp_path, path):
    return str(tmp_path) + path[3:] if path.startswith("tmp/") else path


def test_build_artifact_paths_name_files(files, build, tmp_path):
    cases, docs = [], []
    for key in ("build_manifest", "coordinates", "topology"):
        for path, words in OUTPUT_PATHS:
            doc = build_request(files / "src.bundle.json", tmp_path / "o")
            doc["artifacts"][key] = out_path(tmp_path, path)
            cases.append((key, path[:20], words))
            docs.append(doc)
    for (key, path, words), ((validated, _), (ran, _)) in zip(cases, in_child("build_agent", docs)):
        assert refusal(validated) == refusal(ran), (key, path, validated, ran)
        assert ran["code"] == 2 and ran["errors"][0][0] == "E_OUTPUT_WRITE", (key, path, ran)
        assert ran["paths"][0] == "/artifacts/" + key, (key, path, ran)
        assert ran["errors"][0][1].startswith(f"/artifacts/{key} ") and words in ran["errors"][0][1], (key, path, ran)
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("change, path, words", [
    # A coordinates name of 253 bytes leaves no room for the suffixes of the outputs derived from it.
    ({"coordinates": "tmp/o/" + "p" * 249 + ".pdb", "raw_coordinates": "tmp/o/r.pdb"}, "/artifacts/topology",
     "/artifacts/topology (derived from artifacts.coordinates) has a component of 256 bytes"),
    # The run stages the built solute beside the coordinates, and each ensemble member beside them too.
    ({"coordinates": "tmp/o/" + "p" * 240 + ".pdb"}, "/artifacts/coordinates",
     "the staged solute file of artifacts.coordinates has a component of 257 bytes"),
])
def test_build_derived_paths_fit_too(files, build, tmp_path, change, path, words):
    doc = build_request(files / "src.bundle.json", tmp_path / "o")
    doc["artifacts"].update({k: v and out_path(tmp_path, v) for k, v in change.items()})
    (validated, _), (ran, _) = in_child("build_agent", [doc], timeout=30)[0]
    assert refusal(validated) == refusal(ran), (validated, ran)
    assert ran["code"] == 2 and ran["paths"][0] == path and words in ran["errors"][0][1], ran


def test_pack_output_paths_name_files(files, tmp_path):
    cases, docs = [], []
    for key in ("coordinates", "manifest", "md_package"):
        for path, words in OUTPUT_PATHS:
            doc = solvated(files, out=str(tmp_path / "o"))
            doc["environment"]["solvent"] = {"mode": "none"}
            doc["outputs"][key] = out_path(tmp_path, path)
            cases.append((key, path[:20], words if path else "cannot be empty"))
            docs.append(doc)
    for (key, path, words), ((validated, _), (ran, _)) in zip(cases, in_child("pack_agent", docs)):
        assert validated == ran, (key, path, validated, ran)
        assert ran["code"] == 2 and ran["paths"][0] == "/outputs/" + key, (key, path, ran)
        assert ran["errors"][0][1].startswith(f"/outputs/{key} ") and words in ran["errors"][0][1], (key, path, ran)
    assert not (tmp_path / "o").exists()


def test_pack_derived_package_path_fits_too(files, tmp_path):
    doc = solvated(files, out=str(tmp_path / "o"))
    doc["outputs"]["manifest"] = str(tmp_path / "o" / ("m" * 250 + ".json"))
    check_refused("pack_agent", doc, ["/outputs/md_package (derived from outputs.manifest) has a component of 264 bytes"])


def near_limits(tmp_path, leaf, total=329):
    """A path of `total` bytes made of short components, and one under a 255-byte folder."""
    head = str(tmp_path) + "/"
    short = head + "ab/" * ((total - len(head) - len(leaf) - 2) // 3)
    short += "c" * (total - len(short) - len(leaf) - 1) + "/" + leaf
    assert len(short) == total
    return short, str(tmp_path / ("d" * 255) / leaf)


def test_long_output_paths_still_validate_and_run(files, build, tmp_path):
    bundle = files / "src.bundle.json"
    docs = []
    for which in (0, 1):
        doc = build_request(bundle, tmp_path / "o")
        for key, value in list(doc["artifacts"].items()):
            if value:
                doc["artifacts"][key] = near_limits(tmp_path, os.path.basename(value))[which]
        docs.append(doc)
    # File names of 255 bytes: written through a temporary name beside them all the same.
    doc = build_request(bundle, tmp_path / "n")
    doc["artifacts"]["build_manifest"] = str(tmp_path / "n" / ("b" * 250 + ".json"))
    doc["artifacts"]["topology"] = str(tmp_path / "n" / ("t" * 248 + ".prmtop"))
    docs.append(doc)
    check_valid("build_agent", docs)
    for doc in docs:
        assert all(os.path.isfile(p) for p in doc["artifacts"].values() if p), doc["artifacts"]

    packs = []
    for which in (0, 1):
        doc = solvated(files)
        doc["environment"]["solvent"] = {"mode": "none"}
        for key, leaf in (("coordinates", "a.pdb"), ("manifest", "m.json"), ("md_package", "m.md.json")):
            doc["outputs"][key] = near_limits(tmp_path / "p", leaf)[which]
        packs.append(doc)
    doc = solvated(files)
    doc["environment"]["solvent"] = {"mode": "none"}
    doc["outputs"].update(coordinates=str(tmp_path / "q" / ("a" * 251 + ".pdb")),
                          manifest=str(tmp_path / "q" / ("m" * 250 + ".json")),
                          md_package=str(tmp_path / "q" / ("k" * 250 + ".json")))
    packs.append(doc)
    check_valid("pack_agent", packs)
    for doc in packs:
        assert all(os.path.isfile(doc["outputs"][k]) for k in ("coordinates", "manifest", "md_package"))


# ---------------------------------------------------------------- prmtop charge sources

def test_prmtop_charge_sources_that_list_other_atoms(files, build, tmp_path):
    """A prmtop that gives a component's charge must list the structure's
    atoms: one with none (NATOM 0), another count or no topology at all
    (text without its POINTERS) is refused; beside a charge manifest it is
    dropped with a warning naming it. Validation and run alike."""
    garbage, empty = tmp_path / "garbage.prmtop", tmp_path / "empty.prmtop"
    garbage.write_text("garbage\n")
    empty.write_text("%FLAG POINTERS\n%FORMAT(10I8)\n       0\n")
    chain = str(build / "poly.prmtop")  # the 50-mer's, beside a 3-atom water
    manifest = str(build / "poly.charges.json")
    unread = f"parse error: {garbage}: amber prmtop has no %FLAG POINTERS section"
    cases = [(None, str(garbage), unread), (None, str(empty), "it lists no atoms"),
             (None, chain, "it lists 50 atoms, the structure 3"),
             (manifest, str(garbage), "it cannot be read: " + unread), (manifest, str(empty), "it lists no atoms"),
             (manifest, chain, "it lists 50 atoms, the structure 3"),
             (manifest, str(tmp_path / "missing.prmtop"), "it cannot be read: io error: ")]
    docs = []
    for charges, topology, _ in cases:
        doc = with_(solvated(files, out=str(tmp_path / "o")), ["environment", "solvent"], {"mode": "none"})
        doc["solute"]["topology"] = topology
        if charges:
            doc["solute"]["charge_manifest"] = charges
        docs.append(doc)
    for (charges, topology, why), ((validated, _), (ran, _)) in zip(cases, in_child("pack_agent", docs)):
        if charges is None:
            assert validated == ran and ran["code"] == 2, (topology, validated, ran)
            [[code, message]] = ran["errors"]
            assert code == "E_CONFIG_VALIDATION", ran
            if why == unread:
                assert message.startswith(why), ran
            else:
                assert message == f"invalid config: topology '{topology}' cannot give the charge: {why}", ran
        else:
            assert validated["code"] == ran["code"] == 0 and validated["warnings"] == ran["warnings"], (validated, ran)
            [warning] = [w for w in ran["warnings"] if w[0] == "W_CHARGE_SOURCE_TOPOLOGY_IGNORED"]
            assert warning[1].startswith(f"component 'solute': topology '{topology}' is not used for the charge "
                                         f"because {why}"), warning
            assert warning[1].endswith("; the charge_manifest's net_charge_e stands"), warning


# ---------------------------------------------------------------- training sources

def damage(folder, name, old, new):
    path = folder / name
    text = path.read_text()
    assert old in text, (name, old)
    path.write_text(text.replace(old, new))


ANGLES = "       0       3       6       1\n"
ATOMIC = "       6       6       6\n"
BAD_MANIFEST = {
    "duplicate field": '{"version": "kelm-build.charge-manifest.v1", "version": "x", "head_charge_e": 0.5}',
    "number out of range": '{"version": "kelm-build.charge-manifest.v1", "head_charge_e": 1e999}',
}
# A fourth atom 0.3 A from the tail's: an unreliable training source, built from the source prmtop instead.
OVERLAP = "ATOM      4  C4  TLA A   3       6.300   0.000   0.000  1.00  0.00           C\nEND\n"


def training(tmp_path, case):
    """A bundle written beside its training files, damaged as the case says."""
    d = tmp_path / "src"
    d.mkdir()
    s.build_agent_write_example_bundle(str(d / "src.bundle.json"))
    if case in ("angles", "angles on the source_topology_ref route", "angles beside atom_charges"):
        damage(d, "training.prmtop", ANGLES, "       0       3       6\n")
    if case == "atomic number":
        damage(d, "training.prmtop", ATOMIC, "       6       x       6\n")
    if case in BAD_MANIFEST or case.startswith("shallow "):
        (d / "training_charge.json").write_text(BAD_MANIFEST[case.removeprefix("shallow ")])
    if case == "angles on the source_topology_ref route":
        damage(d, "training.pdb", "END\n", OVERLAP)
    if case == "angles beside atom_charges":
        (d / "training_charge.json").write_text(json.dumps(
            {"version": "kelm-build.charge-manifest.v1", "atom_charges": [{"index": i, "charge_e": 0.1} for i in range(3)]}))
    if case == "no junction atom":
        damage(d, "training.pdb", " C2  RPT", " CX  RPT")
    return d / "src.bundle.json"


# A topology's faults name the file.
TOPOLOGY = "source topology could not be read: parse error: {prmtop}: "


@pytest.mark.parametrize("case, words", [
    ("angles", TOPOLOGY + "amber prmtop %FLAG ANGLES_WITHOUT_HYDROGEN (line {line}) holds only 3 values, "
               "where POINTERS give 4 (4 × MTHETA): the file is cut short or damaged"),
    ("atomic number", TOPOLOGY + "amber prmtop invalid ATOMIC_NUMBER value 'x'"),
    ("duplicate field", "source charge manifest could not be read: parse error: duplicate field"),
    ("number out of range", "source charge manifest could not be read: parse error: number out of range"),
    ("shallow duplicate field", "source charge manifest could not be read: parse error: duplicate field"),
    ("angles on the source_topology_ref route", TOPOLOGY + "amber prmtop %FLAG ANGLES_WITHOUT_HYDROGEN"),
])
def test_unreadable_training_sources_refused_alike(tmp_path, case, words):
    # The files the chosen topology route reads are read by the gate before the
    # build, in validation (deep or shallow) as in the run.
    depth = "shallow" if case.startswith("shallow") else "deep"
    doc = build_request(training(tmp_path, case), tmp_path / "o", depth=depth)
    (validated, _), (ran, _) = in_child("build_agent", [doc], timeout=60)[0]
    assert refusal(validated) == refusal(ran), (validated, ran)
    assert ran["code"] == 2 and ran["paths"] == ["/source_ref/bundle_path"], ran
    pattern = re.escape(words).replace(re.escape("{prmtop}"), r"\S*training\.prmtop").replace(
        re.escape("{line}"), r"\d+")
    assert ran["errors"][0][0] == "E_SOURCE_ARTIFACT", ran
    assert re.match(pattern, ran["errors"][0][1]), ran
    assert not (tmp_path / "o").exists()


def test_training_sources_the_route_does_not_read(tmp_path):
    # Per-atom charges in the manifest: the synthetic route never reads the prmtop.
    doc = build_request(training(tmp_path, "angles beside atom_charges"), tmp_path / "o")
    (validated, _), (ran, _) = in_child("build_agent", [doc], timeout=120)[0]
    assert (validated["code"], validated["errors"]) == (ran["code"], ran["errors"]) == (0, []), (validated, ran)


def test_training_structure_that_does_not_build_stays_a_run_failure(tmp_path):
    # The deep preflight's build fails (2); the run gets as far as building it (4).
    doc = build_request(training(tmp_path, "no junction atom"), tmp_path / "o")
    (validated, _), (ran, _) = in_child("build_agent", [doc], timeout=60)[0]
    detail = "invalid config: attach atom 'C2' missing from template 'RPT' (available atoms: [CX])"
    assert refusal(validated) == {"code": 2, "errors": [["E_SOURCE_GEOMETRY", "preflight build failed: " + detail]],
                                  "paths": ["/source_ref/bundle_path"]}, validated
    assert refusal(ran) == {"code": 4, "errors": [["E_RUNTIME_BUILD", detail]], "paths": [None]}, ran


@pytest.mark.parametrize("key", ["step_scale", "clash_scale"])
def test_relax_that_overflows_fails_qc(files, build, tmp_path, key):
    # Positions pushed past the float range: the deep preflight's QC and the
    # run's refuse them, before any output is written.
    doc = build_request(files / "src.bundle.json", tmp_path / "o")
    doc["realization"]["relax"] = {"mode": "graph_spring", "steps": 64, "step_scale": 0.25, "clash_scale": 0.9,
                                   key: 1e30}
    (validated, _), (ran, _) = in_child("build_agent", [doc], timeout=60)[0]
    message = "invalid config: build QC failed: atom 1 has a position that is not finite"
    assert refusal(validated) == {"code": 2, "paths": ["/source_ref/bundle_path"],
                                  "errors": [["E_SOURCE_GEOMETRY",
                                              "preflight QC failed after synthetic topology cleanup: " + message]]}
    assert refusal(ran) == {"code": 4, "errors": [["E_RUNTIME_BUILD", message]], "paths": [None]}
    assert not (tmp_path / "o" / "poly.graph.json").exists()


def test_unusable_scratch_folder_is_named(files, build, tmp_path):
    # The deep preflight builds in a scratch folder: when it cannot make one, it says where.
    doc = json.dumps(build_request(files / "src.bundle.json", tmp_path / "o"))
    env = dict(os.environ, TMPDIR=str(files / "water.pdb"))
    done = subprocess.run([sys.executable, "-c", "import sys, json, sylo_py as s; "
                           "print(json.dumps(s.build_agent_validate(sys.argv[1])))", doc],
                          env=env, capture_output=True, text=True, timeout=60)
    code, report = json.loads(done.stdout)
    assert code == 2 and report["errors"][0]["code"] == "E_OUTPUT_WRITE", report
    assert str(files / "water.pdb") in report["errors"][0]["message"]


# ---------------------------------------------------------------- valid documents

def test_valid_pack_configurations(files, tmp_path):
    w, r, i = (str(files / n) for n in ("water.pdb", "rod.pdb", "ion.pdb"))
    restart = tmp_path / "all.rst"
    restart.write_text("".join(f"{3 + 1.5 * k} 10 10 0 0 0\n" for k in range(10)))
    one = tmp_path / "one.rst"
    one.write_text("8 8 8 0 0 0\n")
    docs = [
        config(files),
        config(files, count=60, pbc=True, seed=4),
        config(files, count=30, constraints=INSIDE_20) | {"seed": 5},
        {"box": {"size": [30] * 3}, "seed": 9, "structures": [{"path": r, "count": 3}, {"path": w, "count": 30},
                                                               {"path": i, "count": 5}]},
        {"box": {"size": [30] * 3}, "packall": True, "randominitialpoint": True,
         "structures": [{"path": r, "count": 2}, {"path": w, "count": 20}]},
        {"box": {"size": [30] * 3}, "avoid_overlap": True,
         "structures": [{"path": r, "count": 1, "fixed": True, "positions": [[15, 15, 15]]}, {"path": w, "count": 15}]},
        config(files, count=30, relax_steps=5, check=True),
        config(files, restart_from=str(restart)),
        config(files, restart_to=str(tmp_path / "out.rst")),
        {"box": {"size": [1, 1, 1]}, "pbc_min": [-10, -10, -10], "pbc_max": [10, 10, 10],
         "structures": [{"path": w, "count": 20}]},
        config(files, name="rod.pdb", count=1, box=24),
        {"box": {"size": [20] * 3}, "structures": [{"path": w, "count": 10, "rot_bounds": [[0, 0], [0, 1], [0, 0]],
                                                    "constraints": [{"mode": "outside", "shape": "sphere",
                                                                     "center": [10, 10, 10], "radius": 3}]}]},
        # Rods wider than the box, fixed or placed from a restart entry without a trial.
        {"box": {"size": [16] * 3}, "structures": [{"path": r, "count": 1, "restart_from": str(one)}]},
        {"box": {"size": [16] * 3}, "structures": [{"path": r, "count": 1, "fixed": True, "positions": [[8, 8, 8]]}]},
        # At the ceilings of the box's reach and of the loop counts.
        config(files, count=2, box=1e6),
        config(files, maxit=2**31 - 1, nloop=2**31 - 1, nloop0=2**31 - 1),
    ]
    check_valid("pack_json", docs)


def test_valid_pack_agent_requests(files, build):
    docs = [
        solvated(files),
        with_(solvated(files), ["environment", "solvent", "model"], "spce"),
        with_(solvated(files), ["environment", "solvent", "model"], "tip4pew"),
        with_(solvated(files), ["environment", "ions", "salt"], {"name": "kcl", "molar": 0.3}),
        with_(solvated(files), ["environment", "box"], {"mode": "fixed_size", "size_angstrom": [18, 20, 22],
                                                        "shape": "orthorhombic"}),
        with_(solvated(files), ["environment", "solvent"], {"mode": "none"}),
        with_(solvated(files), ["environment", "ions"], {}),
        amorphous(files, artifact(files), 20),
        amorphous(files, artifact(files, "rod.pdb"), 3),
        amorphous(files, artifact(files), 30, size=[25, 30, 35]),
        with_(amorphous(files, artifact(files), 10), ["environment", "solvent"],
              {"mode": "explicit", "model": "tip3p"}),
        gro_output(amorphous(files, artifact(files), 5)),
    ]
    check_valid("pack_agent", docs)


def test_valid_pack_handoffs(files, build):
    docs = [
        polymer(files, build),
        polymer(files, build, "poly.graph.json"),
        with_(polymer(files, build), ["environment", "box", "padding_angstrom"], 20.0),
        # About 14,000 waters around the chain (left to the release run: they
        # take most of a minute under the sanitizers).
        *([] if SANITIZED else [with_(with_(polymer(files, build), ["environment", "box", "padding_angstrom"], 3.0),
                                      ["environment", "solvent"], {"mode": "explicit", "model": "tip3p"})]),
        with_(polymer(files, build), ["environment", "ions", "salt"], {"name": "nacl", "molar": 0.0}),
        amorphous(files, handoff(build), 1, size=80, out="handoff"),
        amorphous(files, handoff(build), 3, size=80, out="handoff"),
        amorphous(files, handoff(build, "poly.graph.json"), 4, size=80, out="handoff"),
        with_(amorphous(files, handoff(build), 2, size=80, out="handoff"), ["components"],
              [{"name": "c", "count": 2, "source": handoff(build)},
               {"name": "w", "count": 10, "source": artifact(files)}]),
        with_(amorphous(files, handoff(build), 2, size=80, out="handoff"), ["environment", "ions"],
              {"neutralize": True}),
        gro_output(polymer(files, build)),
        with_(amorphous(files, handoff(build), 1, size=[80, 90, 100], out="handoff"),
              ["environment", "box", "shape"], "orthorhombic"),
    ]
    check_valid("pack_agent", docs)


def test_valid_polymer_builds(files, build):
    bundle = files / "src.bundle.json"
    modes = ["random_walk", "aligned", "extended", "sequence", "ensemble", "block", "random", "star", "branched",
             "graph"]
    docs = [build_request(bundle, files / "builds" / m, mode=m) for m in modes]
    docs += [build_request(bundle, files / "builds" / "id", request_id=i) for i in ("a b/c-d.e", "x" * 300)]
    check_valid("build_agent", docs)


# ---------------------------------------------------------------- sizes that stay allowed

def test_million_atom_pack_stays_allowed(files):
    # 333,334 waters: just over a million atoms, at liquid density in 216 A.
    doc = config(files, count=333334, box=216, pbc=True)
    assert s.pack_config_normalize_json(json.dumps(doc))["structures"][0]["count"] == 333334
    code, report = s.pack_agent_validate(json.dumps(amorphous(files, artifact(files), 333334, size=216)))
    assert code == 0, report


@pytest.mark.skipif(SANITIZED, reason="300,000 atoms take minutes in the sanitizer build")
def test_hundred_thousand_waters_still_pack(files):
    d = s.pack_from_json(json.dumps(config(files, count=10**5, box=150, pbc=True, seed=5)))
    assert d["coords"].shape == (3 * 10**5, 3)
