"""Writes json_pointer_peer.txt: how the jsonpointer package resolves JSON
Pointers (RFC 6901) in a small manifest-like document whose keys hold "/"
and "~", for the JSON Pointer test of kelm-common.

    pip install jsonpointer
    python3 tests/python/reference/make_json_pointer_reference.py

Lines: "peer jsonpointer <version>", "document <compact JSON>", then one
"<pointer>\t<compact JSON of the value, or the word missing>" per pointer.
"""

import json
from pathlib import Path

import jsonpointer

DOC = {
    "artifacts": {"coordinates": "out/model.pdb", "a/b": {"path": "slash.gro"}, "m~n": 7, "~1": "tilde-one",
                  "": "empty-key", "list": [10, {"x": [1, 2]}, "z"]},
    "artifact_paths": {"topology": {"path": "t.top"}},
    "md_ready_handoff": [],
    "0": "zero-key",
}
POINTERS = ["", "/artifacts", "/artifacts/coordinates", "/artifacts/a~1b", "/artifacts/a~1b/path", "/artifacts/m~0n",
            "/artifacts/~01", "/artifacts/", "/artifacts/list/0", "/artifacts/list/1/x/1", "/artifacts/list/3",
            "/artifacts/list/-", "/artifacts/list/01", "/artifacts/a/b", "/artifact_paths/topology/path", "/0",
            "/md_ready_handoff/0", "/missing", "/artifacts/coordinates/x", "/artifacts/list/+1"]


def main():
    lines = [f"peer\tjsonpointer\t{jsonpointer.__version__}", "document\t" + json.dumps(DOC, separators=(",", ":"))]
    for p in POINTERS:
        try:
            value = json.dumps(jsonpointer.resolve_pointer(DOC, p), separators=(",", ":"))
        except (jsonpointer.JsonPointerException, KeyError, IndexError, TypeError):
            value = "missing"
        lines.append(f"{p}\t{value}")
    (Path(__file__).resolve().parent / "json_pointer_peer.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
