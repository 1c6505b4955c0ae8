"""Packing tool functions over JSON configurations: normalised documents,
the packed-structure dict and the registration order."""
import inspect
import json

import numpy as np
import pytest

import sylo_py as s

MINIMAL = json.dumps({"box": {"size": [10, 10, 10]}, "structures": [{"path": "w.pdb"}]})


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
                       "mol_id", "bonds", "record_kind", "ter_after"]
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
    assert out == {"path": str(tmp_path / "o.pdb"), "format": "pdb", "fallback_applied": False}
    lines = [l for l in (tmp_path / "o.pdb").read_text().splitlines() if l.startswith("HETATM")]
    assert len(lines) == 5
    assert float(lines[0][30:38]) == pytest.approx(float(d["coords"][0, 0]), abs=1e-3)
    # An integer scale and NumPy booleans are accepted.
    assert write(tmp_path, small_result(), scale=1, flag=np.True_)["fallback_applied"] is False


def test_write_output_falls_back_to_mmcif_beyond_pdb_limits(tmp_path):
    n = 100000
    r = small_result(n)
    r["coords"] = np.zeros((n, 3), dtype=np.float32) + np.arange(n, dtype=np.float32)[:, None] * 1e-3
    out = write(tmp_path, r)
    assert out == {"path": str(tmp_path / "o.cif"), "format": "mmcif", "fallback_applied": True}
    assert (tmp_path / "o.cif").exists() and not (tmp_path / "o.pdb").exists()


def edit(**kw):
    r = small_result()
    r.update(kw)
    return r


@pytest.mark.parametrize("result, message", [
    ({k: v for k, v in small_result().items() if k != "resname"}, "pack result missing 'resname'"),
    (edit(coords=np.zeros((3, 4), dtype=np.float32)), "coords must be (N, 3) array"),
    (edit(coords=np.zeros((3, 4))), "coords rows must have 3 values"),
    (edit(coords=[[0, 0]] * 3), "coords rows must have 3 values"),
    (edit(coords=np.zeros(9, dtype=np.float32)), "coords must be a numpy array or list of 3-float rows"),
    (edit(coords="abc"), "coords must be a numpy array or list of 3-float rows"),
    (edit(name=["OW"]), "pack result arrays must have matching length"),
    (edit(segid=["A"]), "segid length mismatch"),
    (edit(charge=[]), "charge length mismatch"),
    (edit(mol_id=[1]), "mol_id length mismatch"),
    (edit(record_kind=["ATOM"]), "record_kind length mismatch"),
    (edit(bonds=[[0, 1, 2]]), "bond entries must have 2 indices"),
    (edit(bonds=[(0, 1, 2)]), "bond entries must have 2 indices"),
    (edit(bonds=[(0, 3)]), "bond index 3 out of range for 3 atoms"),
    (edit(ter_after=[7]), "ter_after index 7 out of range for 3 atoms"),
    (edit(box=(10, 10)), "box must be a 3-length sequence"),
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
        "(result, format, path, scale, add_box_sides, box_sides_fix, write_conect, hexadecimal_indices)")
