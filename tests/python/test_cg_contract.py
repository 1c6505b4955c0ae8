"""The CG agent run entry through the test-only extension (stand-in validation and pipeline)."""
import json
import sys

import pytest

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_run_entry"):
    pytest.skip("built without kelm-cg", allow_module_level=True)


def events(err):
    return [json.loads(line) for line in err.splitlines() if line]


@pytest.mark.parametrize(
    "text, outcome, code, events_seen",
    [
        ("", "ok", 2, []),
        ('{"name":"pe"} {}', "ok", 2, []),
        ('{"name":"pe","extra":1}', "ok", 2, []),
        ('{"name":"pe"}', "invalid", 2, []),
        ('{"name":"pe"}', "fail", 1, ["operation_started", "error"]),
        ('{"name":"pe"}', "ok", 0, ["operation_started", "operation_complete"]),
    ],
)
def test_run_entry_codes_and_events(capfd, text, outcome, code, events_seen):
    print("before", file=sys.stderr, end="")
    got, doc = t.cg_run_entry(text, stream_ndjson=True, outcome=outcome)
    out, err = capfd.readouterr()
    assert got == code == doc["exit_code"]
    assert err.startswith("before")
    assert [e["event"] for e in events(err[len("before"):])] == events_seen
    assert list(doc) == sorted(doc)
    if code == 2:
        assert "name" not in doc and "elapsed_ms" not in doc
        assert doc["error"]["code"] == "kelm_cg.invalid_request"
    if code == 1:
        assert doc["name"] == "pe" and doc["elapsed_ms"] >= 0
        assert doc["error"] == {"code": "kelm_cg.run_failed", "message": "pipeline failed"}
    # Without streaming nothing reaches standard error.
    t.cg_run_entry(text, outcome=outcome)
    assert capfd.readouterr().err == ""


def test_run_entry_messages():
    assert t.cg_run_entry("")[1]["error"]["message"] == (
        "invalid JSON request: EOF while parsing a value at line 1 column 0")
    assert t.cg_run_entry('{"name":"pe"}', outcome="invalid")[1]["error"] == {
        "code": "kelm_cg.invalid_request", "message": "/name is required", "path": "/name"}
    code, doc = t.cg_run_entry('["kelm-cg.agent.v1","pe"]')
    assert code == 0 and list(doc)[:3] == ["artifact_paths", "artifacts", "bead_count"]
    with pytest.raises(TypeError):
        t.cg_run_entry(3)
