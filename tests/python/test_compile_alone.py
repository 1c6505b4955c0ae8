"""The compile-alone check and its record: a source is skipped only while its
text, the headers it reads, its flags and the compiler are what the record
saw compile; any change compiles it again, and a failure is never recorded."""
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / ".ci" / "compile_alone.py"

pytestmark = [pytest.mark.ci_scripts,
              pytest.mark.skipif(shutil.which("c++") is None, reason="needs a C++ compiler")]


def run(build, record, record_out=None, root=None):
    out = ["--record-out", str(record_out)] if record_out else []
    # The sources live outside any checkout unless given one: the record names no files it was made from.
    out += ["--root", str(root or build)]
    done = subprocess.run([sys.executable, str(SCRIPT), str(build), "--record", str(record), *out, "-j", "2"],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def check(record, root):
    done = subprocess.run([sys.executable, str(SCRIPT), "--check-record", str(record), "--root", str(root)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def test_a_record_not_made_from_the_checkout_as_it_stands_is_stale(tmp_path):
    """--check-record, with no build: the record names the checkout's sources
    and build files and the files of it the compiler read, each by its bytes;
    one changed, added or gone since makes it stale, named; put back, it stands."""
    repo, build = tmp_path / "repo", tmp_path / "build"
    (repo / "src").mkdir(parents=True)
    build.mkdir()
    files = {"CMakeLists.txt": "project(x CXX)\n", "src/h.hpp": "#pragma once\ninline int one() { return 1; }\n",
             "src/values.txt": "1, 2, 3\n",  # read by the compiler, no source by its name
             "src/a.cpp": '#include "h.hpp"\nint v[] = {\n#include "values.txt"\n};\nint a() { return one(); }\n',
             "src/b.cpp": "int b() { return 2; }\n", "notes.md": "not read\n"}
    for name, text in files.items():
        (repo / name).write_text(text)
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    subprocess.run(["git", "-C", str(repo), "add", "."], check=True)
    entries = [{"directory": str(build), "file": str(repo / "src" / f),
                "command": f"c++ -std=c++20 -o {f}.o -c {repo / 'src' / f}"} for f in ("a.cpp", "b.cpp")]
    (build / "compile_commands.json").write_text(json.dumps(entries))
    record = tmp_path / "record.txt"
    code, out = run(build, record, root=repo)
    assert code == 0, out
    named = sorted(line.split(" ", 2)[2] for line in record.read_text().splitlines() if line.startswith("= "))
    assert named == ["CMakeLists.txt", "src/a.cpp", "src/b.cpp", "src/h.hpp", "src/values.txt"]
    assert check(record, repo)[0] == 0
    for name, text in (("src/h.hpp", "#pragma once\ninline int one() { return 2; }\n"),
                       ("src/values.txt", "1, 2\n"), ("CMakeLists.txt", "project(y CXX)\n")):
        (repo / name).write_text(text)
        code, out = check(record, repo)
        assert code == 1 and f"1 of the files it was made from changed" in out and name in out, out
        assert "`make solo WERROR=ON` rewrites it" in out
        (repo / name).write_text(files[name])
        assert check(record, repo)[0] == 0
    (repo / "notes.md").write_text("changed, and read by nothing\n")
    assert check(record, repo)[0] == 0
    (repo / "src" / "c.cpp").write_text("int c() { return 3; }\n")
    subprocess.run(["git", "-C", str(repo), "add", "src/c.cpp"], check=True)
    code, out = check(record, repo)
    assert code == 1 and "src/c.cpp" in out, out
    (repo / "src" / "c.cpp").unlink()
    subprocess.run(["git", "-C", str(repo), "rm", "-q", "--cached", "src/c.cpp"], check=True)
    (repo / "src" / "b.cpp").unlink()
    code, out = check(record, repo)
    assert code == 1 and "src/b.cpp" in out, out
    # A record of an older build names no files: stale.
    old = tmp_path / "old.txt"
    old.write_text("".join(line + "\n" for line in record.read_text().splitlines() if not line.startswith(("= ", "# The"))))
    code, out = check(old, repo)
    assert code == 1 and "names no files it was made from" in out


def test_record_skips_only_unchanged_sources(tmp_path):
    src, build = tmp_path / "src", tmp_path / "build"
    src.mkdir()
    build.mkdir()
    (src / "h.hpp").write_text("#pragma once\n#include <vector>\ninline int twice(int x) { return 2 * x; }\n")
    (src / "a.cpp").write_text('#include "h.hpp"\nint a() { std::vector<int> v{1}; return twice(v[0]); }\n')
    (src / "b.cpp").write_text("int b() { return 1; }\n")
    flags = ["-std=c++20", "-Wall", "-Werror"]

    def commands(extra=()):
        entries = [{"directory": str(build), "file": str(src / f),
                    "command": " ".join(["c++", f"-I{src}", *flags, *extra, "-o", f"{f}.o", "-c", str(src / f)])}
                   for f in ("a.cpp", "b.cpp")]
        (build / "compile_commands.json").write_text(json.dumps(entries))

    record = tmp_path / "record.txt"
    commands()
    code, out = run(build, record)
    assert code == 0 and "2 sources, each compiles on its own" in out and "0 unchanged since the record" in out
    assert len(record.read_text().splitlines()) == 3  # a comment and one line per source
    code, out = run(build, record)
    assert code == 0 and "2 unchanged since the record" in out
    # A macro on the command line is part of what is compiled.
    commands(["-DTWICE=3"])
    assert "0 unchanged since the record" in run(build, record)[1]
    commands()
    assert "0 unchanged since the record" in run(build, record)[1]

    # Where the interpreter and an outside include folder sit is no part of
    # the compile: a path macro and the same headers in another folder (a
    # venv's NumPy) keep the record; other bytes in them do not.
    outside = [tmp_path / "venv1", tmp_path / "venv2"]
    for folder in outside:
        (folder / "inc").mkdir(parents=True)
        (folder / "inc" / "np.hpp").write_text("#pragma once\n")
    (src / "b.cpp").write_text("#include <np.hpp>\nint b() { return 1; }\n")
    commands([f"-I{outside[0] / 'inc'}", f'-DPY="{outside[0] / "bin" / "python3"}"'])
    assert "0 unchanged since the record" in run(build, record)[1]
    commands([f"-I{outside[1] / 'inc'}", f'-DPY="{outside[1] / "bin" / "python3"}"'])
    assert "2 unchanged since the record" in run(build, record)[1]
    (outside[1] / "inc" / "np.hpp").write_text("#pragma once\nint np();\n")
    assert "1 unchanged since the record" in run(build, record)[1]
    (src / "b.cpp").write_text("int b() { return 1; }\n")
    commands()
    run(build, record)

    # A header the source reads now breaks it: compiled again, fails, record kept as it was.
    kept = record.read_text()
    (src / "h.hpp").write_text("#pragma once\ninline int twice(int x) { return 2 * x; }\n")
    code, out = run(build, record)
    assert code == 1 and "a.cpp" in out and "1 of 2 sources do not compile on their own" in out
    assert record.read_text() == kept

    # Mended the same way as before: the old digest holds again.
    (src / "h.hpp").write_text("#pragma once\n#include <vector>\ninline int twice(int x) { return 2 * x; }\n")
    assert "2 unchanged since the record" in run(build, record)[1]

    # Flags are part of the digest: an unused variable is an error only with
    # -Wunused-variable under -Werror.
    (src / "b.cpp").write_text("int b() { int unused = 0; return 1; }\n")
    flags.remove("-Wall")
    commands()
    code, out = run(build, record)
    assert code == 0 and "0 unchanged since the record" in out
    commands(["-Wunused-variable"])
    code, out = run(build, record)
    assert code == 1 and "b.cpp" in out and "unused" in out

    # Written elsewhere (as CI does), the record read stays as it was, and the
    # run names the sources it lacked.
    (src / "b.cpp").write_text("int b() { return 2; }\n")
    commands()
    kept = record.read_text()
    elsewhere = tmp_path / "elsewhere.txt"
    code, out = run(build, record, elsewhere)
    assert code == 0 and record.read_text() == kept
    assert "1 unchanged since the record" in out and "lacks 1 of them, compiled again: " in out
    assert out.rstrip().split("compiled again: ")[1].split(";")[0].endswith("b.cpp")
    assert "2 unchanged since the record" in run(build, elsewhere, tmp_path / "again.txt")[1]
