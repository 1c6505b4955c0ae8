"""The layering check: passes on the tree, fails on each planted fault."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / ".ci" / "check_includes.py"
CXX = (".hpp", ".cpp", ".h", ".inc")


def _copy_tree(dest):
    """The files the check reads: CMake files, READMEs, every C++ file."""
    for d, dirs, names in os.walk(ROOT):
        rel = pathlib.Path(d).relative_to(ROOT)
        dirs[:] = [x for x in dirs if not x.startswith(".") and not (str(rel) == "." and x.startswith("build"))]
        for name in names:
            if name in ("CMakeLists.txt", "README.md") or name.endswith(CXX):
                (dest / rel).mkdir(parents=True, exist_ok=True)
                shutil.copy(pathlib.Path(d) / name, dest / rel / name)


def _run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


@pytest.fixture(scope="module")
def tree():
    # Removed at the end: the copy is large and nothing in it is an output.
    with tempfile.TemporaryDirectory() as d:
        dest = pathlib.Path(d)
        _copy_tree(dest)
        yield dest


def test_tree_passes(tree):
    run = _run(tree)
    assert run.returncode == 0, run.stderr
    assert "all in the allowed direction" in run.stdout


# (file, line put first in it or None, CMake edits (file, old, new), expected messages)
FAULTS = {
    "include of a library above": (
        "sylo-core/src/box.cpp", '#include "kelm/common/json.hpp"', [],
        ["sylo-core/src/box.cpp: includes kelm/common/json.hpp of kelm-common, which is above "
         "sylo-core in the library order"]),
    "bottom library linking the top one": (
        "sylo-core/src/box.cpp", '#include "kelm/cg/base/messages.hpp"',
        [("sylo-core/CMakeLists.txt", "PUBLIC fmt::fmt", "PUBLIC fmt::fmt kelm-cg")],
        ["sylo-core/CMakeLists.txt: sylo-core links kelm-cg, which is not below it in the library order",
         "link cycle: ", "sylo-core -> kelm-cg"]),
    "include reached through a PUBLIC link only": (
        "kelm-topology/src/graph_read.cpp", '#include "sylo/core/ascii.hpp"', [],
        ["kelm-topology/src/graph_read.cpp: includes sylo/core/ascii.hpp of sylo-core, which kelm-topology "
         "does not link (it reaches sylo-core only through kelm-common's PUBLIC link): add sylo-core to "
         "kelm-topology's links (PRIVATE) in kelm-topology/CMakeLists.txt"]),
    "include reached through a PRIVATE link only": (
        "kelm-topology/src/graph_read.cpp", '#include "sylo/core/ascii.hpp"',
        [("kelm-common/CMakeLists.txt", "PUBLIC sylo-core fmt::fmt PRIVATE", "PUBLIC fmt::fmt PRIVATE sylo-core")],
        ["which kelm-topology does not link (it reaches sylo-core only through kelm-common's PRIVATE link, "
         "which gives kelm-topology no include rights)",
         "kelm-common/include/kelm/common/text_util.hpp: public header of kelm-common includes "
         "sylo/core/unicode_text.hpp of sylo-core, which kelm-common links PRIVATE"]),
    "upward kelm-cg layer": (
        "kelm-cg/src/base/envelope.cpp", '#include "kelm/cg/agent/execute.hpp"', [],
        ["kelm-cg/src/base/envelope.cpp: base/ includes kelm/cg/agent/execute.hpp from agent/, a higher layer"]),
    "upward kelm-cg layer by a relative path": (
        "kelm-cg/src/base/request_fields.hpp", '#include "../agent/rule_helpers.hpp"', [],
        ["base/ includes ../agent/rule_helpers.hpp from agent/, a higher layer"]),
    "kelm-cg file outside every layer": (
        "kelm-cg/src/stray.cpp", '#include "kelm/cg/base/messages.hpp"', [],
        ["kelm-cg/src/stray.cpp: not in a kelm-cg layer folder"]),
    "another library's private header": (
        "kelm-cg/src/graph/molecule_graph.cpp", '#include "../../../kelm-structure/src/io/internal.hpp"', [],
        ['includes "../../../kelm-structure/src/io/internal.hpp", a private header of kelm-structure']),
    "public header including what its owner links PRIVATE": (
        "kelm-topology/include/kelm/topology/serialize.hpp", '#include "sylo/core/frame.hpp"',
        [("kelm-topology/CMakeLists.txt", "PUBLIC kelm-common fmt::fmt", "PUBLIC kelm-common fmt::fmt PRIVATE sylo-core")],
        ["kelm-topology/include/kelm/topology/serialize.hpp: public header of kelm-topology includes "
         "sylo/core/frame.hpp of sylo-core, which kelm-topology links PRIVATE: link sylo-core PUBLIC"]),
    "public header including what its owner does not link": (
        "kelm-topology/include/kelm/topology/serialize.hpp", '#include "sylo/core/frame.hpp"', [],
        ["add sylo-core to kelm-topology's links (PUBLIC) in kelm-topology/CMakeLists.txt"]),
    "public header including its owner's private header": (
        "kelm-structure/include/kelm/structure/text.hpp", '#include "../../../src/io/internal.hpp"', [],
        ["kelm-structure/include/kelm/structure/text.hpp: public header of kelm-structure includes "
         '"../../../src/io/internal.hpp", a private header of it']),
    "benchmark including a kelm-cg private header": (
        "bench/smiles_bench.cpp", '#include "../kelm-cg/src/base/request_fields.hpp"', [],
        ['bench/smiles_bench.cpp: includes "../kelm-cg/src/base/request_fields.hpp", a private header of kelm-cg']),
    "unresolved quote-include": (
        "sylo-io/src/xdr/xdr.cpp", '#include "xdr/missing.hpp"', [],
        ['sylo-io/src/xdr/xdr.cpp: "xdr/missing.hpp" resolves to no file']),
    "quote-include found only through another target's directories": (
        None, None, [("sylo-io/CMakeLists.txt", "PUBLIC include PRIVATE src", "PUBLIC include")],
        ['sylo-io/src/xdr/xdr.cpp: "xdr/xdr.hpp" resolves to no file on the include path of sylo-io']),
    "third-party header not linked": (
        "sylo-engine/src/executor.cpp", "#include <pugixml.hpp>", [],
        ["sylo-engine/src/executor.cpp: includes <pugixml.hpp> of pugixml::pugixml, which sylo-engine does not link"]),
    "third-party header in a public header, linked PRIVATE": (
        "sylo-core/include/sylo/core/inertia.hpp", "#include <Eigen/Core>", [],
        ["public header of sylo-core includes <Eigen/Core> of Eigen3::Eigen, which sylo-core links PRIVATE"]),
    "test including a library its target does not link": (
        "kelm-topology/tests/graph_write_test.cpp", '#include "kelm/structure/text.hpp"', [],
        ["includes kelm/structure/text.hpp of kelm-structure, which kelm_topology_tests does not link"]),
    "fuzz target including another library": (
        "sylo-io/fuzz/dcd_fuzz.cpp", '#include "kelm/common/json.hpp"', [],
        ["sylo-io/fuzz/dcd_fuzz.cpp: includes kelm/common/json.hpp of kelm-common, which sylo-io/fuzz does not link"]),
    "file of no target": (
        "tools/stray.cpp", "#include <vector>", [],
        ["tools/stray.cpp: belongs to no target of the CMake files"]),
    "README order apart from the build's": (
        None, None, [("README.md", "1. `sylo-core`", "1. `kelm-common`")],
        ["README.md: the Layout section lists the libraries as kelm-common, kelm-common"]),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_planted_fault_fails(tree, fault):
    rel, line, edits, messages = FAULTS[fault]
    saved = {}
    for name in {e[0] for e in edits} | ({rel} if rel else set()):
        path = tree / name
        saved[path] = path.read_text() if path.exists() else None
    try:
        if rel:
            path = tree / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(line + "\n" + (saved[path] or ""))
        for name, old, new in edits:
            text = (tree / name).read_text()
            assert old in text, f"{name} no longer holds {old!r}"
            (tree / name).write_text(text.replace(old, new, 1))
        run = _run(tree)
    finally:
        for path, text in saved.items():
            if text is None:
                path.unlink()
            else:
                path.write_text(text)
    assert run.returncode == 1, run.stdout
    for message in messages:
        assert message in run.stderr, run.stderr
