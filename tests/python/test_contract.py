"""The analysis agent contract: event and result validation, the schema
documents (against golden texts and jsonschema), the catalog and the
capabilities document."""
import hashlib
import inspect
import json
import re

import jsonschema
import pytest

import sylo_py as s

V = "kelm-md.agent.v1"
EVENTS = ("run_started, analysis_started, checkpoint, analysis_completed, analysis_failed, "
          "run_completed, run_failed")


def issue(report):
    assert report["valid"] is False and report["status"] == "error"
    assert len(report["errors"]) == 1 and report["warnings"] == []
    e = report["errors"][0]
    assert e["code"] == "E_SCHEMA_VALIDATION" and e["context"] == {}
    return e["path"], e["message"]


ENVELOPE = {"schema_version": "v1", "status": "ok", "exit_code": 0, "analysis_count": 1,
            "started_at": "a", "finished_at": "b", "elapsed_ms": 5}
PAYLOAD = {"code": "E_INTERNAL", "message": "boom"}
STARTED = {"event": "run_started", "config_path": "run.json", "dry_run": False, "analysis_count": 2,
           "completed": 0, "total": 2, "progress_pct": 0}
FAILED = {"event": "analysis_failed", "error": PAYLOAD, "completed": 1, "total": 2, "progress_pct": 50}


def with_(base, **kw):
    out = dict(base)
    out.update(kw)
    return out


EVENT_FAULTS = [
    ("[]", "", "run event payload must be an object"),
    ("null", "", "run event payload must be an object"),
    ("{}", "/event", "run event payload missing required `event` field"),
    ('{"event": 5}', "/event", "run event `event` must be a string"),
    ('{"event": "Run_started"}', "/event", f"unsupported run event: Run_started; expected one of {EVENTS}"),
    ('{"event": "run_started "}', "/event", f"unsupported run event: run_started ; expected one of {EVENTS}"),
    ('{"event": ""}', "/event", f"unsupported run event: ; expected one of {EVENTS}"),
]


@pytest.mark.parametrize("text,path,message", EVENT_FAULTS)
def test_event_dispatch_faults(text, path, message):
    assert issue(s.kelm_md_agent_validate_event(text)) == (path, message)


def event_faults():
    no_config = {k: v for k, v in STARTED.items() if k != "config_path"}
    yield no_config, "", "missing field `config_path`"
    p = with_(STARTED, index=-1, event="analysis_started", analysis="a", out="o")
    yield p, "/index", "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"
    p = with_(p, index=1.0)
    yield p, "/index", "invalid type: floating point `1.0`, expected an integer from 0 to 18446744073709551615"
    p = with_(STARTED, progress_pct=None)
    yield p, "/progress_pct", "invalid type: null, expected a number"
    p = with_(STARTED, dry_run="no")
    yield p, "/dry_run", 'invalid type: string "no", expected a boolean'
    # Two bad members: the first in key order is reported.
    p = with_(FAILED, error={"code": "nope", "message": "m"}, progress_pct="x")
    yield p, "/error/code", ("unknown variant `nope`, expected one of `E_CONFIG_LOAD`, `E_CONFIG_VALIDATION`, "
                            "`E_CONFIG_VERSION`, `E_CONFIG_MISSING_FIELD`, `E_ANALYSIS_UNKNOWN`, `E_ANALYSIS_SPEC`, "
                            "`E_SELECTION_EMPTY`, `E_SELECTION_INVALID`, `E_SYSTEM_LOAD`, `E_TRAJECTORY_LOAD`, "
                            "`E_TRAJECTORY_EOF`, `E_RUNTIME_EXEC`, `E_OUTPUT_DIR`, `E_OUTPUT_WRITE`, "
                            "`E_DEVICE_UNAVAILABLE`, `E_ATLAS_FETCH`, `E_INPUT_MISSING`, `E_UNSUPPORTED_FORMAT`, "
                            "`E_TOPOLOGY_TRAJECTORY_MISMATCH`, `E_TOPOLOGY_ATOM_MISSING`, `E_NO_FRAMES`, "
                            "`E_EXTERNAL_TABLE_LOAD`, `E_EXTERNAL_TABLE_COLUMN`, `E_PLOT_RENDER`, "
                            "`E_BUNDLE_PARTIAL`, `E_INTERNAL`")
    p = {k: v for k, v in FAILED.items() if k != "error"}
    yield p, "", "missing field `error`"
    p = with_(STARTED, event="analysis_completed", index=0, analysis="rdf", out="o", status="error")
    yield p, "/status", "unknown variant `error`, expected `ok` or `dry_run`"
    env = with_(ENVELOPE, results=[{"analysis": "rdf", "out": "o", "status": "error"}])
    p = {"event": "run_completed", "final_envelope": env}
    yield p, "/final_envelope/results/0/status", (
        "unknown variant `error`, expected `ok` or `dry_run`")
    p = {"event": "run_failed", "final_envelope": with_(ENVELOPE, error=PAYLOAD)}
    yield p, "/final_envelope/status", "unknown variant `ok`, expected `error`"


@pytest.mark.parametrize("payload,path,message", list(event_faults()))
def test_event_reader_faults(payload, path, message):
    assert issue(s.kelm_md_agent_validate_event(json.dumps(payload))) == (path, message)


def test_event_normalisation():
    r = s.kelm_md_agent_validate_event(json.dumps(with_(STARTED, note=1, eta_ms=None, run_id=None)))
    assert list(r) == ["errors", "normalized_event", "schema_version", "status", "valid", "warnings"]
    assert r["valid"] and r["status"] == "ok" and r["errors"] == [] and r["schema_version"] == V
    ev = r["normalized_event"]
    assert ev == {"analysis_count": 2, "completed": 0, "config_path": "run.json", "dry_run": False,
                  "event": "run_started", "progress_pct": 0.0, "total": 2}
    assert isinstance(ev["progress_pct"], float) and list(ev) == sorted(ev)
    r = s.kelm_md_agent_validate_event(json.dumps(
        {"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf", "frames_processed": 10,
         "progress_pct": None, "frames_total": 18446744073709551615}))
    assert r["normalized_event"] == {"analysis_index": 0, "analysis_name": "rdf", "event": "checkpoint",
                                     "frames_processed": 10, "frames_total": 18446744073709551615}
    # Extras survive inside the payload of a failed-analysis event, not at its top.
    r = s.kelm_md_agent_validate_event(json.dumps(with_(FAILED, note=1, error=with_(PAYLOAD, hint="x"))))
    assert r["normalized_event"] == {"completed": 1, "error": {"code": "E_INTERNAL", "context": {}, "hint": "x",
                                                               "message": "boom"},
                                     "event": "analysis_failed", "progress_pct": 50.0, "total": 2}


RESULT_FAULTS = [
    ("5", "", "run result payload must be an object"),
    ("{}", "/status", "run result payload missing required `status` field"),
    ('{"status": 1}', "/status", "run result `status` must be a string"),
    ('{"status": "OK"}', "/status", "unsupported run result status: OK; expected one of ok, dry_run, error"),
]


@pytest.mark.parametrize("text,path,message", RESULT_FAULTS)
def test_result_dispatch_faults(text, path, message):
    assert issue(s.kelm_md_agent_validate_result(text)) == (path, message)


def test_result_envelopes():
    p = with_(ENVELOPE, exit_code=256)
    assert issue(s.kelm_md_agent_validate_result(json.dumps(p))) == (
        "/exit_code", "invalid value: integer `256`, expected an integer from 0 to 255")
    err = with_(ENVELOPE, status="error", exit_code=256, error=with_(PAYLOAD, details=None), extra_key=[1])
    r = s.kelm_md_agent_validate_result(json.dumps(err))
    assert r["valid"] and r["normalized_result"]["exit_code"] == 256
    assert r["normalized_result"]["extra_key"] == [1]
    assert r["normalized_result"]["error"] == {"code": "E_INTERNAL", "context": {}, "message": "boom"}
    no_error = with_(ENVELOPE, status="error")
    assert issue(s.kelm_md_agent_validate_result(json.dumps(no_error))) == (
        "", "missing field `error`")
    r = s.kelm_md_agent_validate_result(json.dumps(with_(ENVELOPE, run_id=None, error="kept")))
    assert list(r) == ["errors", "normalized_result", "schema_version", "status", "valid", "warnings"]
    assert r["normalized_result"] == with_(ENVELOPE, error="kept", results=[], warnings=[])
    assert list(r["normalized_result"]) == sorted(r["normalized_result"])


def test_json_text_faults_raise():
    for fn in (s.kelm_md_agent_validate_event, s.kelm_md_agent_validate_result):
        with pytest.raises(RuntimeError, match=r"^EOF while parsing an object at line 1 column 1$"):
            fn("{")
        with pytest.raises(RuntimeError, match=r"^trailing characters at line 1 column 4$"):
            fn("{} x")
        with pytest.raises(RuntimeError, match=r"^recursion limit exceeded"):
            fn("[" * 128 + "]" * 128)
        with pytest.raises(TypeError, match="json"):
            fn(json=5)
        with pytest.raises(TypeError):
            fn()
    # A repeated key is judged on its last value.
    r = s.kelm_md_agent_validate_event('{"event": "x", "event": "checkpoint", "analysis_index": 0, '
                                       '"analysis_name": "a", "frames_processed": 1}')
    assert r["valid"]


def test_signatures():
    sigs = {"kelm_md_agent_contract_catalog": "()", "kelm_md_agent_plan_schema": "(name)",
            "kelm_md_agent_capabilities": "()", "kelm_md_agent_schema": "(kind='request')",
            "kelm_md_agent_validate_result": "(json)", "kelm_md_agent_validate_event": "(json)"}
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(s, name))) == sig
        assert name in s.__all__
    order = [n for n in s.__all__ if n in sigs]
    assert order == list(sigs)
    with pytest.raises(TypeError):
        s.kelm_md_agent_capabilities(1)


# ---------------------------------------------------------------- schemas ---
# Golden texts written from the contract's type tables.
STR = '{"type":"string"}'
OSTR = '{"type":["string","null"]}'
U64 = '{"format":"uint64","minimum":0.0,"type":"integer"}'
OU64 = '{"format":"uint64","minimum":0.0,"type":["integer","null"]}'
ONZ = '{"format":"uint64","minimum":1.0,"type":["integer","null"]}'
U8 = '{"format":"uint8","minimum":0.0,"type":"integer"}'
F64 = '{"format":"double","type":"number"}'
OF64 = '{"format":"double","type":["number","null"]}'
BOOL = '{"type":"boolean"}'
OOBJ = '{"additionalProperties":true,"type":["object","null"]}'
STRLIST = '{"items":{"type":"string"},"type":"array"}'
NULL = '{"type":"null"}'


def ref(t):
    return '{"$ref":"#/$defs/%s"}' % t


def oref(t):
    return '{"anyOf":[%s,%s]}' % (ref(t), NULL)


def enum(*names):
    return '{"enum":[%s],"type":"string"}' % ",".join(json.dumps(n) for n in names)


def record(props, required=(), additional=None):
    out = "{"
    if additional is not None:
        out += '"additionalProperties":%s,' % ("true" if additional else "false")
    out += '"properties":{%s},' % ",".join('"%s":%s' % (k, props[k]) for k in sorted(props))
    if required:
        out += '"required":[%s],' % ",".join('"%s"' % r for r in sorted(required))
    return out + '"type":"object"}'


def envelope(status, exit_code, extra=None):
    props = {"analysis_count": U64, "elapsed_ms": U64, "exit_code": exit_code, "finished_at": STR,
             "output_dir": OSTR, "results": '{"default":[],"items":%s,"type":"array"}' % ref("RunResultEntry"),
             "run_id": OSTR, "schema_version": STR, "started_at": STR, "status": ref(status), "system": OOBJ,
             "trajectory": OOBJ, "warnings": '{"default":[],"items":{"type":"string"},"type":"array"}'}
    req = ["analysis_count", "elapsed_ms", "exit_code", "finished_at", "schema_version", "started_at", "status"]
    if extra:
        props["error"] = ref("RunErrorPayload")
        req.append("error")
    return record(props, req, True)


CODES = ["E_CONFIG_LOAD", "E_CONFIG_VALIDATION", "E_CONFIG_VERSION", "E_CONFIG_MISSING_FIELD",
         "E_ANALYSIS_UNKNOWN", "E_ANALYSIS_SPEC", "E_SELECTION_EMPTY", "E_SELECTION_INVALID", "E_SYSTEM_LOAD",
         "E_TRAJECTORY_LOAD", "E_TRAJECTORY_EOF", "E_RUNTIME_EXEC", "E_OUTPUT_DIR", "E_OUTPUT_WRITE",
         "E_DEVICE_UNAVAILABLE", "E_ATLAS_FETCH", "E_INPUT_MISSING", "E_UNSUPPORTED_FORMAT",
         "E_TOPOLOGY_TRAJECTORY_MISMATCH", "E_TOPOLOGY_ATOM_MISSING", "E_NO_FRAMES", "E_EXTERNAL_TABLE_LOAD",
         "E_EXTERNAL_TABLE_COLUMN", "E_PLOT_RENDER", "E_BUNDLE_PARTIAL", "E_INTERNAL"]

RESULT_DEFS = {
    "ArtifactCompanionMetadata": record({"columns": STRLIST, "format": STR, "path": STR, "role": STR,
                                         "source_key": OSTR}, ["format", "path", "role"]),
    "ArtifactMetadata": record({
        "bytes": U64, "companions": '{"items":%s,"type":["array","null"]}' % ref("ArtifactCompanionMetadata"),
        "description": OSTR, "fields": '{"items":{"type":"string"},"type":["array","null"]}', "format": STR,
        "kind": OSTR, "path": STR,
        "plot_recommendations": '{"items":%s,"type":["array","null"]}' % ref("PlotRecommendation"),
        "preview_stats": OOBJ, "sha256": STR,
        "units": '{"additionalProperties":{"type":"string"},"type":["object","null"]}'},
        ["bytes", "format", "path", "sha256"], True),
    "ErrorCode": enum(*CODES),
    "ErrorStatus": enum("error"),
    "PlotAxisSpec": record({"field": STR, "source": OSTR, "units": OSTR}, ["field"]),
    "PlotRecommendation": record({"artifact": OSTR, "plot_type": STR,
                                  "shape": '{"items":%s,"type":["array","null"]}' % U64, "title": STR,
                                  "x": oref("PlotAxisSpec"), "y": oref("PlotAxisSpec"), "z": oref("PlotAxisSpec")},
                                 ["plot_type", "title"], True),
    "RunErrorEnvelope": envelope("ErrorStatus", U64, extra=True),
    "RunErrorPayload": record({"code": ref("ErrorCode"),
                               "context": '{"additionalProperties":true,"default":{},"type":"object"}',
                               "details": "true", "message": STR, "traceback": OSTR}, ["code", "message"], True),
    "RunResultEntry": record({"analysis": STR, "artifact": oref("ArtifactMetadata"), "out": STR,
                              "status": ref("RunResultStatus")}, ["analysis", "out", "status"], True),
    "RunResultStatus": enum("ok", "dry_run"),
    "RunSuccessEnvelope": envelope("SuccessStatus", U8),
    "SuccessStatus": enum("ok", "dry_run"),
}
EVENT_KINDS = {"RunStartedEvent": "run_started", "AnalysisStartedEvent": "analysis_started",
               "CheckpointEvent": "checkpoint", "AnalysisCompletedEvent": "analysis_completed",
               "AnalysisFailedEvent": "analysis_failed", "RunCompletedEvent": "run_completed",
               "RunFailedEvent": "run_failed"}
PROGRESS = {"completed": U64, "total": U64, "progress_pct": F64, "eta_ms": OU64}
EVENT_DEFS = dict(RESULT_DEFS)
EVENT_DEFS.update({k + "Kind": enum(v) for k, v in EVENT_KINDS.items()})
EVENT_DEFS.update({
    "RunStartedEvent": record(dict(PROGRESS, event=ref("RunStartedEventKind"), run_id=OSTR, config_path=STR,
                                   dry_run=BOOL, analysis_count=U64),
                              ["analysis_count", "completed", "config_path", "dry_run", "event", "progress_pct",
                               "total"]),
    "AnalysisStartedEvent": record(dict(PROGRESS, event=ref("AnalysisStartedEventKind"), index=U64, analysis=STR,
                                        out=STR),
                                   ["analysis", "completed", "event", "index", "out", "progress_pct", "total"]),
    "CheckpointEvent": record({"event": ref("CheckpointEventKind"), "analysis_index": U64, "analysis_name": STR,
                               "frames_processed": U64, "frames_total": OU64, "progress_pct": OF64, "eta_ms": OU64},
                              ["analysis_index", "analysis_name", "event", "frames_processed"]),
    "AnalysisCompletedEvent": record(dict(PROGRESS, event=ref("AnalysisCompletedEventKind"), index=U64,
                                          analysis=STR, status=ref("RunResultStatus"), out=STR, timing_ms=OU64),
                                     ["analysis", "completed", "event", "index", "out", "progress_pct", "status",
                                      "total"]),
    "AnalysisFailedEvent": record(dict(PROGRESS, event=ref("AnalysisFailedEventKind"), index=OU64, analysis=OSTR,
                                       error=ref("RunErrorPayload")),
                                  ["completed", "error", "event", "progress_pct", "total"]),
    "RunCompletedEvent": record({"event": ref("RunCompletedEventKind"), "final_envelope": ref("RunSuccessEnvelope")},
                                ["event", "final_envelope"]),
    "RunFailedEvent": record({"event": ref("RunFailedEventKind"), "final_envelope": ref("RunErrorEnvelope")},
                             ["event", "final_envelope"]),
})


def document(defs, root):
    body = root[1:-1]
    return ('{"$defs":{%s},"$schema":"http://json-schema.org/draft-07/schema#",%s}'
            % (",".join('"%s":%s' % (k, defs[k]) for k in sorted(defs)), body))


def catalog_names():
    return [e["name"] for e in s.kelm_md_agent_contract_catalog()["analyses"]]


def golden(kind):
    if kind == "request":
        names = ",".join(json.dumps(n) for n in catalog_names())
        defs = {
            "AnalysisRequest": record({"chunk_frames": ONZ, "device": OSTR,
                                       "name": '{"enum":[%s],"type":"string"}' % names, "out": OSTR},
                                      ["name"], True),
            "CheckpointConfig": record({"enabled": '{"default":false,"type":"boolean"}',
                                        "interval_frames": '{"default":1000,"format":"uint64","minimum":1.0,'
                                                           '"type":"integer"}'}, (), False),
            "IoSpec": '{"anyOf":[{"type":"string"},{"additionalProperties":true,"type":"object"}]}',
            "StreamMode": enum("none", "ndjson"),
        }
        props = {"analyses": '{"items":%s,"minItems":1,"type":"array"}' % ref("AnalysisRequest"),
                 "checkpoint": oref("CheckpointConfig"), "chunk_frames": ONZ,
                 "device": '{"default":"auto","type":"string"}', "fail_fast": '{"default":true,"type":"boolean"}',
                 "inputs": '{"additionalProperties":%s,"type":["object","null"]}' % ref("IoSpec"),
                 "output_dir": '{"default":".","type":"string"}', "run_id": OSTR,
                 "stream": '{"allOf":[%s],"default":"none"}' % ref("StreamMode"), "system": oref("IoSpec"),
                 "topology": oref("IoSpec"), "traj": oref("IoSpec"), "trajectory": oref("IoSpec"),
                 "version": '{"default":"kelm-md.agent.v1","type":"string"}'}
        root = record(props, ["analyses"], False)
        return document(defs, root.replace('"type":"object"}', '"title":"RunRequest","type":"object"}')
                        if root.endswith('"type":"object"}') else root)
    if kind == "result":
        return document(RESULT_DEFS, '{"anyOf":[%s,%s],"title":"RunEnvelope"}'
                        % (ref("RunSuccessEnvelope"), ref("RunErrorEnvelope")))
    if kind == "event":
        return document(EVENT_DEFS, '{"anyOf":[%s],"title":"RunEventSchema"}'
                        % ",".join(ref(k) for k in EVENT_KINDS))
    defs = {"PlotArtifact": record({"format": STR, "path": STR, "plot_type": OSTR,
                                    "role": '{"default":"plot","type":"string"}', "source_artifact": OSTR,
                                    "title": OSTR}, ["format", "path"], True),
            "PlotManifestStatus": enum("ok", "error"),
            "PlotSkippedItem": record({"analysis": OSTR, "plot_type": OSTR, "reason": STR}, ["reason"], True)}
    props = {"artifacts": '{"default":[],"items":%s,"type":"array"}' % ref("PlotArtifact"),
             "plot_count": U64, "schema_version": '{"default":"kelm-md.agent.v1","type":"string"}',
             "skipped": '{"default":[],"items":%s,"type":"array"}' % ref("PlotSkippedItem"),
             "status": '{"allOf":[%s],"default":"ok"}' % ref("PlotManifestStatus")}
    root = record(props, ["plot_count"], True)
    return document(defs, root.replace('"type":"object"}', '"title":"PlotManifest","type":"object"}'))


@pytest.mark.parametrize("kind,count", [("request", 4), ("result", 12), ("event", 26), ("plot-manifest", 3)])
def test_schema_documents_match_golden_text(kind, count):
    doc = s.kelm_md_agent_schema(kind)
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)
    assert text == golden(kind)
    assert len(doc["$defs"]) == count
    jsonschema.Draft7Validator.check_schema(doc)

    def refs(v):
        if isinstance(v, dict):
            for k, x in v.items():
                if k == "$ref":
                    yield x
                else:
                    yield from refs(x)
        elif isinstance(v, list):
            for x in v:
                yield from refs(x)
    for r in refs(doc):
        assert r.startswith("#/$defs/") and r[len("#/$defs/"):] in doc["$defs"]
    assert "definitions" not in text
    assert s.kelm_md_agent_schema(kind) == doc


def test_schema_kinds():
    request = s.kelm_md_agent_schema()
    assert s.kelm_md_agent_schema("  REQUEST\n") == request
    assert s.kelm_md_agent_schema(kind="Request") == request
    manifest = s.kelm_md_agent_schema("plot-manifest")
    assert s.kelm_md_agent_schema("Plot_Manifest") == manifest
    msg = "schema target must be 'request', 'result', 'event', or 'plot-manifest', got '{}'"
    for kind, shown in [("requests", "requests"), ("", ""), ("  ", ""), (" Résults ", "résults"),
                        ("plotmanifest", "plotmanifest")]:
        with pytest.raises(RuntimeError) as e:
            s.kelm_md_agent_schema(kind)
        assert str(e.value) == msg.format(shown)
    for bad in (None, 5, b"request"):
        with pytest.raises(TypeError, match="kind"):
            s.kelm_md_agent_schema(bad)


def validator(kind):
    return jsonschema.Draft7Validator(s.kelm_md_agent_schema(kind))


def test_schema_accepts_what_the_reader_accepts():
    request = validator("request")
    catalog = s.kelm_md_agent_contract_catalog()
    for entry in catalog["analyses"]:
        for example in entry["examples"]:
            doc = {"analyses": [example]}
            if example["name"] == "free_volume_auto":
                assert not request.is_valid(doc)
            else:
                request.validate(doc)
    request.validate({"analyses": [{"name": "rdf", "bins": 5}], "system": "a.gro", "topology": {},
                      "checkpoint": {}, "inputs": {"ref": "r.pdb"}, "stream": "ndjson", "run_id": None})
    events = validator("event")
    results = validator("result")
    samples = [STARTED, with_(STARTED, note=1, eta_ms=None), FAILED,
               {"event": "checkpoint", "analysis_index": 0, "analysis_name": "rdf", "frames_processed": 10},
               {"event": "run_completed", "final_envelope": ENVELOPE},
               {"event": "run_failed", "final_envelope": with_(ENVELOPE, status="error", error=PAYLOAD)}]
    for ev in samples:
        events.validate(ev)
        r = s.kelm_md_agent_validate_event(json.dumps(ev))
        assert r["valid"]
        events.validate(r["normalized_event"])
    for env in [ENVELOPE, with_(ENVELOPE, status="error", exit_code=300, error=PAYLOAD, x=1)]:
        results.validate(env)
        results.validate(s.kelm_md_agent_validate_result(json.dumps(env))["normalized_result"])


def test_reader_and_schema_differ_only_where_intended():
    request, events, results = validator("request"), validator("event"), validator("result")
    # Reader only: array forms and the one-key enumeration form.
    arr = ["checkpoint", 0, "rdf", 10]
    assert s.kelm_md_agent_validate_event(json.dumps({"event": "checkpoint", "analysis_index": 0,
                                                       "analysis_name": "rdf", "frames_processed": 10}))["valid"]
    assert not events.is_valid(arr)
    r = s.kelm_md_agent_validate_event(json.dumps(with_(FAILED, error=with_(PAYLOAD, code={"E_INTERNAL": None}))))
    assert r["valid"] and r["normalized_event"]["error"]["code"] == "E_INTERNAL"
    assert not events.is_valid(with_(FAILED, error=with_(PAYLOAD, code={"E_INTERNAL": None})))
    # Schema only: exit codes above 255 and whole-number floats in integer members.
    for env in [with_(ENVELOPE, exit_code=256), with_(ENVELOPE, analysis_count=5.0)]:
        assert results.is_valid(env)
        assert not s.kelm_md_agent_validate_result(json.dumps(env))["valid"]
    # Schema refuses, the reader reads: an empty analysis list, an unknown name.
    assert not request.is_valid({"analyses": []})
    assert not request.is_valid({"analyses": [{"name": "no_such"}]})


# ---------------------------------------------------------------- catalog ---
def test_catalog_counts():
    cat = s.kelm_md_agent_contract_catalog()
    assert list(cat) == ["analyses", "analysis_shared_fields", "cli_to_analysis", "schema_version"]
    entries = cat["analyses"]
    assert len(entries) == 58 and cat["schema_version"] == V
    assert [sum(len(e["aliases"]) == n for e in entries) for n in (1, 2, 3)] == [34, 22, 2]
    assert sum(len(e["required_fields"]) for e in entries) == 78
    assert sum(len(e["optional_fields"]) for e in entries) == 215
    specs = [f for e in entries for f in e["fields"].values()]
    assert len(specs) == 228
    types = {}
    for f in specs:
        types[f["type"]] = types.get(f["type"], 0) + 1
    assert types == {"string": 98, "float": 62, "integer": 21, "array": 21, "boolean": 18, "path": 8}
    present = lambda k: sum(f[k] is not None for f in specs)
    assert [present(k) for k in ("default", "minimum", "maximum", "exclusive_minimum", "exclusive_maximum",
                                 "min_items", "max_items", "item_type", "class_float", "unit",
                                 "choices")] == [79, 34, 18, 45, 2, 12, 12, 1, 29, 21, 16]
    assert [sum(f[k] for f in specs) for k in ("increasing", "choices_folded")] == [2, 4]
    assert {(f["class_float"], f["class_scale"]) for f in specs if f["class_float"]} == {
        ("float32", 10.0), ("float64", 10.0), ("float64", 0.1)}
    assert len({t for e in entries for t in e["tags"]}) == 35
    assert sum(n not in e["fields"] for e in entries for n in e["optional_fields"]) == 65
    assert len(cat["cli_to_analysis"]) == 94
    numbers = {"u": 0, "i": 0, "f": 0}

    def walk(v):
        if isinstance(v, bool):
            return
        if isinstance(v, int):
            numbers["u" if v >= 0 else "i"] += 1
        elif isinstance(v, float):
            numbers["f"] += 1
        elif isinstance(v, list):
            for x in v:
                walk(x)
        elif isinstance(v, dict):
            for x in v.values():
                walk(x)
    for e in entries:
        for f in e["fields"].values():
            walk(f["default"])
        for x in e["examples"]:
            walk(x)
    assert numbers == {"u": 32, "i": 1, "f": 79}  # rotacf orientation [1, 2]


def test_catalog_name_index():
    cat = s.kelm_md_agent_contract_catalog()
    keys = {}
    for e in cat["analyses"]:
        for k in [e["name"], e["name"].replace("_", "-")] + e["aliases"]:
            keys[k] = keys[k.replace("-", "_")] = e["name"]
    for k, v in cat["cli_to_analysis"].items():
        keys[k] = keys[k.replace("-", "_")] = v
    assert len(keys) == 196
    for k, name in keys.items():
        assert s.kelm_md_agent_plan_schema(k)["name"] == name
    for k, name in [("bond_angle", "bond_angle_distribution"), ("sk", "structure_factor"), (" rdf ", "rdf")]:
        assert s.kelm_md_agent_plan_schema(k)["name"] == name
    for bad in ["RDF", "free_volume_auto", " nope "]:
        with pytest.raises(RuntimeError) as e:
            s.kelm_md_agent_plan_schema(bad)
        assert str(e.value) == "unknown plan: " + bad
    rdf = s.kelm_md_agent_plan_schema("rdf")
    assert list(rdf) == ["aliases", "description", "examples", "fields", "input_requirements", "name",
                         "optional_fields", "outputs", "required_fields", "tags"]


def declared(entry):
    """An entry document back in declaration order."""
    def spec(f):
        return {k: f[k] for k in ("type", "semantic_type", "description", "default", "minimum", "maximum",
                                  "exclusive_minimum", "exclusive_maximum", "min_items", "max_items", "item_type",
                                  "increasing", "class_float", "class_scale", "unit", "choices",
                                  "choices_folded")}

    def axis(a):
        return {k: a[k] for k in ("field", "units", "source") if k in a}

    def rec(r):
        out = {"plot_type": r["plot_type"]}
        out.update({k: axis(r[k]) for k in ("x", "y", "z") if k in r})
        out["title"] = r["title"]
        return out

    def output(o):
        out = {"kind": o["kind"], "format": o["format"]}
        for k in ("fields", "description"):
            if k in o:
                out[k] = o[k]
        if "plot_recommendations" in o:
            out["plot_recommendations"] = [rec(r) for r in o["plot_recommendations"]]
        if "companions" in o:
            out["companions"] = [{k: c[k] for k in ("format", "role", "fields") if k in c}
                                 for c in o["companions"]]
        return out
    req = entry["input_requirements"]
    return {"name": entry["name"], "aliases": entry["aliases"], "description": entry["description"],
            "required_fields": entry["required_fields"], "optional_fields": entry["optional_fields"],
            "fields": {k: spec(v) for k, v in entry["fields"].items()},
            "outputs": [output(o) for o in entry["outputs"]],
            "input_requirements": {k: req[k] for k in ("required", "optional", "requires_box",
                                                       "requires_velocities", "requires_charges",
                                                       "requires_selections", "supports_no_trajectory",
                                                       "selection_fields")},
            "tags": entry["tags"], "examples": entry["examples"]}


def test_capabilities_and_catalog_hash():
    caps = s.kelm_md_agent_capabilities()
    assert list(caps) == ["analysis_bundles", "available_plans", "error_codes", "plan_catalog_hash",
                          "schema_version", "supports_selection_linting", "supports_streaming"]
    cat = s.kelm_md_agent_contract_catalog()
    text = json.dumps({"schema_version": cat["schema_version"],
                       "analysis_shared_fields": cat["analysis_shared_fields"],
                       "cli_to_analysis": cat["cli_to_analysis"],
                       "analyses": [declared(e) for e in cat["analyses"]]},
                      separators=(",", ":"), ensure_ascii=False)
    text = re.sub(r"(\d)e\+?(-?)0*(\d)", r"\1e\2\3", text)  # exponents as the catalog writes them: 1e-6, 1e37
    assert caps["plan_catalog_hash"] == hashlib.sha256(text.encode()).hexdigest()[:16]
    assert caps["available_plans"] == [e["name"] for e in cat["analyses"]]
    assert len(caps["error_codes"]) == 25 and "E_ATLAS_FETCH" not in caps["error_codes"]
    assert caps["error_codes"] == [c for c in CODES if c != "E_ATLAS_FETCH"]
    assert [sorted(b) for b in caps["analysis_bundles"]][0] == ["analyses", "description", "external_tables", "name"]
    assert all(len(b) == 3 for b in caps["analysis_bundles"][1:])
    assert s.kelm_md_agent_capabilities() == caps
    assert caps["supports_streaming"] is True and caps["supports_selection_linting"] is True
