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

pytestmark = pytest.mark.ci_scripts
CXX = (".hpp", ".cpp", ".h", ".inc", ".ipp", ".tpp", ".inl", ".def")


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


# (file, line put first in it or None, edits (file, old, new; old None makes the file), expected messages)
FAULTS = {
    "library naming the module's folder": (
        None, None, [("sylo-io/src/tng_decoder.cpp", "std::string& given_program() {",
                      'std::string& given_program() {\n  // "sylo_py_data"'),
                     ("kelm-pack/CMakeLists.txt", "sylo_add_gtest(", "# sylo_py_data/pack\nsylo_add_gtest(")],
        ["sylo-io/src/tng_decoder.cpp:", ": sylo-io names sylo_py_data, a folder of the Python module: let the "
         "module tell sylo-io where its files are", "kelm-pack/CMakeLists.txt:9: kelm-pack names sylo_py_data"]),
    "include of a library above": (
        "sylo-core/src/box.cpp", '#include "kelm/common/json.hpp"', [],
        ["sylo-core/src/box.cpp:1: includes kelm/common/json.hpp of kelm-common, which is above "
         "sylo-core in the library order"]),
    "bottom library linking the top one": (
        "sylo-core/src/box.cpp", '#include "kelm/cg/base/messages.hpp"',
        [("sylo-core/CMakeLists.txt", "PUBLIC fmt::fmt", "PUBLIC fmt::fmt kelm-cg")],
        ["sylo-core/CMakeLists.txt:5: sylo-core links kelm-cg, which is not below it in the library order",
         "link cycle: ", "sylo-core -> kelm-cg",
         "sylo-core/src/box.cpp:1: includes kelm/cg/base/messages.hpp of kelm-cg, which is above sylo-core"]),
    "include reached through a PUBLIC link only": (
        "kelm-topology/src/graph_read.cpp", '#include "sylo/core/ascii.hpp"', [],
        ["kelm-topology/src/graph_read.cpp:1: includes sylo/core/ascii.hpp of sylo-core, which kelm-topology "
         "does not link (it reaches sylo-core only through kelm-common's PUBLIC link): add sylo-core to "
         "kelm-topology's links (PRIVATE) in kelm-topology/CMakeLists.txt"]),
    "include reached through a PRIVATE link only": (
        "kelm-topology/src/graph_read.cpp", '#include "sylo/core/ascii.hpp"',
        [("kelm-common/CMakeLists.txt", "PUBLIC sylo-core fmt::fmt PRIVATE", "PUBLIC fmt::fmt PRIVATE sylo-core")],
        ["which kelm-topology does not link (it reaches sylo-core only through kelm-common's PRIVATE link, "
         "which gives kelm-topology no include rights)",
         "kelm-common/include/kelm/common/text_util.hpp:", ": public header of kelm-common includes "
         "sylo/core/unicode_text.hpp of sylo-core, which kelm-common links PRIVATE"]),
    "upward kelm-cg layer": (
        "kelm-cg/src/base/envelope.cpp", '#include "kelm/cg/agent/execute.hpp"', [],
        ["kelm-cg/src/base/envelope.cpp:1: base/ includes kelm/cg/agent/execute.hpp from agent/, a higher layer"]),
    "upward kelm-cg layer by a relative path": (
        "kelm-cg/src/base/request_fields.hpp", '#include "../agent/rule_helpers.hpp"', [],
        ["base/ includes ../agent/rule_helpers.hpp from agent/, a higher layer"]),
    "kelm-cg file outside every layer": (
        "kelm-cg/src/stray.cpp", '#include "kelm/cg/base/messages.hpp"', [],
        ["kelm-cg/src/stray.cpp: not in a kelm-cg layer folder"]),
    "another library's private header": (
        "kelm-cg/src/graph/molecule_graph.cpp", '#include "../../../kelm-structure/src/io/internal.hpp"', [],
        ['molecule_graph.cpp:1: includes "../../../kelm-structure/src/io/internal.hpp", a private header of '
         'kelm-structure']),
    "public header including what its owner links PRIVATE": (
        "kelm-topology/include/kelm/topology/serialize.hpp", '#include "sylo/core/frame.hpp"',
        [("kelm-topology/CMakeLists.txt", "PUBLIC kelm-common fmt::fmt", "PUBLIC kelm-common fmt::fmt PRIVATE sylo-core")],
        ["kelm-topology/include/kelm/topology/serialize.hpp:1: public header of kelm-topology includes "
         "sylo/core/frame.hpp of sylo-core, which kelm-topology links PRIVATE: link sylo-core PUBLIC"]),
    "public header including what its owner does not link": (
        "kelm-topology/include/kelm/topology/serialize.hpp", '#include "sylo/core/frame.hpp"', [],
        ["add sylo-core to kelm-topology's links (PUBLIC) in kelm-topology/CMakeLists.txt"]),
    "public header including its owner's private header": (
        "kelm-structure/include/kelm/structure/text.hpp", '#include "../../../src/io/internal.hpp"', [],
        ["kelm-structure/include/kelm/structure/text.hpp:1: public header of kelm-structure includes "
         '"../../../src/io/internal.hpp", a private header of it']),
    "benchmark including a kelm-cg private header": (
        "bench/smiles_bench.cpp", '#include "../kelm-cg/src/base/request_fields.hpp"', [],
        ['bench/smiles_bench.cpp:1: includes "../kelm-cg/src/base/request_fields.hpp", a private header of kelm-cg']),
    "unresolved quote-include": (
        "sylo-io/src/xdr/xdr.cpp", '#include "xdr/missing.hpp"', [],
        ['sylo-io/src/xdr/xdr.cpp:1: "xdr/missing.hpp" resolves to no file']),
    "quote-include found only through another target's directories": (
        None, None, [("sylo-io/CMakeLists.txt", "PUBLIC include PRIVATE src", "PUBLIC include")],
        ['sylo-io/src/xdr/xdr.cpp:', ': "xdr/xdr.hpp" resolves to no file on the include path of sylo-io']),
    "third-party header not linked": (
        "sylo-engine/src/executor.cpp", "#include <pugixml.hpp>", [],
        ["sylo-engine/src/executor.cpp:1: includes <pugixml.hpp> of pugixml::pugixml, which sylo-engine "
         "does not link"]),
    "third-party header in a public header, linked PRIVATE": (
        "sylo-core/include/sylo/core/inertia.hpp", "#include <Eigen/Core>", [],
        ["public header of sylo-core includes <Eigen/Core> of Eigen3::Eigen, which sylo-core links PRIVATE"]),
    "test including a library its target does not link": (
        "kelm-topology/tests/graph_write_test.cpp", '#include "kelm/structure/text.hpp"', [],
        ["includes kelm/structure/text.hpp of kelm-structure, which kelm_topology_tests does not link"]),
    "fuzz target including another library": (
        "sylo-io/fuzz/dcd_fuzz.cpp", '#include "kelm/common/json.hpp"', [],
        ["sylo-io/fuzz/dcd_fuzz.cpp:1: includes kelm/common/json.hpp of kelm-common, which sylo-io/fuzz does not link"]),
    "file of no target": (
        "tools/stray.cpp", "#include <vector>", [],
        ["tools/stray.cpp: belongs to no target of the CMake files"]),
    "README order apart from the build's": (
        None, None, [("README.md", "1. `sylo-core`", "1. `kelm-common`")],
        ["README.md: the Layout section lists the libraries as kelm-common, kelm-common"]),
    # Links written as generator expressions count for the targets they name.
    "upward link inside BUILD_INTERFACE": (
        None, None, [("sylo-core/CMakeLists.txt", "PRIVATE Eigen3::Eigen", "PRIVATE Eigen3::Eigen $<BUILD_INTERFACE:kelm-cg>")],
        ["sylo-core/CMakeLists.txt:5: sylo-core links kelm-cg, which is not below it", "sylo-core -> kelm-cg"]),
    "upward link inside LINK_ONLY, on a line of its own": (
        None, None, [("sylo-io/CMakeLists.txt", "target_link_libraries(sylo-io",
                      "target_link_libraries(sylo-io PRIVATE\n  $<LINK_ONLY:kelm-pack>)\ntarget_link_libraries(sylo-io")],
        ["sylo-io/CMakeLists.txt:", ": sylo-io links kelm-pack, which is not below it"]),
    "upward link under a nested condition": (
        None, None, [("kelm-structure/CMakeLists.txt", "PUBLIC sylo-core",
                      "PUBLIC sylo-core $<$<CONFIG:Release>:$<TARGET_NAME:sylo-engine>>")],
        ["kelm-structure links sylo-engine, which is not below it"]),
    "upward link in a branch of IF": (
        None, None, [("kelm-structure/CMakeLists.txt", "PUBLIC sylo-core",
                      "PUBLIC sylo-core $<IF:$<BOOL:ON>,fmt::fmt,kelm-qm>")],
        ["kelm-structure links kelm-qm, which is not below it"]),
    "link expression naming no target": (
        None, None, [("kelm-structure/CMakeLists.txt", "PUBLIC sylo-core",
                      "PUBLIC sylo-core $<TARGET_PROPERTY:kelm-cg,LINK_LIBRARIES>")],
        ["kelm-structure/CMakeLists.txt:", "kelm-structure links $<TARGET_PROPERTY:kelm-cg,LINK_LIBRARIES>, "
         "which the check cannot read"]),
    "upward link by directory, property, objects and flag": (
        None, None, [("kelm-structure/CMakeLists.txt", "target_link_libraries(kelm-structure",
                      "link_libraries(kelm-pack)\nset_target_properties(kelm-structure PROPERTIES "
                      "INTERFACE_LINK_LIBRARIES kelm-build)\nset_property(TARGET kelm-structure APPEND PROPERTY "
                      "LINK_LIBRARIES -lkelm-pep)\ntarget_sources(kelm-structure PRIVATE)\n"
                      "target_link_libraries(kelm-structure")],
        ["kelm-structure links kelm-build", "kelm-structure links kelm-pep"]),
    "upward link by directory": (
        None, None, [("sylo-engine/CMakeLists.txt", "file(GLOB", "link_libraries(kelm-cg)\nfile(GLOB")],
        ["sylo-engine/CMakeLists.txt:", "sylo-engine links kelm-cg, which is not below it",
         "sylo-engine-tests, a program of sylo-engine, links kelm-cg"]),
    "another library's objects compiled in": (
        None, None, [("sylo-io/CMakeLists.txt", "target_link_libraries(sylo-io",
                      "target_sources(sylo-io PRIVATE $<TARGET_OBJECTS:kelm-qm>)\ntarget_link_libraries(sylo-io")],
        ["sylo-io/CMakeLists.txt:6: sylo-io links kelm-qm, which is not below it"]),
    # Files of any extension that a target compiles or a checked file includes.
    "upward include in an .ipp file a source includes": (
        "sylo-core/src/box.cpp", '#include "box_detail.ipp"',
        [("sylo-core/src/box_detail.ipp", None, '// detail\n#include "kelm/cg/base/messages.hpp"\n')],
        ["sylo-core/src/box_detail.ipp:2: includes kelm/cg/base/messages.hpp of kelm-cg, which is above sylo-core"]),
    "upward include in a .tpp file nobody includes": (
        None, None, [("sylo-engine/src/stray.tpp", None, '#include "kelm/qm/cli.hpp"\n')],
        ["sylo-engine/src/stray.tpp:1: includes kelm/qm/cli.hpp of kelm-qm, which is above sylo-engine"]),
    "upward include in a .def file a header includes": (
        "sylo-io/src/file_context.hpp", '#include "formats.def"',
        [("sylo-io/src/formats.def", None, '#include "kelm/structure/text.hpp"\n')],
        ["sylo-io/src/formats.def:1: includes kelm/structure/text.hpp of kelm-structure, which is above sylo-io"]),
    "computed include": (
        "sylo-core/src/box.cpp", '#define H "../../kelm-cg/include/kelm/cg/base/messages.hpp"\n#include H', [],
        ["sylo-core/src/box.cpp:2: #include H names no file in quotes or angle brackets (a computed include)"]),
    "computed include from a macro call": (
        "kelm-pep/src/output.cpp", '#define STR(x) #x\n  #  include STR(kelm/cg/base/messages.hpp)', [],
        ["kelm-pep/src/output.cpp:2: #include STR(kelm/cg/base/messages.hpp) names no file"]),
    # The binding's targets stand in the order above the libraries they wrap.
    "contract including and linking the binding": (
        "sylo-py/src/contract/catalog.cpp", '#include "binding/args.hpp"',
        [("sylo-py/CMakeLists.txt", "PUBLIC kelm-common sylo-core kelm-structure fmt::fmt",
          "PUBLIC kelm-common sylo-core kelm-structure fmt::fmt sylo-py-binding")],
        ["sylo-py/CMakeLists.txt:22: sylo-contract links sylo-py-binding, which is not below it",
         "sylo-py/src/contract/catalog.cpp:1: includes binding/args.hpp of sylo-py-binding, which is above "
         "sylo-contract"]),
    "binding linking the module": (
        None, None, [("sylo-py/CMakeLists.txt", "kelm-common sylo-core sylo-engine)",
                      "kelm-common sylo-core sylo-engine sylo_py)")],
        ["sylo-py-binding links sylo_py, which is not below it"]),
    # A library's own programs use only it and what is below it.
    "library test linking and including a library above": (
        "sylo-core/tests/box_test.cpp", '#include "kelm/cg/base/messages.hpp"',
        [("sylo-core/CMakeLists.txt", "LIBS sylo-core fmt::fmt", "LIBS sylo-core fmt::fmt kelm-cg")],
        ["sylo-core/CMakeLists.txt:9: sylo_core_tests, a program of sylo-core, links kelm-cg",
         "sylo-core/tests/box_test.cpp:1: includes kelm/cg/base/messages.hpp of kelm-cg, which is above "
         "sylo_core_tests's library sylo-core"]),
    "library test including a library above without linking it": (
        "kelm-qm/tests/cli_test.cpp", '#include "kelm/cg/base/messages.hpp"', [],
        ["which is above kelm_qm_tests's library kelm-qm"]),
    "library benchmark linking a library above": (
        None, None, [("sylo-io/CMakeLists.txt", "target_link_libraries(xtc_decode_bench PRIVATE",
                      "target_link_libraries(xtc_decode_bench PRIVATE sylo-engine")],
        ["xtc_decode_bench, a program of sylo-io, links sylo-engine"]),
    "shipped program linking a library above": (
        None, None, [("sylo-io/CMakeLists.txt", "target_link_libraries(tng_decode PRIVATE sylo-io)",
                      "target_link_libraries(tng_decode PRIVATE sylo-io sylo-engine)")],
        ["tng_decode, a program of sylo-io, links sylo-engine"]),
    "library linking a top-level benchmark": (
        None, None, [("kelm-cg/CMakeLists.txt", "PUBLIC kelm-common", "PUBLIC kelm-common smiles_bench")],
        ["kelm-cg links smiles_bench, which no target may link"]),
    "program outside every place": (
        None, None, [("kelm-qm/CMakeLists.txt", None, None),
                     ("kelm-qm/tools/probe.cpp", None, "int main() { return 0; }\n")],
        ["kelm-qm/CMakeLists.txt:", ": qm_probe is neither a library of the order"]),
}

# Files that hold an #include line but are no C-family source: the tree still passes.
HARMLESS = {
    "tests/python/data/topol.itp": '#include "martini_v3.0.0.itp"\n',
    "tests/python/data/run.sh": "#include H\n",
    "kelm-cg/data/sample.top": "#include <oplsaa.ff/forcefield.itp>\n",
}


def _plant(tree, rel, line, edits):
    """Apply a fault to the copy; returns what to put back."""
    saved = {}
    for name in {e[0] for e in edits} | ({rel} if rel else set()):
        path = tree / name
        saved[path] = path.read_text() if path.exists() else None
    if rel:
        path = tree / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(line + "\n" + (saved[path] or ""))
    for name, old, new in edits:
        path = tree / name
        if old is None and new is not None:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(new)
        elif old is None:  # an extra program, appended to the CMake file
            path.write_text(path.read_text() + "\nadd_executable(qm_probe tools/probe.cpp)\n"
                            "target_link_libraries(qm_probe PRIVATE kelm-qm)\n")
        else:
            text = path.read_text()
            assert old in text, f"{name} no longer holds {old!r}"
            path.write_text(text.replace(old, new, 1))
    return saved


def _restore(saved):
    for path, text in saved.items():
        if text is None:
            path.unlink()
        else:
            path.write_text(text)


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_planted_fault_fails(tree, fault):
    rel, line, edits, messages = FAULTS[fault]
    saved = _plant(tree, rel, line, edits)
    try:
        run = _run(tree)
    finally:
        _restore(saved)
    assert run.returncode == 1, run.stdout
    for message in messages:
        assert message in run.stderr, run.stderr
    # An upward link or include is never mended by advising the upward link.
    for upward in ("add kelm-cg to", "add sylo-py-binding to", "add kelm-qm to", "add kelm-structure to sylo-io"):
        assert upward not in run.stderr, run.stderr


def test_non_sources_with_include_lines_pass(tree):
    saved = _plant(tree, None, None, [(name, None, text) for name, text in HARMLESS.items()])
    try:
        run = _run(tree)
    finally:
        _restore(saved)
    assert run.returncode == 0, run.stderr
