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
    names = [n for n in s.__all__ if n in ("pack_from_json", "pack_config_normalize_json", "pep_build", "pep_mutate")]
    assert names == ["pack_from_json", "pack_config_normalize_json", "pep_build", "pep_mutate"]
