"""The include-direction check: passes on the tree, fails on planted edges."""

import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / ".ci" / "check_includes.py"


def _copy_tree(dest):
    """The files the check reads: CMake files, sources, headers, kelm-cg's README."""
    shutil.copy(ROOT / "CMakeLists.txt", dest / "CMakeLists.txt")
    for lib in ROOT.iterdir():
        if not (lib / "CMakeLists.txt").is_file() or not lib.is_dir():
            continue
        for path in lib.rglob("*"):
            rel = path.relative_to(ROOT)
            if path.is_file() and (
                path.name in ("CMakeLists.txt", "README.md") or path.suffix in (".hpp", ".cpp", ".h", ".inc")
            ):
                (dest / rel).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(path, dest / rel)


def _run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


@pytest.fixture(scope="module")
def tree():
    # Removed at the end: the copy is large and nothing in it is an output.
    with tempfile.TemporaryDirectory() as d:
        dest = pathlib.Path(d)
        _copy_tree(dest)
        yield dest


def _plant(tree, rel, line):
    path = tree / rel
    original = path.read_text() if path.exists() else None
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(line + "\n" + (original or ""))
    return path, original


def test_tree_passes(tree):
    run = _run(tree)
    assert run.returncode == 0, run.stderr
    assert "all in the allowed direction" in run.stdout


@pytest.mark.parametrize(
    "rel, line, message",
    [
        # geometry sits below the build contract
        ("kelm-cg/src/geometry/hulls.cpp", '#include "kelm/cg/contract/build_run.hpp"',
         "kelm-cg/src/geometry/hulls.cpp: geometry/ includes kelm/cg/contract/build_run.hpp from contract/, a higher layer"),
        # base private header reaching up through a relative path
        ("kelm-cg/src/base/request_fields.hpp", '#include "../agent/rule_helpers.hpp"',
         "base/ includes ../agent/rule_helpers.hpp from agent/, a higher layer"),
        # a library including one it does not link
        ("kelm-common/src/json.cpp", '#include "kelm/cg/base/messages.hpp"',
         "includes kelm/cg/base/messages.hpp of kelm-cg, which kelm-common does not link"),
        ("kelm-build/src/run.cpp", "#include <kelm/cg/agent/execute.hpp>",
         "which kelm-build does not link"),
        # a kelm-cg file outside every layer folder
        ("kelm-cg/src/stray.cpp", '#include "kelm/cg/base/messages.hpp"',
         "kelm-cg/src/stray.cpp: not in a kelm-cg layer folder"),
    ],
)
def test_planted_edge_fails(tree, rel, line, message):
    path, original = _plant(tree, rel, line)
    try:
        run = _run(tree)
    finally:
        if original is None:
            path.unlink()
        else:
            path.write_text(original)
    assert run.returncode == 1
    assert message in run.stderr, run.stderr
