"""The type stubs: stubtest finds them true to the built module, and mypy
--strict accepts the README's examples against them."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

pytest.importorskip("mypy", reason="mypy is not installed (CI installs it)")

# The split runner is plain Python without annotations of its own (not part of
# the typed surface); the peers the README uses may ship no types.
CONFIG = """\
[mypy]
{strict}
untyped_calls_exclude = distributed
[mypy-sylo_py._split]
ignore_errors = True
[mypy-distributed,distributed.*]
ignore_missing_imports = True
"""


def stub_path():
    """The directory holding the sylo_py stubs an installed package gives: the
    build tree's package when the stubs were copied there, else the sources;
    None for a package in site-packages, where mypy finds it by itself."""
    import sylo_py

    built = pathlib.Path(sylo_py.__file__).resolve().parent
    if (built / "_core.pyi").is_file() and (built / "py.typed").is_file():
        return None if built.parent.name in ("site-packages", "dist-packages") else built.parent
    return ROOT / "sylo-py" / "python"


def run_mypy(tmp_path, module, args, strict):
    config = tmp_path / "mypy.ini"
    config.write_text(CONFIG.format(strict="strict = True" if strict else ""))
    first = stub_path()
    path = ([str(first)] if first else []) + [p for p in os.environ.get("MYPYPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, MYPYPATH=os.pathsep.join(path))
    return subprocess.run(
        [sys.executable, "-m", module, "--config-file" if module == "mypy" else "--mypy-config-file",
         str(config), *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    # The package covers its submodules (the core and the split runner).
    done = run_mypy(tmp_path, "mypy.stubtest", ["sylo_py"], strict=False)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found" in done.stdout


def readme_sources():
    """The README's Python blocks as files: the blocks that run in one namespace
    (test_readme.py runs them so) as one module, the standalone script apart."""
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.M | re.S)
    script = [b for b in blocks if 'if __name__ == "__main__":' in b]
    tour = [b for b in blocks if b not in script]
    assert tour and len(script) == 1
    return {"readme_tour.py": "\n".join(tour), "readme_split_run.py": script[0]}


def test_readme_examples_pass_mypy_strict(tmp_path):
    files = []
    for name, code in readme_sources().items():
        (tmp_path / name).write_text(code)
        files.append(name)
    done = run_mypy(tmp_path, "mypy", ["--cache-dir", str(tmp_path / "cache"), *files], strict=True)
    assert done.returncode == 0, done.stdout + done.stderr
