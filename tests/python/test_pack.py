"""Packing tool functions over JSON configurations: normalised documents,
the packed-structure dict and the registration order."""
import inspect
import json
import re

import numpy as np
import pytest

import sylo_py as s

MINIMAL = json.dumps({"box": {"size": [10, 10, 10]}, "structures": [{"path": "w.pdb"}]})


def atoms_pdb(n):
    """n carbon atoms 2.5 A apart on a line."""
    return "".join(f"HETATM{i + 1:5d}  C   UNK A   1    {2.5 * i:8.3f}   0.000   0.000  1.00  0.00           C\n"
                   for i in range(n)) + "END\n"


@pytest.fixture(autouse=True)
def in_folder_with_templates(tmp_path, monkeypatch):
    """Normalisation reads the templates a configuration names, as the run does."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "w.pdb").write_text(atoms_pdb(1))


def test_normalized_minimal_config_has_every_key_in_order():
    doc = s.pack_config_normalize_json(MINIMAL)
    keys = list(doc)
    assert len(keys) == 47
    assert keys[:3] == ["box", "structures", "seed"] and keys[-1] == "output"
    assert (doc["seed"], doc["nloop"], doc["nloop0"], doc["gencan_maxit"]) == (1234567, 200, 20, 20)
    assert doc["fbins"] == 1.7320508
    assert len(doc["structures"][0]) == 30
    # The written digits are the shortest ones of the 32-bit value.
    for key in ("fbins", "discale", "precision", "movefrac"):
        x = doc[key]
        assert float(np.float32(x)) == float(np.float32(float(np.format_float_scientific(np.float32(x), unique=True))))
    again = s.pack_config_normalize_json(json.dumps(doc))
    assert again == doc


@pytest.mark.parametrize("value, text", [(0.1, "0.1"), (1e-7, "1e-7"), (1e13, "1e+13"), (123456789.0, "123456790.0")])
def test_float_forms(value, text):
    cfg = json.loads(MINIMAL)
    cfg["precision"] = value
    doc = s.pack_config_normalize_json(json.dumps(cfg))
    assert repr(doc["precision"]) == repr(float(text))
    digits = np.format_float_scientific(np.float32(value), unique=True)
    assert np.float32(float(text)) == np.float32(float(digits))


def test_parse_and_config_errors():
    with pytest.raises(RuntimeError, match=r"^pack config parse error: trailing characters at line 1 column"):
        s.pack_config_normalize_json(MINIMAL + " x")
    with pytest.raises(RuntimeError, match=r"^invalid config: "):
        s.pack_config_normalize_json(json.dumps({"box": {"size": [10, 10, 10]}, "structures": []}))
    with pytest.raises(TypeError):
        s.pack_from_json(3)


def test_pack_from_json_gives_the_structure_dict(tmp_path):
    atom = tmp_path / "na.pdb"
    atom.write_text("HETATM    1 NA   NA  A   1       0.000   0.000   0.000  1.00  0.00          NA\nEND\n")
    cfg = {"box": {"size": [12, 12, 12]}, "structures": [{"path": str(atom), "count": 20}], "seed": 7,
           "min_distance": 2.0}
    d = s.pack_from_json(json.dumps(cfg))
    assert list(d) == ["coords", "box", "name", "element", "resname", "resid", "chain", "segid", "charge",
                       "mol_id", "bonds", "record_kind", "ter_after", "insertion_code", "occupancy", "b_factor",
                       "radius", "atom_type", "bond_type", "angles", "dihedrals", "impropers", "coeffs",
                       "warnings"]
    assert d["warnings"] == []
    # A PDB template holds no radii and no LAMMPS typing.
    assert d["radius"] == [0.0] * 20
    assert [d[k] for k in ("atom_type", "bond_type", "angles", "dihedrals", "impropers", "coeffs")] == \
        [[], [], [], [], [], {}]
    assert d["coords"].dtype == np.float32 and d["coords"].shape == (20, 3)
    assert d["mol_id"] == list(range(1, 21))
    assert set(d["record_kind"]) == {"HETATM"}
    diff = d["coords"][:, None, :] - d["coords"][None, :, :]
    dist = np.sqrt((diff ** 2).sum(-1)) + np.eye(20) * 100
    assert dist.min() > 2.0 - 0.01
    again = s.pack_from_json(json.dumps(cfg))
    assert np.array_equal(again["coords"], d["coords"])


def test_signatures_and_order():
    assert str(inspect.signature(s.pack_from_json)) == "(json)"
    assert str(inspect.signature(s.pack_config_normalize_json)) == "(json)"
    order = ["pack_from_json", "pack_config_normalize_json", "pack_write_output", "pep_build", "pep_mutate"]
    assert [n for n in s.__all__ if n in order] == order


def small_result(n=3):
    return {"coords": np.arange(3 * n, dtype=np.float32).reshape(n, 3), "box": [10.0, 10.0, 10.0],
            "name": ["OW"] * n, "element": ["O"] * n, "resname": ["SOL"] * n, "resid": list(range(1, n + 1)),
            "chain": ["A"] * n}


def write(tmp_path, result, fmt="pdb", name="o.pdb", scale=1.0, flag=False):
    return s.pack_write_output(result, fmt, str(tmp_path / name), scale, flag, 0.0, flag, False)


def test_write_output_round_trip(tmp_path):
    atom = tmp_path / "na.pdb"
    atom.write_text("HETATM    1 NA   NA  A   1       0.000   0.000   0.000  1.00  0.00          NA\nEND\n")
    d = s.pack_from_json(json.dumps({"box": {"size": [12, 12, 12]}, "seed": 3,
                                     "structures": [{"path": str(atom), "count": 5}]}))
    out = write(tmp_path, d)
    assert out == {"path": str(tmp_path / "o.pdb"), "format": "pdb", "fallback_applied": False, "warnings": []}
    lines = [l for l in (tmp_path / "o.pdb").read_text().splitlines() if l.startswith("HETATM")]
    assert len(lines) == 5
    assert float(lines[0][30:38]) == pytest.approx(float(d["coords"][0, 0]), abs=1e-3)
    # An integer scale and NumPy booleans are accepted.
    assert write(tmp_path, small_result(), scale=1, flag=np.True_)["fallback_applied"] is False


@pytest.mark.parametrize("n,far,scale", [(100000, None, 1.0), (2, 10000.0, 1.0), (2, -1000.0, 1.0), (2, 1000.0, 10.0)])
def test_write_output_falls_back_to_mmcif_beyond_pdb_limits(tmp_path, n, far, scale):
    # Too many atoms, or a coordinate past its eight columns as written (after
    # the scale): no PDB line is widened, the structure goes to mmCIF.
    r = small_result(n)
    r["coords"] = np.zeros((n, 3), dtype=np.float32) + np.arange(n, dtype=np.float32)[:, None] * 1e-3
    if far is not None:
        r["coords"][1, 2] = far
    out = write(tmp_path, r, scale=scale)
    told = out.pop("warnings")
    assert out == {"path": str(tmp_path / "o.cif"), "format": "mmcif", "fallback_applied": True}
    assert (tmp_path / "o.cif").exists() and not (tmp_path / "o.pdb").exists()
    # The format written in place of the one asked is named, with the file.
    assert len(told) == 1 and told[0].startswith(f"{tmp_path / 'o.pdb'} does not fit PDB columns (")
    assert told[0].endswith(f"), so the structure was written as mmCIF to {tmp_path / 'o.cif'} and no PDB was written")


def edit(**kw):
    r = small_result()
    r.update(kw)
    return r


def mismatch(key, got, optional=True):
    """The refusal of a column of `got` values for the three atoms of small_result."""
    head = f"{key} length mismatch" if optional else f"pack result arrays must have matching length: {key} has"
    return (f"{head}{':' if optional else ''} {got} value{'' if got == 1 else 's'} for 3 atoms (coords has 3); give one per atom"
            + (", or an empty list for none" if optional else ""))


@pytest.mark.parametrize("result, message", [
    ({k: v for k, v in small_result().items() if k != "resname"}, "pack result missing 'resname'"),
    (edit(coords=np.zeros((3, 4), dtype=np.float32)), "coords must be (N, 3) array"),
    (edit(coords=np.zeros((3, 4))), "coords rows must have 3 values"),
    (edit(coords=[[0, 0]] * 3), "coords rows must have 3 values"),
    (edit(coords=np.zeros(9, dtype=np.float32)), "coords must be a numpy array or list of 3-float rows"),
    (edit(coords="abc"), "coords must be a numpy array or list of 3-float rows"),
    (edit(name=["OW"]), mismatch("name", 1, optional=False)),
    (edit(resid=[]), mismatch("resid", 0, optional=False)),
    (edit(segid=["A"]), mismatch("segid", 1)),
    (edit(charge=[0.0, 1.0]), mismatch("charge", 2)),
    (edit(mol_id=[1]), mismatch("mol_id", 1)),
    (edit(record_kind=["ATOM"]), mismatch("record_kind", 1)),
    (edit(insertion_code=["A"]), mismatch("insertion_code", 1)),
    (edit(occupancy=[1.0]), mismatch("occupancy", 1)),
    (edit(b_factor=[1.0] * 4), mismatch("b_factor", 4)),
    (edit(radius=np.ones(2)), mismatch("radius", 2)),
    (edit(bonds=[[0, 1, 2]]), "bond entries must have 2 indices"),
    (edit(bonds=[(0, 1, 2)]), "bond entries must have 2 indices"),
    (edit(bonds=[(0, 3)]), "bond index 3 out of range for 3 atoms"),
    (edit(ter_after=[7]), "ter_after index 7 out of range for 3 atoms"),
    (edit(box=(10, 10)), "box must be 3 lengths, 6 values (lengths and angles) or a 3x3 matrix"),
])
def test_write_output_refusals_write_nothing(tmp_path, result, message):
    with pytest.raises(RuntimeError) as e:
        write(tmp_path, result)
    assert str(e.value) == message
    assert not (tmp_path / "o.pdb").exists()


def test_write_output_accepted_forms(tmp_path):
    big = np.zeros((6, 3), dtype=np.float32)
    big[::2] = np.arange(9, dtype=np.float32).reshape(3, 3)
    r = edit(coords=big[::2], segid=[], segid_unused=None, bonds="xy", chain=["", "BC", "A"],
             record_kind=["HETATM", "HET", "hetatm"], box=None)
    write(tmp_path, r)
    lines = [l for l in (tmp_path / "o.pdb").read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
    assert [l[:6].strip() for l in lines] == ["HETATM", "HETATM", "ATOM"]
    assert [l[21] for l in lines] == ["A", "B", "A"]
    assert float(lines[1][30:38]) == 3.0
    assert write(tmp_path, edit(bonds=[(0, -1)]), name="b.pdb")["format"] == "pdb"
    with pytest.raises(TypeError, match="^argument 'scale': "):
        s.pack_write_output(small_result(), "pdb", str(tmp_path / "x.pdb"), "1", False, 0.0, False, False)
    with pytest.raises(TypeError):
        write(tmp_path, edit(name="OWOWOW"))
    assert str(inspect.signature(s.pack_write_output)) == (
        "(result, format, path, scale=None, add_box_sides=False, box_sides_fix=0.0, write_conect=False, "
        "hexadecimal_indices=False)")


INP = """# every keyword once
tolerance 2.0 ! comment
seed 5
output out.d/Mix
filetype pdb
maxit 30
nloop 40
nloop0 9
precision 0.01
discale 1.1
sidemax 1000
movefrac 0.05
fbins 1.5
writeout 10
short_tol_dist 1
short_tol_scale 3
iprint1 2
iprint2 -3
writecrd x.crd
restart_from a.rst
restart_to b.rst
avoid_overlap no
add_box_sides 1.0
check
chkgrad
packall
writebad
ignore_conect
movebadrandom
add_amber_ter
use_short_tol
disable_movebad
randominitialpoint
amber_ter_preserve
hexadecimal_indices
structure water.pdb
  number 10
  inside box 0 0 0 25 10 10
  outside sphere 5 5 5 2
  constrain_rotation x 90 -10
  resnumbers 2
  chain B
  segid W
  connect no
  norotate
  radius 1.2
  atoms 9 3
    radius 0.9
    fscale 2 1 2
    over plane 0 0 2 4
  end atoms
end structure
structure ion.pdb
  inside sphere 20 0 0 5
  fixed 1 2 3 0.1 0.2 0.3
  translate 1 1 1
end structure
"""


def config_of(tmp_path, text, name="a.inp"):
    p = tmp_path / name
    p.write_text(text)
    return s.pack_config_from_inp(str(p))


def test_config_from_inp_reads_every_keyword(tmp_path):
    doc = config_of(tmp_path, INP)
    assert len(doc) == 47
    assert doc["output"] == {"path": "out.d/Mix", "format": "pdb", "scale": None}
    assert (doc["seed"], doc["maxit"], doc["gencan_maxit"], doc["iprint2"]) == (5, 30, 30, -3)
    assert doc["avoid_overlap"] is False and doc["add_box_sides_fix"] == 1.0
    assert doc["pbc"] is False and doc["pbc_min"] == [0.0, -5.0, -5.0] and doc["pbc_max"] == [25.0, 10.0, 10.0]
    w, ion = doc["structures"]
    assert (w["count"], w["chain"], w["segid"], w["connect"], w["rotate"], w["resnumbers"]) == (10, "B", "W", False,
                                                                                                 False, 2)
    assert [np.float32(x) for x in w["rot_bounds"][2]] == [np.float32(1.3962635), np.float32(1.7453293)]
    assert w["rot_bounds"][0] == [-3.1415927, 3.1415927]
    assert w["atom_overrides"][0]["indices"] == list(range(3, 10)) and w["atom_overrides"][0]["radius"] == 0.9
    assert w["atom_overrides"][1]["indices"] == [1, 2]
    assert w["atom_constraints"][0] == {"indices": list(range(3, 10)), "constraint": {
        "mode": "above", "shape": "plane", "point": [0.0, 0.0, 2.0], "normal": [0.0, 0.0, 2.0]}}
    assert w["constraints"][1] == {"mode": "outside", "shape": "sphere", "center": [5.0, 5.0, 5.0], "radius": 2.0}
    assert ion["fixed"] and ion["positions"] == [[1.0, 2.0, 3.0]] and ion["translate"] == [1.0, 1.0, 1.0]
    assert [np.float32(x) for x in ion["fixed_eulers"][0]] == [np.float32(0.1), np.float32(0.2), np.float32(0.3)]
    # The written document reads back through the JSON road, with the files it names.
    (tmp_path / "water.pdb").write_text(atoms_pdb(9))
    (tmp_path / "ion.pdb").write_text(atoms_pdb(1))
    (tmp_path / "a.rst").write_text("5 0 0 0 0 0\n" * 11)
    assert s.pack_config_normalize_json(json.dumps(doc))["structures"][0]["count"] == 10


BASE = "tolerance 2\noutput o.pdb\nstructure w.pdb\n"


@pytest.mark.parametrize("text, message", [
    ("", "tolerance not set in input"),
    ("# only\n", "tolerance not set in input"),
    ("tolerance 2\n", "output not set in input"),
    ("end\n", "unrecognized keyword: end"),
    (BASE + "number 0\n", "value must be positive"),
    (BASE + "number 2.5\n", "invalid integer: 2.5"),
    (BASE + "number\n", "missing value"),
    ("tolerance 2.0d0\n", "invalid float: 2.0d0"),
    ("pbc 1 2 3 4\n", "pbc requires 3 or 6 values"),
    (BASE + "atoms 0 4\n", "value must be positive"),
    (BASE + "atoms\n", "atoms block missing indices"),
    (BASE + "atoms 1 9000000000000000000\n", "atoms range too large"),
    (BASE + "atoms 2\nnumber 3\n", "unknown atoms keyword number"),
    (BASE + "resnumbers 4294967298\n", "invalid integer: 4294967298"),
    ("iprint1 -2147483649\n", "invalid integer: -2147483649"),
    ("structure\n", "structure requires a path"),
    ("output\n", "output requires path"),
    (BASE + "translate 1 2\n", "translate requires x y z"),
    (BASE + "fixed 1 2\n", "fixed requires x y z"),
    (BASE + "constrain_rotation x 1\n", "constrain_rotation requires axis center delta"),
    (BASE + "constrain_rotation q 0 5\n", "invalid rotation axis"),
    (BASE + "inside\n", "constraint shape missing"),
    (BASE + "inside torus 1\n", "unsupported constraint shape: torus"),
    (BASE + "inside sphere 0 0 0\n", "sphere requires center and radius"),
    (BASE + "inside ellipsoid 0 0 0 1 2 3\n", "ellipsoid requires center and radii"),
    (BASE + "inside box 0 0 0 10 10 ten\n", "invalid float: ten"),
    ("number 3\n", "unrecognized keyword: number"),
    # A line is capped at 64 KiB, comments included; a long keyword is quoted cut.
    ("tolerance 2\n\n" + "x" * 65537 + "\n", "line 3 is longer than 64 KiB"),
    ("tolerance 2 #" + "x" * 65536 + "\n", "line 1 is longer than 64 KiB"),
    ("x" * 300 + "\n", "unrecognized keyword: " + "x" * 200 + "\u2026 (300 bytes)"),
])
def test_inp_messages(tmp_path, text, message):
    with pytest.raises(RuntimeError) as e:
        config_of(tmp_path, text)
    assert str(e.value) == "parse error: " + message


def test_inp_forms(tmp_path):
    doc = config_of(tmp_path, "TOLERANCE 2.0#x\noutput ./mixture\npbc 10 none 20 30\nseed -5\n"
                              "structure w.pdb\ninside BOX 0 0 0 10 10 10\ninside cube 5 5 5 10\n"
                              "below plane 0 0 0 5\ninside ellipsoid 0 0 0 1 2 3 x\n"
                              "inside cylinder 0 0 0 0 0 1 5 20\nbelow xygauss 0 0 5 5 10 2\nend structure\n"
                              "tolerance 3\n")
    assert doc["min_distance"] == 3.0 and doc["seed"] == 0
    assert doc["output"]["format"] == "pdb"
    assert (doc["pbc"], doc["pbc_min"], doc["pbc_max"]) == (True, [0.0, 0.0, 0.0], [10.0, 20.0, 30.0])
    c = doc["structures"][0]["constraints"]
    assert c[1] == {"mode": "inside", "shape": "cube", "center": [5.0, 5.0, 5.0], "side": 10.0}
    assert c[2]["point"] == [0.0, 0.0, 5.0] and c[2]["normal"] == [0.0, 0.0, 0.0]
    assert c[3]["radii"] == [1.0, 2.0, 3.0]
    assert c[4] == {"mode": "inside", "shape": "cylinder", "base": [0.0, 0.0, 0.0], "axis": [0.0, 0.0, 1.0],
                    "radius": 5.0, "height": 20.0}
    assert c[5] == {"mode": "below", "shape": "xygauss", "center": [0.0, 0.0], "sigma": [5.0, 5.0], "z0": 10.0,
                    "amplitude": 2.0}
    with pytest.raises(RuntimeError, match="^pack inp read error: "):
        s.pack_config_from_inp(str(tmp_path / "missing.inp"))
    (tmp_path / "bad.inp").write_bytes(b"tolerance 2\xff\n")
    with pytest.raises(RuntimeError, match="^pack inp read error: stream did not contain valid UTF-8$"):
        s.pack_config_from_inp(str(tmp_path / "bad.inp"))


def test_pack_from_inp_packs(tmp_path):
    (tmp_path / "na.pdb").write_text(
        "HETATM    1 NA   NA  A   1       0.000   0.000   0.000  1.00  0.00          NA\nEND\n")
    inp = tmp_path / "p.inp"
    inp.write_text(f"tolerance 2.0\nseed 11\noutput {tmp_path}/o.pdb\nstructure {tmp_path}/na.pdb\n"
                   "number 30\ninside sphere 0 0 0 8\nend structure\n")
    d = s.pack_from_inp(str(inp))
    assert d["coords"].shape == (30, 3)
    assert np.linalg.norm(d["coords"], axis=1).max() < 8.0 + 0.01
    # A section left open, or one opened inside another, is refused as Packmol
    # refuses it, naming the lines.
    body = f"tolerance 2.0\noutput {tmp_path}/o.pdb\nstructure {tmp_path}/na.pdb\nnumber 30\n"
    for text, message in [
            (body + f"structure {tmp_path}/na.pdb\nnumber 3\nend structure\n",
             'structure at line 5 starts inside the structure of line 3: end that one with "end structure" first'),
            (body, 'structure of line 3 has no "end structure"')]:
        inp.write_text(text)
        with pytest.raises(RuntimeError, match="^parse error: " + re.escape(message) + "$"):
            s.pack_from_inp(str(inp))


def test_placement_failures_name_the_numbers_that_decided(tmp_path):
    rod = tmp_path / "rod.pdb"
    rod.write_text("HETATM    1 C1   ROD A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                   "HETATM    2 C2   ROD A   1       8.000   0.000   0.000  1.00  0.00           C\nEND\n")
    small = {"box": {"size": [6, 7, 8]}, "structures": [{"path": str(rod)}], "seed": 1}
    with pytest.raises(RuntimeError, match=r"^invalid config: structure radius exceeds box size: structure radius 4 A, "
                                           r"box edges 6 x 7 x 8 A \(twice the radius reaches the x edge of 6 A\)$"):
        s.pack_from_json(json.dumps(small))
    box = {"mode": "inside", "shape": "box", "min": [0, 0, 0], "max": [2, 20, 20]}
    tight = {"box": {"size": [20, 20, 20]}, "seed": 1, "max_attempts": 40,
             "structures": [{"path": str(rod), "constraints": [box]}]}
    with pytest.raises(RuntimeError, match=(
            r"^placement failed: failed to place structure .*rod\.pdb: all 40 trials violated its constraints; "
            r"structure radius 4 A, box edges 20 x 20 x 20 A, centres drawn in the whole box; "
            r"last trial rejected by inside box \(0, 0, 0\) to \(2, 20, 20\)$")):
        s.pack_from_json(json.dumps(tight))
    fixed = {"box": {"size": [20, 20, 20]}, "seed": 1,
             "structures": [{"path": str(rod), "fixed": True, "positions": [[10, 10, 10]], "constraints": [box]}]}
    with pytest.raises(RuntimeError, match=r"^placement failed: fixed placement violates constraints: copy 1 of "
                                           r".*rod\.pdb at \(10, 10, 10\) rejected by inside box \(0, 0, 0\) to "
                                           r"\(2, 20, 20\)$"):
        s.pack_from_json(json.dumps(fixed))
