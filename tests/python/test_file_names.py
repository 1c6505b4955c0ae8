"""A file name means one format on every route that picks one by name: LAMMPS
data as .data and Tinker archives as .arc beside their other names, and a
compression suffix passed over (a text file named x.pdb.gz is PDB, as
MDAnalysis, gemmi and OpenMM read it). Compression is known by a file's first
bytes, so a compressed file is refused alike everywhere, and no writer writes
to a name that promises compression."""
import gzip
import json
import lzma
import os

import numpy as np
import pytest

import sylo_py as s

ATOMS = [("OW", "O", (0.0, 0.0, 0.0)), ("HW1", "H", (0.957, 0.0, 0.0)), ("HW2", "H", (-0.24, 0.927, 0.0))]
N = len(ATOMS)
PDB = "".join(f"ATOM  {i + 1:5d}  {n:<3s} SOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {e:>2s}\n"
              for i, (n, e, (x, y, z)) in enumerate(ATOMS)) + "END\n"
LAMMPS = ("water\n\n3 atoms\n2 atom types\n\nMasses\n\n1 15.999\n2 1.008\n\nAtoms # full\n\n"
          + "".join(f"{i + 1} 1 {1 if e == 'O' else 2} 0.0 {x} {y} {z}\n" for i, (_, e, (x, y, z)) in enumerate(ATOMS)))
TINKER = "3 water\n" + "".join(f"{i + 1} {e} {x} {y} {z} 1\n" for i, (_, e, (x, y, z)) in enumerate(ATOMS))
TEXTS = {"pdb": PDB, "lmp": LAMMPS, "txyz": TINKER}


def quiet(call):
    """A route's outcome: its value, or the text of its error."""
    try:
        return call()
    except (RuntimeError, ValueError) as e:
        return str(e)


def atom_lines(path):
    return [ln[:66] for ln in open(path).read().splitlines() if ln.startswith(("ATOM", "HETATM"))]


# Each route takes the path of a structure file and a scratch folder and
# gives what it made of the file, with nothing that names the path.
def registry(path, tmp):
    out = s.pack_from_json(json.dumps({"box": {"size": [20, 20, 20]}, "seed": 1, "structures": [
        {"path": path, "fixed": True, "positions": [[0, 0, 0]]}]}))
    return out["name"], out["element"], np.round(np.asarray(out["coords"], np.float64), 3).tolist()


def packmol_input(path, tmp):
    inp = tmp / "p.inp"
    inp.write_text(f"tolerance 2.0\nseed 1\noutput {tmp}/o.pdb\nstructure {path}\nnumber 2\n"
                   "inside sphere 0 0 0 8\nend structure\n")
    out = s.pack_from_inp(str(inp))
    return out["name"], np.round(np.asarray(out["coords"], np.float64), 3).tolist()


def structure_writer_template(path, tmp):
    s.PyStructureWriter.open(path, N).write_structure(str(tmp / "t.pdb"), np.zeros((N, 3), np.float32))
    return atom_lines(tmp / "t.pdb")


def pack_agent(path, tmp):
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "n",
           "components": [{"name": "m", "count": 2, "source": {"kind": "artifact", "artifact": {"path": path}}}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [20.0] * 3, "shape": "cubic"},
                           "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                           "morphology": {"mode": "amorphous_bulk"}},
           "outputs": {"coordinates": str(tmp / "a" / "box.pdb"), "manifest": str(tmp / "a" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    return atom_lines(tmp / "a" / "box.pdb") if code == 0 else env["error"]["message"]


def cg_readiness(path, tmp):
    code, rep = s.cg_agent_validate(json.dumps({"schema_version": "kelm-cg.agent.v1", "name": "n",
                                                "source": {"kind": "structure", "coordinates": path},
                                                "output": {"out_dir": str(tmp / "cg")}}))
    counts = [c["atom_count"] for c in rep["checks"] if c["name"] == "coordinate_atom_count"]
    return counts or rep["warnings"][0]["message"]  # the run refuses what the check warns of


def from_file(path, tmp):
    return s.PySystem.from_file(path).atom_table()


def system():
    return s.PySystem.from_arrays({"name": [a[0] for a in ATOMS]})


def trajectory_auto(path, tmp):
    return s.resolve_trajectory_format(path), s.open_trajectory_auto(path, system()).read_chunk()["coords"].tolist()


def frame_editor(path, tmp):
    """The file as the editor's topology and as its trajectory."""
    plain = tmp / "plain.pdb"
    plain.write_text(PDB)
    s.PyFrameEditor.run(path, str(plain), str(tmp / "e1.gro"))
    s.PyFrameEditor.run(str(plain), path, str(tmp / "e2.gro"))
    return [(tmp / f"e{k}.gro").read_text().splitlines()[1:] for k in (1, 2)]


def mapped_trajectory(path, tmp):
    (tmp / "beads.ndx").write_text("[ B1 ]\n1\n[ B2 ]\n2 3\n")
    (tmp / "cg.itp").write_text("[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n"
                                "[ bonds ]\n1 2 1 0.5 1000\n")
    req = {"schema_version": "kelm-cg.agent.v1", "name": "n",
           "trajectory_source": {"kind": "external", "path": path},
           "mapping": {"mode": "ndx", "ndx": str(tmp / "beads.ndx")},
           "reference_source": {"kind": "external", "bonded_terms": {
               "kind": "gromacs_itp", "path": str(tmp / "cg.itp"), "molecule_type": "CG"}},
           "output": {"out_dir": str(tmp / "out")}}
    code, doc = s.cg_agent_run(json.dumps(req))
    if code:
        return doc["error"]["message"]
    return json.loads((tmp / "out" / "n_reference_targets.json").read_text())["bonds"]


STRUCTURE_ROUTES = [registry, packmol_input, structure_writer_template, pack_agent, cg_readiness]
ALL_ROUTES = STRUCTURE_ROUTES + [from_file, trajectory_auto, frame_editor, mapped_trajectory]


def outcome(route, path, tmp):
    tmp.mkdir()
    got = quiet(lambda: route(str(path), tmp))
    return got.replace(str(path), "PATH") if isinstance(got, str) else got


@pytest.mark.parametrize("name,usual,routes", [
    ("w.data", "w.lmp", STRUCTURE_ROUTES),
    ("w.arc", "w.txyz", STRUCTURE_ROUTES),
    ("w.pdb.gz", "w.pdb", ALL_ROUTES),  # plain text under a compression suffix
    ("W.PDB.BZ2", "w.pdb", ALL_ROUTES),
])
def test_a_name_reads_as_its_usual_name_on_every_route(name, usual, routes, tmp_path):
    text = TEXTS[usual.split(".")[1]]
    (tmp_path / name).write_text(text)
    (tmp_path / usual).write_text(text)
    for route in routes:
        got = outcome(route, tmp_path / name, tmp_path / f"{route.__name__}_name")
        want = outcome(route, tmp_path / usual, tmp_path / f"{route.__name__}_usual")
        assert isinstance(want, (list, tuple, dict)), (route.__name__, want)  # the usual name reads
        assert got == want, route.__name__


@pytest.mark.parametrize("name,compress,kind,tool", [
    ("z.pdb.gz", gzip.compress, "gzip", "gunzip PATH"),
    # the bytes tell, not the name; gunzip takes no file in place without .gz
    ("z.pdb", gzip.compress, "gzip", "gunzip -c PATH > DIR/plain.pdb"),
    ("z.pdb.lzma", lambda b: lzma.compress(b, format=lzma.FORMAT_ALONE), "lzma", "unlzma PATH"),
])
def test_a_compressed_file_is_refused_alike_on_every_route(name, compress, kind, tool, tmp_path):
    path = tmp_path / name
    path.write_bytes(compress(PDB.encode()))
    msg = (f"compressed input is not read: PATH is {kind}-compressed; decompress it first "
           f"({tool.replace('DIR', str(tmp_path))})")
    for route in ALL_ROUTES:
        got = outcome(route, path, tmp_path / route.__name__)
        assert got.removeprefix("parse error: ") == msg, route.__name__


def test_the_polymer_builder_reads_its_source_coordinates_alike(tmp_path):
    bundle = tmp_path / "source.bundle.json"
    s.build_agent_write_example_bundle(str(bundle))
    doc = json.loads(bundle.read_text())
    pdb = tmp_path / doc["artifacts"]["source_coordinates"]
    doc["artifacts"]["source_coordinates"] += ".gz"
    renamed = tmp_path / "renamed.bundle.json"
    renamed.write_text(json.dumps(doc))
    (tmp_path / f"{pdb.name}.gz").write_bytes(pdb.read_bytes())
    reports = [s.build_agent_inspect_source(str(b)) for b in (bundle, renamed)]
    assert reports[0][0] == reports[1][0] == 0
    assert {k: v for k, v in reports[0][1].items() if k != "artifacts"} == \
        {k: v for k, v in reports[1][1].items() if k != "artifacts"}
    (tmp_path / f"{pdb.name}.gz").write_bytes(gzip.compress(pdb.read_bytes()))
    code, report = s.build_agent_inspect_source(str(renamed))
    gz = tmp_path / f"{pdb.name}.gz"
    assert code == 2 and report["errors"][0]["message"] == (
        f"source coordinates could not be read: parse error: compressed input is not read: {gz} is "
        f"gzip-compressed; decompress it first (gunzip {gz})")


def writers(tmp):
    """Each writer that takes a path, as a call writing to it that gives None
    or the text of its refusal."""
    plain = tmp / "plain.pdb"
    plain.write_text(PDB)
    packed = s.pack_from_json(json.dumps({"box": {"size": [20, 20, 20]}, "seed": 1, "structures": [
        {"path": str(plain), "fixed": True, "positions": [[0, 0, 0]]}]}))

    def agent(path):
        req = {"schema_version": "kelm-pack.agent.v1", "run_id": "n",
               "components": [{"name": "m", "count": 1,
                               "source": {"kind": "artifact", "artifact": {"path": str(plain)}}}],
               "environment": {"box": {"mode": "fixed_size", "size_angstrom": [20.0] * 3, "shape": "cubic"},
                               "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                               "morphology": {"mode": "amorphous_bulk"}},
               "outputs": {"coordinates": path, "manifest": str(tmp / "agent" / "m.json")}}
        for run in (s.pack_agent_validate, s.pack_agent_run):
            code, env = run(json.dumps(req))
            if code:
                return (env.get("errors") or [env.get("error")])[0]["message"]
        return None

    def packmol(path):  # pack_from_inp checks the output it names; it writes none
        inp = tmp / "o.inp"
        inp.write_text(f"tolerance 2.0\nseed 1\noutput {path}\nstructure {plain}\nnumber 1\n"
                       "inside sphere 0 0 0 8\nend structure\n")
        s.pack_from_inp(str(inp))

    def call(write):
        return lambda path: quiet(lambda: write(path) and None)

    return {
        "pack_write_output": call(lambda p: s.pack_write_output(packed, "", p, 1.0, False, 0.0, False, False)),
        "pack_write_output pdb": call(
            lambda p: s.pack_write_output(packed, "pdb", p, 1.0, False, 0.0, False, False)),
        "pep_build": call(lambda p: s.pep_build(sequence="AG", output=p)),
        "packmol input": call(packmol),
        "pack agent": agent,
        "structure writer": call(lambda p: s.PyStructureWriter.open(str(plain), N).write_structure(
            p, np.zeros((N, 3), np.float32))),
        "trajectory writer": call(lambda p: s.PyTrajectoryWriter.open(p, "xtc", N)),
        "frame editor": call(lambda p: s.PyFrameEditor.run(str(plain), str(plain), p)),
    }


@pytest.mark.parametrize("name,plain,kind", [("o.pdb.gz", "o.pdb", "gzip"), ("o.XTC.zst", "o.XTC", "zstd"),
                                             ("o.gz", "o", "gzip")])
def test_no_writer_writes_to_a_compressed_name(name, plain, kind, tmp_path):
    path = tmp_path / name
    msg = (f"compressed output is not written: {path} names {kind} compression; write {tmp_path / plain} "
           f"and compress that ({kind} {tmp_path / plain})")
    for writer, write in writers(tmp_path).items():
        got = write(str(path))
        assert isinstance(got, str) and got.endswith(msg), (writer, got)
        assert not path.exists() and not (tmp_path / plain).exists(), writer


def test_data_writes_lammps_and_arc_is_refused_as_txyz_is(tmp_path):
    for writer, write in writers(tmp_path).items():
        if writer in ("pack_write_output", "pep_build", "packmol input", "pack agent"):  # by extension
            out = tmp_path / f"{writer.replace(' ', '_')}.data"
            got = write(str(out))
            if writer == "pep_build":  # LAMMPS data needs the box a peptide has not
                assert "lammps data: the structure has no box" in got and not out.exists()
            else:
                assert got is None, writer
            if out.exists():
                assert "\nAtoms" in out.read_text() and registry(str(out), tmp_path)[0], writer
            arc, txyz = (write(str(tmp_path / f"o.{ext}")) for ext in ("arc", "txyz"))
            assert "unsupported output format" in txyz and arc == txyz.replace("txyz", "arc"), writer
