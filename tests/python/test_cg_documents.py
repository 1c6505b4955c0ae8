"""CG file documents (target sets, checkpoints, build, simulate, molecule
definition) read through the test-only extension."""
import json

import pytest

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_read_document"):
    pytest.skip("built without kelm-cg", allow_module_level=True)


@pytest.mark.parametrize(
    "kind, text, echo",
    [
        ("build", '{"system":{"box_size_angstrom":[120,120,90]},"membranes":[]}', None),
        ("simulate", '["kelm-cg.simulate.v1",null,"gromacs",["c.gro","t.top"],[[]]]', None),
        ("molecule_definition", '{"beads":[["BB",[0,0,1],-1]]}',
         {"schema_version": "kelm-cg.molecule_definition.v1",
          "beads": [{"name": "BB", "offset_angstrom": [0.0, 0.0, 1.0], "charge_e": -1.0}],
          "residues": [], "bonds": [], "angles": [], "dihedrals": []}),
        ("objective_result", '{"status":"timed_out","objective":2}',
         {"objective": 2.0, "metrics": {}, "status": "timed_out"}),
    ],
)
def test_documents_read(kind, text, echo):
    assert t.cg_read_document(kind, text) is None
    if echo is not None:
        assert json.loads(t.cg_read_document(kind, text, echo=True)) == echo


@pytest.mark.parametrize(
    "kind, text, message",
    [
        ("simulate", "[]", "invalid length 1, expected an array of 7 values at line 1 column 2"),
        ("reference_targets", '{"version": -1}', "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 14"),
        ("bo_checkpoint", "{", "EOF while parsing an object at line 1 column 1"),
        ("molecule_definition", '{"beads": [{"name": 1}]}', "invalid type: integer `1`, expected a string at line 1 column 21"),
    ],
)
def test_document_faults(kind, text, message):
    with pytest.raises(ValueError) as e:
        t.cg_read_document(kind, text)
    assert str(e.value) == message


def test_unknown_kind_and_wrong_type():
    with pytest.raises(ValueError, match="unknown document kind 'nope'"):
        t.cg_read_document("nope", "{}")
    with pytest.raises(TypeError):
        t.cg_read_document("build", 3)
