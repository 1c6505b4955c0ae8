"""Files in the conventions other programs write (route_files.py), each read
through every route that takes its format: PySystem.from_file, the
trajectory openers, and the structure registry (the packer, the structure
writer's template, the pack agent). The routes agree with each other and
with gemmi, MDAnalysis 2.11 or ParmEd (reference/make_route_reference.py);
compressed files get one refusal everywhere."""
import bz2
import gzip
import json
import lzma
import pathlib
import shutil
import sys

import numpy as np
import pytest

import sylo_py as s

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import route_files as rf  # noqa: E402

REF = json.loads((HERE / "reference" / "route_peers.json").read_text())
WEIGHTS = {sym.upper(): float(m) for _, sym, m in
           (line.split() for line in (HERE / "reference" / "atomic_weights.txt").read_text().splitlines()
            if not line.startswith("#"))}
AMU_G_CM3 = 1.6605390666  # u/Å³ in g/cm³


@pytest.fixture
def files(tmp_path):
    return rf.write_all(tmp_path)


def registry(path):
    """The structure registry's reading, as the packer hands it back: one
    copy fixed in place (moved to put its centre at the origin)."""
    out = s.pack_from_json(json.dumps({"box": {"size": [80, 80, 80]}, "seed": 1,
                                       "structures": [{"path": str(path), "fixed": True, "positions": [[0, 0, 0]]}]}))
    out["coords"] = np.asarray(out["coords"], np.float64)
    return out


def written_pdb_columns(template, tmp_path):
    """Chain, residue number, insertion code and element of each atom as the
    structure writer writes them from a template read by the registry."""
    n = len(registry(template)["name"])
    w = s.PyStructureWriter.open(str(template), n)
    out = tmp_path / "written.pdb"
    w.write_structure(str(out), np.zeros((n, 3), np.float32))
    rows = [ln for ln in out.read_text().splitlines() if ln.startswith(("ATOM", "HETATM"))]
    return [(ln[21], int(ln[22:26]), ln[26].strip(), ln[76:78].strip().upper()) for ln in rows]


def centred(xyz):
    xyz = np.asarray(xyz, np.float64)
    return xyz - xyz.mean(axis=0)


def agent_mass(template, tmp_path, count):
    """Mass of one molecule as the pack agent weighs it: the box it sizes for
    `count` copies at 1 g/cm³ holds exactly their mass."""
    out = tmp_path / "weighed"
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "weigh",
           "components": [{"name": "m", "count": count,
                           "source": {"kind": "artifact", "artifact": {"path": str(template)}}}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [30.0] * 3, "shape": "cubic"},
                           "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                           "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 1.0}},
           "outputs": {"coordinates": str(out / "box.pdb"), "manifest": str(out / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    manifest = json.loads((out / "m.json").read_text())
    box = manifest["engine_decisions"]["details"]["box_resolution"]["resolved_box_size_angstrom"]
    return np.prod(box) / AMU_G_CM3 / count


# --- mmCIF: author numbering and chains, elements without type_symbol -------------------

@pytest.mark.parametrize("name", ["archive.cif", "untyped.cif"])
def test_mmcif_reads_with_the_numbers_and_chains_of_its_pdb_file(name, files, tmp_path):
    peer = REF["archive.cif"]  # gemmi reads the typed file; the untyped one holds the same atoms
    got = registry(files / name)
    assert got["name"] == [a["name"] for a in peer]
    assert got["resid"] == [a["resid"] for a in peer]  # waters 501-504, not one residue 1
    assert got["chain"] == [a["chain"] for a in peer]
    assert [e.upper() for e in got["element"]] == [a["element"].upper() for a in peer]
    np.testing.assert_allclose(got["coords"], centred([a["xyz"] for a in peer]), atol=2e-4)
    columns = written_pdb_columns(files / name, tmp_path)
    assert columns == [(a["chain"], a["resid"], a["icode"], a["element"].upper()) for a in peer]
    # The pack agent weighs the atoms by these elements (no calcium C-alphas, no mercury HG).
    want = sum(WEIGHTS[a["element"].upper()] for a in peer)
    assert agent_mass(files / name, tmp_path, 8) == pytest.approx(want, rel=1e-5)


# --- lone atoms of polymer residues; deuterium ---------------------------------------------

def test_c_alpha_trace_of_nucleotides_and_modified_residues_is_carbon(files):
    peer = REF["trace.pdb"]
    # MDAnalysis guesses carbon throughout; a lone CA in a residue named CA is calcium here.
    want = ["CA" if r == "CA" else e.upper() for r, e in zip(peer["resnames"], peer["elements"])]
    t = s.PySystem.from_file(str(files / "trace.pdb")).atom_table()
    assert t["resname"] == rf.TRACE == peer["resnames"]
    assert t["element"] == want
    assert t["mass"][:-1] == [pytest.approx(12.011)] * (len(want) - 1)
    assert [e.upper() for e in registry(files / "trace.pdb")["element"]] == want


def test_deuterium_weighs_what_it_holds_and_is_written_back_as_d(files, tmp_path):
    peer = REF["deuterated.pdb"]  # gemmi: D, atomic number 1, 2.0141 u
    path = files / "deuterated.pdb"
    t = s.PySystem.from_file(str(path)).atom_table()
    assert t["element"] == [a["element"].upper() for a in peer]
    np.testing.assert_allclose(t["mass"], [a["weight"] for a in peer], atol=2e-3)
    assert t["mass"][1] == pytest.approx(2.014)
    assert registry(path)["element"] == [a["element"] for a in peer]
    assert [c[3] for c in written_pdb_columns(path, tmp_path)] == [a["element"].upper() for a in peer]
    assert agent_mass(path, tmp_path, 30) == pytest.approx(sum(t["mass"]), rel=1e-5)


# --- AMBER topology with unused atom types, under tleap's .parm7 name ---------------------

def test_prmtop_with_unused_types_reads_under_every_name(files, tmp_path):
    peer = REF["unused_types.parm7"]
    parm7 = files / "unused_types.parm7"
    assert peer["ntypes"] == 7 and max(a[1] for a in rf.PRM_ATOMS) == 5
    for other in ("copy.prmtop", "copy.top"):
        shutil.copy(parm7, tmp_path / other)
    tables = [s.PySystem.from_file(str(parm7)).atom_table(),
              s.PySystem.from_file(str(parm7), format="prmtop").atom_table(),
              s.PySystem.from_file(str(tmp_path / "copy.prmtop")).atom_table(),
              s.PySystem.from_file(str(tmp_path / "copy.top")).atom_table(),
              s.PySystem.from_file(str(tmp_path / "copy.top"), format=" PARM7 ").atom_table()]
    assert all(t == tables[0] for t in tables[1:])
    t = tables[0]
    assert t["name"] == peer["names"] and t["resname"] == peer["resnames"] and t["resid"] == peer["resids"]
    assert t["element"] == [e.upper() for e in peer["elements"]]
    assert [list(b) for b in t["bonds"]] == peer["bonds"]
    np.testing.assert_array_equal(np.float32(t["mass"]), np.float32(peer["masses"]))
    np.testing.assert_allclose(t["vdw_radius"], peer["vdw_radius"], atol=1e-6)
    # The pack agent takes its charge from a .parm7 as from a .prmtop.
    pdb = tmp_path / "moh.pdb"
    pdb.write_text("".join(rf.pdb_line(k + 1, a[0], r, i, (1.0 * k, 0.0, 0.0))
                           for k, (a, r, i) in enumerate(zip(rf.PRM_ATOMS, t["resname"], t["resid"]))) + "END\n")
    req = {"schema_version": "kelm-pack.agent.v1", "solute": {"path": str(pdb), "topology": str(parm7)},
           "environment": {"box": {"mode": "padding", "padding_angstrom": 5.0}, "solvent": {"mode": "none"},
                           "ions": {"neutralize": True}},
           "outputs": {"coordinates": str(tmp_path / "o" / "a.pdb"), "manifest": str(tmp_path / "o" / "m.json")}}
    code, env = s.pack_agent_validate(json.dumps(req))
    assert code == 0, env
    assert env["resolved_inputs"]["charge_source_kind"] == "prmtop.total_charge"


# --- the PDB archive's .ent name -------------------------------------------------------------

def test_ent_file_is_pdb_on_every_route(files, tmp_path):
    peer = REF["entry.ent"]
    ent = files / "entry.ent"
    pdb = tmp_path / "entry.pdb"
    shutil.copy(ent, pdb)
    sysm = s.PySystem.from_file(str(ent))
    t = sysm.atom_table()
    assert t == s.PySystem.from_file(str(pdb)).atom_table()
    assert (t["name"], t["resname"], t["resid"], t["chain"]) == (
        peer["names"], peer["resnames"], peer["resids"], peer["chains"])
    assert t["element"] == [e.upper() for e in peer["elements"]]
    assert [list(b) for b in t["bonds"]] == peer["bonds"]
    assert s.resolve_trajectory_format(str(ent)) == "pdb"
    for traj in (s.open_trajectory_auto(str(ent), sysm), s.PyTrajectory.open_pdb(str(ent), sysm)):
        chunk = traj.read_chunk()
        np.testing.assert_allclose(chunk["coords"][0], peer["xyz"], atol=1e-4)
        np.testing.assert_allclose(chunk["box_matrix"][0], peer["box_matrix"], atol=1e-3)
    got = registry(ent)
    assert (got["resid"], got["chain"]) == (peer["resids"], peer["chains"])
    assert [list(b) for b in got["bonds"]] == peer["bonds"]
    np.testing.assert_allclose(got["coords"], centred(peer["xyz"]), atol=2e-4)
    # The writers that write a .pdb write an .ent as the same PDB.
    xyz = np.asarray(peer["xyz"], np.float32)
    writer = s.PyStructureWriter.open(str(ent), sysm.n_atoms())
    for name in ("out.pdb", "out.ent"):
        writer.write_structure(str(tmp_path / name), xyz)
    assert (tmp_path / "out.ent").read_bytes() == (tmp_path / "out.pdb").read_bytes()
    s.PyFrameEditor.run(str(ent), str(ent), str(tmp_path / "edited.ent"))
    # The same atoms; the entry has no TER records, so its polymer
    # molecules each end with one as written.
    edited = s.PySystem.from_file(str(tmp_path / "edited.ent")).atom_table()
    assert {k: v for k, v in edited.items() if k != "ter_after"} == {k: v for k, v in t.items() if k != "ter_after"}
    assert t["ter_after"] == [] and edited["ter_after"]


# --- refusals that say what the file is and what to do ---------------------------------------

COMPRESSORS = {"gz": ("gzip", "gunzip", gzip.compress), "bz2": ("bzip2", "bunzip2", bz2.compress),
               "xz": ("xz", "unxz", lzma.compress)}


def refusals(path, sysm, fmt):
    """The error text of each route that reads `path`."""
    calls = {
        "from_file": lambda: s.PySystem.from_file(path),
        "from_file format": lambda: s.PySystem.from_file(path, format=fmt),
        "open_trajectory_auto": lambda: s.open_trajectory_auto(path, sysm),
        "open_trajectory_auto format": lambda: s.open_trajectory_auto(path, sysm, format=fmt),
        "resolve_trajectory_format": lambda: s.resolve_trajectory_format(path),
        "opener": lambda: getattr(s.PyTrajectory, f"open_{fmt}")(path, sysm),
        "registry": lambda: registry(path),
        "structure writer": lambda: s.PyStructureWriter.open(path, sysm.n_atoms()),
    }
    out = {}
    for route, call in calls.items():
        with pytest.raises((RuntimeError, ValueError)) as e:
            call()
        out[route] = str(e.value)
    return out


@pytest.mark.parametrize("suffix", sorted(COMPRESSORS))
def test_compressed_files_get_one_refusal_on_every_route(suffix, files, tmp_path):
    name, tool, compress = COMPRESSORS[suffix]
    plain = files / "entry.ent"
    sysm = s.PySystem.from_file(str(plain))
    path = tmp_path / f"entry.pdb.{suffix}"
    path.write_bytes(compress(plain.read_bytes()))
    msg = f"compressed input is not read: {path} is {name}-compressed; decompress it first ({tool} {path})"
    got = refusals(str(path), sysm, "pdb")
    # One message; the routes that raise RuntimeError carry their error kind before it.
    assert {route: text.removeprefix("parse error: ") for route, text in got.items()} == dict.fromkeys(got, msg)
    if suffix == "gz":  # a gzip file under a plain name: the bytes tell
        hidden = tmp_path / "hidden.pdb"
        shutil.copy(path, hidden)
        msg = (f"compressed input is not read: {hidden} is gzip-compressed; decompress it first "
               f"(gunzip -c {hidden} > {tmp_path}/plain.pdb)")
        for call in (lambda: s.PySystem.from_file(str(hidden)), lambda: s.PyTrajectory.open_pdb(str(hidden), sysm),
                     lambda: registry(hidden)):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == "parse error: " + msg


@pytest.mark.parametrize("name,text,message", [
    ("system.psf", "PSF\n\n       1 !NTITLE\n* title\n", "{}: psf file has no !NATOM section"),
    ("topol.top", "[ defaults ]\n1 2 yes 0.5 0.8333\n#include \"ff.itp\"\n",
     "{} is a GROMACS topology; GROMACS topologies are not read: convert it with ParmEd "
     "(parmed.load_file(top, xyz=gro).save('system.prmtop')) and read the .prmtop, or give the system's .gro "
     "file for its atoms alone"),
    ("coords.inpcrd", "ACE\n    1\n   1.0000000   2.0000000   3.0000000\n",
     "{}: AMBER coordinates hold no topology: give from_file the .prmtop, and open this file as a trajectory "
     "beside its system (open_trajectory_auto(path, system) or PyTrajectory.open_inpcrd)"),
])
def test_files_from_file_does_not_read_say_what_they_are(name, text, message, tmp_path):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(path))
    assert str(e.value) == "parse error: " + message.format(path)
    assert "system.format" not in str(e.value)
