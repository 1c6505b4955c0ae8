"""The CI check that no two sources of one unity batch define the same
file-local name."""

import json
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / ".ci" / "check_unity_clashes.py"

pytestmark = pytest.mark.ci_scripts


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


A_HELPERS = """
#include <string>
namespace kelm::demo {
namespace {
// A comment naming helper(int) is not a definition.
const char* kText = "namespace { int helper(int); }";
struct Local { int helper(int x) { return x; } };
float cross(float ax, float ay, float bx, float by) { return ax * by - ay * bx; }
constexpr std::size_t kBuffer = std::size_t{1} << 20;
}  // namespace
int api(int x) { return x; }
}  // namespace kelm::demo
"""


@pytest.mark.parametrize("other, clash", [
    # Same name, other signature: an overload set merging across the batch.
    ("namespace kelm::demo { namespace { double cross(double a, double b) { return a * b; } } }",
     "kelm::demo::cross"),
    ("namespace kelm::demo { static int cross(int a) { return a; } }", "kelm::demo::cross"),
    ("namespace kelm::demo { namespace { template <int N> struct cross {}; } }", "kelm::demo::cross"),
    ("namespace kelm::demo { namespace { constexpr std::size_t kBuffer = 8; } }", "kelm::demo::kBuffer"),
    # Kept apart: per-source namespace, other enclosing namespace, class members,
    # names with external linkage.
    ("namespace kelm::demo { namespace { namespace SYLO_UNITY_ID {\n"
     "float cross(float a) { return a; } } } }", None),
    ("namespace kelm::other { namespace { float cross(float a) { return a; } } }", None),
    ("namespace kelm::demo { struct S { static int cross(int a) { return a; } }; }", None),
    ("namespace kelm::demo { int helper(int x) { static int cross = 0; return x + cross; } }", None),
])
def test_clash_in_one_batch(tmp_path, other, clash):
    a = tmp_path / "a.cpp"
    b = tmp_path / "b.cpp"
    a.write_text(A_HELPERS)
    b.write_text(other + "\n")
    r = run("--sources", a, b)
    if clash is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        assert f"file-local `{clash}` is defined in {a}, {b}" in r.stdout


def test_reads_batches_from_a_build_directory(tmp_path):
    # The batches CMake wrote: a clash inside one batch fails, the same two
    # sources in separate batches do not.
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.cpp").write_text(A_HELPERS)
    (src / "b.cpp").write_text("namespace kelm::demo { namespace { int cross(int a) { return a; } } }\n")
    unity = tmp_path / "build" / "lib" / "CMakeFiles" / "lib.dir" / "Unity"
    unity.mkdir(parents=True)
    one = unity / "unity_0_cxx.cxx"
    one.write_text(f'#include "{src / "a.cpp"}"\n#include "{src / "b.cpp"}"\n')
    r = run(tmp_path / "build")
    assert r.returncode == 1 and "kelm::demo::cross" in r.stdout, r.stdout + r.stderr
    one.write_text(f'#include "{src / "a.cpp"}"\n')
    (unity / "unity_1_cxx.cxx").write_text(f'#include "{src / "b.cpp"}"\n')
    r = run(tmp_path / "build")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "2 checked" in r.stdout
    # Where the build lists what it compiles, a batch file an earlier
    # configuration left behind is not read.
    (unity / "unity_2_cxx.cxx").write_text(f'#include "{src / "a.cpp"}"\n#include "{src / "b.cpp"}"\n')
    (tmp_path / "build" / "compile_commands.json").write_text(json.dumps(
        [{"directory": str(unity), "file": name, "command": "c++ -c " + name}
         for name in ("unity_0_cxx.cxx", "unity_1_cxx.cxx")]))
    r = run(tmp_path / "build")
    assert r.returncode == 0 and "2 checked" in r.stdout, r.stdout + r.stderr
    # No batch files at all is an error, not a pass.
    r = run(tmp_path / "src")
    assert r.returncode == 2 and "no unity batch files" in r.stderr
