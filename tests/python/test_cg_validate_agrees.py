"""Coarse-grained validators that agree with their runs: a document a run
refuses is refused by its validation with the same code and message, both
within a second, and sound documents pass both. Every call runs in a child
process with a timeout, so a call that works for minutes fails the test
instead of stalling it."""

import copy
import json
import os
import socket
import subprocess
import sys

import pytest

import sylo_py as s

from conftest import SANITIZED, fixtures_dir

FIXTURES = fixtures_dir()
# The engine run's trajectory; a placeholder path without the fixtures (its rows skip).
MD_XTC = str(FIXTURES / "engine" / "md.xtc") if FIXTURES else "no-fixtures/engine/md.xtc"

CALLS = {"build": ("cg_build_validate", "cg_build_run"),
         "agent": ("cg_agent_validate", "cg_agent_run"),
         "simulate": ("cg_simulate_validate", "cg_simulate_plan")}

CHILD = r"""
import json, os, sys, time
import sylo_py as s
out = []
for job in json.loads(sys.stdin.read()):
    os.chdir(job["cwd"])
    answers = []
    for name in job["calls"]:
        start = time.process_time()  # CPU seconds, not the machine's load
        code, doc = getattr(s, name)(job["text"])
        answers.append([code, doc, time.process_time() - start])
    out.append(answers)
sys.stdout.write(json.dumps(out))
"""


def in_child(jobs, timeout):
    """(code, document, seconds) of validate and run for each (family, document, folder)."""
    payload = [{"cwd": str(cwd), "calls": CALLS[family], "text": json.dumps(doc)} for family, doc, cwd in jobs]
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(payload).encode(),
                          capture_output=True, timeout=timeout)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return json.loads(done.stdout)


def refusal(family, validated, ran):
    """The (code, message) both calls refuse with, checked to be the same; None when both pass."""
    (v_code, v_doc, _), (r_code, r_doc, _) = validated, ran
    if r_code == 0:
        assert v_code == 0 and v_doc["valid"], (v_doc, r_doc)
        return None
    assert v_code == 2 and not v_doc["valid"], (v_doc, r_doc)
    if family == "agent" and r_code == 1:
        # Refused while running: validation reads the same file and names the
        # run's failure among its readiness errors.
        assert v_doc["errors"], v_doc
        assert v_doc["errors"][0]["message"] == r_doc["error"]["message"], (v_doc, r_doc)
        return r_doc["error"]["code"], r_doc["error"]["message"]
    v_issue = v_doc["error"] if family == "agent" else v_doc["errors"][0]
    assert (v_issue["code"], v_issue["message"]) == (r_doc["error"]["code"], r_doc["error"]["message"])
    assert v_issue.get("path") == r_doc["error"].get("path"), (v_issue, r_doc["error"])
    return v_issue["code"], v_issue["message"]


# ---------------------------------------------------------------- documents

# The example build, smaller: every sound document below runs in full.
BUILD = s.cg_build_example()
BUILD["system"]["box_size_angstrom"] = [72.0, 72.0, 100.0]
for entry, count in zip([c for leaflet in BUILD["membranes"][0]["leaflets"] for c in leaflet["composition"]],
                        (24, 6, 30)):
    entry["count"] = count
AGENT = {"schema_version": "kelm-cg.agent.v1", "name": "mol", "output": {"out_dir": "out"}}
SIMULATE = s.cg_simulate_example("gromacs")

BENZENE_PDB = "".join(
    f"HETATM{i + 1:5d}  C{i + 1}  BNZ A   1    {x:8.3f}{y:8.3f}   0.000  1.00  0.00           C\n"
    for i, (x, y) in enumerate([(0, 1.4), (1.212, 0.7), (1.212, -0.7), (0, -1.4), (-1.212, -0.7), (-1.212, 0.7)])
) + "END\n"


def changed(base, *edits):
    doc = copy.deepcopy(base)
    for edit in edits:
        edit(doc)
    return doc


def placement(**kw):
    return lambda r: r["system"]["placement"].update(kw)


def leaflet(i, **kw):
    return lambda r: r["membranes"][0]["leaflets"][i].update(kw)


def no_counts(r):
    for entry in (c for l in r["membranes"][0]["leaflets"] for c in l["composition"]):
        entry.pop("count")


def hole_radius(radius):
    return lambda r: r["membranes"][0]["leaflets"][0]["regions"][0]["geometry"].update(radius_angstrom=radius)


def ions(**kw):
    return lambda r: r["environment"]["ions"].update(kw)


def box(*size):
    return lambda r: r["system"]["box_size_angstrom"].__setitem__(slice(0, len(size)), list(size))


def solvent(**kw):
    return lambda r: r["environment"]["solvent"].update(kw)


def salt(molar):
    return lambda r: r["environment"]["ions"].update(salt_molarity_mol_l=molar)


def source(coordinates, **more):
    return dict(AGENT, source={"kind": "structure", "coordinates": coordinates, "format": "pdb", **more})


def ndx_source(ndx):
    return dict(source("bz.pdb"), mapping={"mode": "ndx", "ndx": ndx})


def ndx_reference(ndx, molecule_type="CG"):
    return dict(AGENT, name="wat", trajectory_source={"kind": "external", "path": MD_XTC},
                mapping={"mode": "ndx", "ndx": ndx},
                reference_source={"kind": "external", "bonded_terms": {"kind": "gromacs_itp", "path": "cg.itp",
                                                                       "molecule_type": molecule_type}})


def outputs(**kw):
    return lambda r: r["outputs"].update(kw)


def ndx_reference_without_terms(ndx):
    doc = ndx_reference(ndx)
    doc["reference_source"] = {"kind": "external"}
    return doc


def stage_parameter(value):
    return changed(SIMULATE, lambda r: r["protocol"]["stages"][1]["parameters"].update(nsteps=value))


def resource(**kw):
    return changed(SIMULATE, lambda r: r["execution"]["resources"].update(kw))


def sim(**kw):
    return changed(SIMULATE, lambda r: r.update(kw))


ZONES = [{"name": "top", "box_size_angstrom": [72, 72, 25], "center_angstrom": [0, 0, 37],
          "salt_molarity_mol_l": 0.3},
         {"name": "bottom", "box_size_angstrom": [72, 72, 25], "center_angstrom": [0, 0, -37]}]
SHAPES = [{"name": "p", "role": "patch", "geometry": {"shape": "rectangle", "center_angstrom": [0, 0],
                                                      "size_angstrom": [100, 90], "rotate_degrees": 15}},
          {"name": "h", "role": "hole", "geometry": {"shape": "polygon",
                                                     "points_angstrom": [[-10, -10], [10, -10], [0, 12]]}}]

# Refused by both, each with the words its message must hold: limits name
# the field, its value and the limit.
CCO = dict(AGENT, smiles="CCO")
REFUSED = [
    # Output folders and the files named after the request's name: paths no file system takes.
    ("agent", "out_dir_component_256", dict(CCO, output={"out_dir": "o" * 256}),
     ["/output/out_dir has a component of 256 bytes, more than the 255 a file name may have"]),
    ("agent", "out_dir_5000", dict(CCO, output={"out_dir": "d/" * 2500}),
     ["/output/out_dir is 5000 bytes long, more than the 4095 a path may have"]),
    ("agent", "out_dir_nul", dict(CCO, output={"out_dir": "o\0x"}), ["/output/out_dir must not contain a NUL byte"]),
    ("agent", "name_nul", dict(CCO, name="m\0x"), ["name must not contain a NUL byte"]),
    ("agent", "name_component_256", dict(CCO, name="n" * 256 + "/mol"),
     ["name has a component of 256 bytes, more than the 255 a file name may have"]),
    ("agent", "name_files_230", dict(CCO, name="n" * 230),
     ['name gives file names of 256 bytes (with "_simulation_readiness.json"), more than the 255']),
    ("agent", "name_paths_4096", dict(CCO, output={"out_dir": "d/" * 2000}, name="e/" * 20 + "m" * 29),
     ['/output/out_dir and name give paths of 4096 bytes (with "_simulation_readiness.json"), more than the 4095']),
    ("build", "box_1e7", changed(BUILD, box(1e7, 1e7, 1e7)), ["/environment/solvent", "100000000"]),
    ("build", "box_z_1e9", changed(BUILD, box(120, 120, 1e9)), ["/environment/solvent", "100000000"]),
    ("build", "salt_1e9", changed(BUILD, salt(1e9)), ["salt_molarity_mol_l 1000000000", "100000000"]),
    ("build", "salt_1e6", changed(BUILD, salt(1e6)), ["salt_molarity_mol_l 1000000", "100000000"]),
    ("build", "box_1e5", changed(BUILD, box(1e5, 1e5, 140)), ["/environment/solvent", "1400000000 nm^3"]),
    ("build", "apl_below_int64", changed(BUILD, leaflet(0, apl_angstrom2=-9223372036854775809)),
     ["leaflet upper apl_angstrom2 must be > 0"]),
    ("build", "apl_zero_without_counts", changed(BUILD, no_counts, leaflet(1, apl_angstrom2=0)),
     ["leaflet lower apl_angstrom2 must be > 0"]),
    ("build", "steps_1e9", changed(BUILD, placement(max_steps=10**9)),
     ["/system/placement/max_steps of 1000000000", "limit of 100000"]),
    ("build", "steps_int64", changed(BUILD, placement(max_steps=2**63 - 1)), ["9223372036854775807", "100000"]),
    # A membrane is one bilayer: its two leaflets listed 50 times are refused.
    ("build", "leaflets_100", changed(BUILD, lambda r: r["membranes"][0].update(leaflets=r["membranes"][0]["leaflets"] * 50)),
     ["/membranes/0/leaflets/2/side upper repeats the side of /membranes/0/leaflets/0",
      "one upper and one lower leaflet"]),
    ("build", "hole_1e4", changed(BUILD, hole_radius(1e4)),
     ["/membranes/0/leaflets/0/regions/0 spans 277.8 periods", "more than the 10"]),
    ("build", "hole_1e6", changed(BUILD, hole_radius(1e6)), ["regions/0 spans", "more than the 10"]),
    ("build", "output_component_1000", changed(BUILD, outputs(gro="o" * 1000 + "/cg.gro")),
     ["/outputs/gro has a component of 1000 bytes", "more than the 255"]),
    ("build", "output_name_1000", changed(BUILD, outputs(gro="o" * 1000)),
     ["/outputs/gro has a file name of 1000 bytes", "more than the 244"]),
    # The file is written through a temporary name 11 bytes longer.
    ("build", "output_name_245", changed(BUILD, outputs(topology="t" * 245)),
     ["/outputs/topology has a file name of 245 bytes"]),
    ("build", "output_path_5000", changed(BUILD, outputs(manifest="d/" * 2500 + "m.json")),
     ["/outputs/manifest is 5006 bytes long", "more than the 4096"]),
    # Garbage that built a system: a z of -inf, lipids all in one exclusion, ions named by no name or a number.
    ("build", "center_z_-1e308", changed(BUILD, lambda r: r["membranes"][0].update(center_z_angstrom=-1e308)),
     ["/membranes/0/center_z_angstrom must be finite"]),
    ("build", "exclusion_500", changed(BUILD, lambda r: r["membranes"][0]["leaflets"][0]["exclusions"][0].update(
        radius_angstrom=500.0)), ["leaflets/0/exclusions/0/radius_angstrom of 500 covers the whole leaflet (72 x 72 A)"]),
    ("build", "cation_empty", changed(BUILD, ions(cation="")), ["/environment/ions/cation must not be empty"]),
    ("build", "cation_NaN", changed(BUILD, ions(cation="NaN")),
     ["/environment/ions/cation must name an ion, not the number 'NaN'"]),
    ("build", "anion_-inf", changed(BUILD, ions(anion=" -inf")), ["/environment/ions/anion must name an ion"]),
    ("build", "cations_1e5", changed(BUILD, ions(cations=[{"name": "1e5", "ratio": 1.0, "charge_e": 1}])),
     ["/environment/ions/cations/0/name must name an ion, not the number '1e5'"]),
    # A solvent placed by its name is one the molecule library knows: no one-bead stand-in of no force field's type.
    ("build", "solvent_martini_water", changed(BUILD, solvent(name="martini_water")),
     ["/environment/solvent/name 'martini_water' is no solvent of the molecule library", "known_solvents"]),
    ("build", "solvent_blank", changed(BUILD, solvent(name="")), ["/environment/solvent/name must not be empty"]),
    ("build", "species_blank", changed(BUILD, solvent(species=[{"name": "W"}, {"name": " "}])),
     ["/environment/solvent/species/1/name must not be empty"]),
    ("build", "zone_species_unknown", changed(BUILD, solvent(zones=[dict(ZONES[0], species=[{"name": "HEXANE"}])])),
     ["/environment/solvent/zones/0/species/0/name 'HEXANE' is no solvent"]),
    ("build", "solute_unknown", changed(BUILD, lambda r: r.update(solutes=[{"name": "arg"}, {"name": "XYZ", "count": 3}])),
     ["/solutes/1/name 'XYZ' is no molecule of the library", "or its coordinates, definition or beads"]),
    ("build", "solvent_array", changed(BUILD, lambda r: r["environment"].update(solvent=[])),
     ["/environment/solvent must be an object"]),
    ("build", "relaxation_string", changed(BUILD, placement(relaxation="true")),
     ['/system/placement/relaxation: invalid type: string "true", expected a boolean']),
    # An area per lipid past a 32-bit float, and a membrane whose lipids GRO cannot place.
    ("build", "apl_3.5e38", changed(BUILD, leaflet(0, apl_angstrom2=3.5e38)),
     ["leaflet upper apl_angstrom2 must be finite"]),
    *[("build", f"center_{k}_{v:g}", changed(BUILD, (lambda k, v: lambda r: r["membranes"][0].update(
        {f"center_{k}_angstrom": [v, 60.0] if k == "xy" else v}))(k, v)),
       [f"/membranes/0 reaches {'z' if k == 'z' else 'x'} ", "past the -9999.99 to 99999.99 A a GRO file holds"])
      for k, v in (("xy", 1e6), ("xy", -2e5), ("z", 5e6))],
    # An area per lipid beyond any lipid's: refused by the bound both share.
    ("build", "apl_2_32", changed(BUILD, leaflet(0, apl_angstrom2=2.0**32)),
     ["leaflet upper apl_angstrom2 4294967300 is above 10000 A^2, more than any lipid covers"]),
    ("build", "apl_2e4", changed(BUILD, leaflet(0, apl_angstrom2=2e4)),
     ["leaflet upper apl_angstrom2 20000 is above 10000 A^2, more than any lipid covers"]),
    ("agent", "fifo", source("fifo"), ["failed to read source coordinates", "fifo: not a regular file"]),
    ("agent", "dev_zero", source("/dev/zero"), ["/dev/zero: not a regular file"]),
    ("agent", "directory", source("folder"), ["folder: not a regular file"]),
    ("agent", "socket", source("sock"), ["failed to read source coordinates", "sock"]),
    ("agent", "2_gib", source("big.pdb"), ["file of 2147483648 bytes is above the 1 GiB limit"]),
    ("agent", "unclosed_ring", dict(AGENT, smiles="C1CC"), ["SMILES parse error: unclosed ring bond 1"]),
    ("agent", "unclosed_repeat_ring", dict(AGENT, repeat_smiles="c1ccc(C2CC)cc1"), ["unclosed ring bond 2"]),
    # SMILES that name no molecule, each with its position or reason.
    ("agent", "hydrogens_999", dict(AGENT, smiles="[CH999]"),
     ["SMILES parse error: hydrogen count of more than one digit at position 3"]),
    ("agent", "charge_10", dict(AGENT, smiles="[C++++++++++]"),
     ["SMILES parse error: C cannot carry a charge of +10 at position 0"]),
    ("agent", "atom_map_1e11", dict(AGENT, smiles="[C:99999999999]"),
     ["SMILES parse error: atom-map number above 2147483647 at position 3"]),
    ("agent", "five_ring_no_kekule", dict(AGENT, smiles="c1cccc1"),
     ["SMILES parse error: cannot kekulize the aromatic system at position 5"]),
    ("agent", "five_bonds", dict(AGENT, repeat_smiles="*C(C)(C)(C)C*"), ["SMILES parse error: C holds 5 bonds"]),
    ("agent", "proton", dict(AGENT, smiles="[H+]"), ["smiles maps to no bead"]),
    ("agent", "wildcard", dict(AGENT, repeat_smiles="[*]"), ["repeat_smiles maps to no bead"]),
    ("agent", "smiles_20000", dict(AGENT, smiles="C" * 20000), ["smiles has 20000 atoms", "more than the 2000"]),
    ("agent", "smiles_200000", dict(AGENT, smiles="C" * 200000), ["smiles has 200000 atoms"]),
    ("agent", "repeat_rings_200000", dict(AGENT, repeat_smiles="C1CCCC1" * 40000), ["repeat_smiles has 200000 atoms"]),
    # A format no reader takes, refused by both before any file is read.
    ("agent", "format_NaN", source("bz.pdb", format="NaN"),
     ["/source/format must name a structure format the readers take, got 'NaN'"]),
    ("agent", "format_dot", source("bz.pdb", format="."), ["got '.'"]),
    ("agent", "format_xyzzy", source("bz.pdb", format="xyzzy"), ["got 'xyzzy'"]),
    # An NDX file without the NDX mode would be passed over: refused whether it exists or not.
    ("agent", "ndx_without_mode", dict(CCO, mapping={"ndx": "missing.ndx"}),
     ["/mapping/ndx requires /mapping/mode=ndx (/mapping/mode is auto)"]),
    ("agent", "ndx_auto_mode", dict(source("bz.pdb"), mapping={"mode": "auto", "ndx": "good.ndx"}),
     ["/mapping/ndx requires /mapping/mode=ndx (/mapping/mode is auto)"]),
    ("agent", "ndx_atom_past_source", ndx_source("range.ndx"),
     ["mapping.ndx bead 'B' references atom index 9 but source has 6 atoms"]),
    ("agent", "ndx_not_integer", ndx_source("word.ndx"), ["invalid NDX atom id 'x' at line 2"]),
    ("agent", "ndx_empty", ndx_source("empty.ndx"), ["contains no bead sections"]),
    ("agent", "ndx_before_section", ndx_source("bare.ndx"), ["appears before first section"]),
    ("agent", "ndx_fifo", ndx_source("fifo"), ["failed to read Gromacs NDX mapping 'fifo': not a regular file"]),
    ("agent", "ndx_reference_not_integer", ndx_reference("word.ndx"), ["invalid NDX atom id 'x' at line 2"]),
    # The run's next refusals: the molecule type of the bonded terms, then beads past the trajectory's atoms.
    ("agent", "ndx_reference_no_molecule_type", ndx_reference("beads.ndx", "XX"),
     ["failed to parse bonded terms for molecule_type 'XX' from 'cg.itp': molecule type 'XX' was not found"]),
    ("agent", "ndx_reference_past_trajectory", ndx_reference("far.ndx"),
     ["mapping atom index 1999 is outside selected target atom count 1044"]),
    ("agent", "ndx_reference_without_terms", ndx_reference_without_terms("beads.ndx"),
     ["reference-only NDX mapping requires reference_source.bonded_terms with Gromacs ITP/TOP terms"]),
    # The NDX is read first, as the run reads it: its fault is reported.
    ("agent", "ndx_reference_without_terms_fifo", ndx_reference_without_terms("fifo"),
     ["failed to read Gromacs NDX mapping 'fifo': not a regular file"]),
    ("simulate", "nsteps_negative", stage_parameter(-1),
     ["/protocol/stages/1/parameters/nsteps must be an integer from 0 to 9223372036854775807, got -1"]),
    ("simulate", "nsteps_fraction", stage_parameter(1.5), ["got 1.5"]),
    ("simulate", "nsteps_1e300", stage_parameter(1e300), ["got 1e300"]),
    ("simulate", "nsteps_2_64", stage_parameter(2**64), ["nsteps must be an integer"]),
    ("simulate", "omp_threads_2_32", resource(omp_threads=2**32),
     ["/execution/resources/omp_threads must be an integer from 0 to 2147483647, got 4294967296"]),
    ("simulate", "mpi_ranks_negative", resource(mpi_ranks=-2), ["/execution/resources/mpi_ranks", "got -2"]),
]

SOUND = {
    "build": [
        BUILD,
        changed(BUILD, placement(mode="seeded", random_seed=3)),
        changed(BUILD, placement(mode="seeded", random_seed=7, candidate_source="random")),
        changed(BUILD, lambda r: r["environment"]["solvent"].update(zones=ZONES)),
        changed(BUILD, lambda r: r["environment"]["solvent"].update(solvent_per_lipid=12.0)),
        changed(BUILD, leaflet(1, regions=SHAPES)),
        changed(BUILD, lambda r: r["system"].update(unit_cell_angstrom=[72, 72, 100, 90, 90, 60],
                                                     box_type="triclinic")),
        changed(BUILD, lambda r: r["environment"]["solvent"].update(enabled=False)),
        changed(BUILD, no_counts),
        changed(BUILD, salt(2.0)),
        # Lipids 50 A inside the range GRO holds.
        changed(BUILD, lambda r: r["membranes"][0].update(center_xy_angstrom=[-9900.0, 99900.0])),
        changed(BUILD, lambda r: r.update(membranes=[], solutes=[{"name": "arg", "count": 3}])),
        # At the step limit; without relaxation the steps are not taken at all.
        changed(BUILD, placement(max_steps=100_000)),
        changed(BUILD, placement(relaxation=False, max_steps=2**63 - 1)),
        changed(BUILD, outputs(gro="g" * 244)),
        # Sizes short of the refusals above: a large exclusion, a sparse area per lipid, a named cation.
        changed(BUILD, lambda r: r["membranes"][0]["leaflets"][0]["exclusions"][0].update(radius_angstrom=30.0)),
        changed(BUILD, leaflet(0, apl_angstrom2=400.0)),
        changed(BUILD, ions(cation="K", anion="Br")),
        # Solvents by the library's names in their written forms; a name a species list replaces is not placed,
        # and a disabled solvent places none.
        changed(BUILD, solvent(name="Chloroform", molarity_mol_l=12.4)),
        changed(BUILD, solvent(name="XYZ", species=[{"name": "W", "ratio": 9.0}, {"name": "oct", "ratio": 1.0}])),
        changed(BUILD, solvent(enabled=False, name="martini_water")),
        changed(BUILD, placement(relaxation=True)),
        changed(BUILD, lambda r: r.update(solutes=[{"name": "dmso", "count": 3}, {"name": "Sucrose", "count": 2}])),
    ],
    "agent": [
        s.cg_agent_example(),
        dict(AGENT, smiles="CCO"),
        dict(AGENT, smiles="c1ccccc1O"),
        dict(AGENT, smiles="[NH4+].[Cl-]"),
        dict(AGENT, smiles="CCCCCCCCCCCCCCCC(=O)O"),
        dict(AGENT, repeat_smiles="CC(C(=O)O)"),
        dict(AGENT, smiles="Cc1ccccc1"),
        dict(AGENT, smiles="C%12CCCCC%12"),
        dict(AGENT, smiles="O=n1ccccc1"),
        dict(AGENT, repeat_smiles="*CC(*)c1ccccc1"),
        # A name holding a folder writes its files there; a name as long as its files allow.
        dict(CCO, name="nosuchdir/benzene"),
        dict(CCO, name="n" * 229),
        # At the atom limit, one atom per bead: the beads still fit a PDB.
        dict(AGENT, smiles="C" * 2000, mapping={"mode": "auto", "target_bead_size": 1}),
        source("bz.pdb"),
        source("bz.pdb", selection="name C1 C2 C3"),
        source("bz.pdb", format="PDB"),
        ndx_source("good.ndx"),
        # The run maps the source and not these SMILES.
        dict(source("bz.pdb"), smiles="C1CC"),
        ndx_reference("beads.ndx"),
    ],
    "simulate": [
        SIMULATE,
        s.cg_simulate_example("openmm"),
        stage_parameter(0),
        stage_parameter(2**63 - 1),
        resource(omp_threads=0, mpi_ranks=2**31 - 1),
        sim(execution={"mode": "local"}),
        sim(execution={"mode": "slurm", "resources": {"omp_threads": 4, "gpu": False}}),
        changed(SIMULATE, lambda r: r.pop("execution")),
        changed(SIMULATE, lambda r: r["protocol"]["stages"][1]["parameters"].update(dt_ps=0.002, ref_t=[310.0])),
        changed(s.cg_simulate_example("openmm"),
                lambda r: r["protocol"]["stages"][1]["parameters"].update(steps=2**31 - 1)),
        changed(s.cg_simulate_example("openmm"),
                lambda r: r["protocol"]["stages"][0]["parameters"].update(max_iterations=0)),
        changed(SIMULATE, lambda r: r["protocol"]["stages"][0]["parameters"].update(nstxout="100")),
    ],
}


@pytest.fixture
def folder(tmp_path):
    """A working folder holding every input file the documents name."""
    (tmp_path / "bz.pdb").write_text(BENZENE_PDB)
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "folder").mkdir()
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(tmp_path / "sock"))
    with open(tmp_path / "big.pdb", "wb") as f:
        f.truncate(2**31)
    for name, text in {"good.ndx": "[ A ]\n1 2 3\n[ B ]\n4 5 6\n", "range.ndx": "[ A ]\n1 2 3\n[ B ]\n4 5 9\n",
                       "word.ndx": "[ A ]\n1 x 3\n", "empty.ndx": "", "bare.ndx": "1 2 3\n[ A ]\n4\n",
                       "beads.ndx": "[ W1 ]\n1 2 3\n[ W2 ]\n4 5 6\n[ W3 ]\n7 8 9\n",
                       "far.ndx": "[ W1 ]\n1 2 3\n[ W2 ]\n4 5 6\n[ W3 ]\n7 8 2000\n"}.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "cg.itp").write_text("[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n"
                                     "3 P 1 R C 1 0\n[ bonds ]\n1 2 1 0.5 1000\n2 3 1 0.5 1000\n")
    return tmp_path


@pytest.mark.parametrize("family, doc, words", [pytest.param(f, d, w, id=f"{f}-{i}") for f, i, d, w in REFUSED])
def test_refused_alike_and_at_once(folder, family, doc, words):
    if "md.xtc" in json.dumps(doc) and FIXTURES is None:
        pytest.skip("shared fixtures folder not found (set SYLO_FIXTURES)")
    before = sorted(p.name for p in folder.iterdir())
    [(validated, ran)] = in_child([(family, doc, folder)], timeout=30)
    code, message = refusal(family, validated, ran)
    for w in words:
        assert w in message, message
    limit = 10.0 if SANITIZED else 1.0  # the sanitizer build is slower
    assert validated[2] < limit and ran[2] < limit, (validated[2], ran[2])
    assert sorted(p.name for p in folder.iterdir()) == before


@pytest.mark.parametrize("family", sorted(SOUND))
def test_sound_documents_pass_both(folder, family):
    docs = SOUND[family]
    if family == "agent" and FIXTURES is None:
        docs = [d for d in docs if "trajectory_source" not in d]
    jobs = []
    for i, doc in enumerate(docs):
        cwd = folder / f"{family}{i}"
        cwd.mkdir()
        for name in ("bz.pdb", "good.ndx", "beads.ndx", "cg.itp"):
            (cwd / name).write_bytes((folder / name).read_bytes())
        jobs.append((family, doc, cwd))
    for i, (validated, ran) in enumerate(in_child(jobs, timeout=300)):
        assert refusal(family, validated, ran) is None, i


# Beads of the SMILES the module's examples and tests map, as before the
# SMILES checks: type and atoms per bead, in order.
BEADS = [
    ("smiles", "c1ccccc1", "TC5:0,5 TC5:4,3 TC5:2,1"),
    ("smiles", "Cc1ccccc1", "TC5:1,6 TC5:5,4 TC5:3,2 SC2:0"),
    ("smiles", "CCCCCC", "C1:0,1,2,3 SC2:4,5"),
    ("smiles", "C%12CCCCC%12", "SC3:0,5,1 SC3:4,2,3"),
    ("repeat_smiles", "C(C(=O)O)", "SP1:1,2,3 SC2:0"),
    ("repeat_smiles", "O=S(=O)(c1ccc(Oc2ccc(*)cc2)cc1)",
     "TC5:3,16 TC5:15,6 TC5:5,4 TC5:8,14 TC5:13,11 TC5:10,9 SP1:0,1,2 SP1:7"),
    ("repeat_smiles", "*CC(*)c1ccccc1", "TC5:4,9 TC5:8,7 TC5:6,5 SC2:1,2"),
]


def test_smiles_beads_stay(tmp_path):
    for i, (key, text, beads) in enumerate(BEADS):
        out = tmp_path / str(i)
        code, doc = s.cg_agent_run(json.dumps(dict(AGENT, **{key: text}, output={"out_dir": str(out)})))
        assert code == 0, doc
        mapping = json.loads((out / "mol_martini_mapping.json").read_text())
        got = " ".join(b["name"] + ":" + ",".join(map(str, b["atom_indices"])) for b in mapping["beads"])
        assert got == beads, text
