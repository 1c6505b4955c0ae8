"""The type stubs: stubtest finds them true to the built module, calls give
results of the types they name, and mypy --strict accepts the README's
examples against them."""
import os
import pathlib
import subprocess
import sys
import types

import pytest

from doc_pages import fenced_blocks, toctree_pages

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

pytest.importorskip("mypy", reason="mypy is not installed (CI installs it)")

# The peers the README uses may ship no types.
CONFIG = """\
[mypy]
{strict}
untyped_calls_exclude = distributed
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


def run_mypy(tmp_path, module, args, strict, configured=True):
    config = tmp_path / "mypy.ini"
    config.write_text(CONFIG.format(strict="strict = True" if strict else ""))
    first = stub_path()
    path = [str(first)] if first else []
    path += [p for p in os.environ.get("MYPYPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, MYPYPATH=os.pathsep.join(path))
    given = ["--config-file" if module == "mypy" else "--mypy-config-file", str(config)] if configured else []
    return subprocess.run([sys.executable, "-m", module, *given, *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    # The package covers its submodules (the core and the split runner), with
    # no configuration of the project's own.
    done = run_mypy(tmp_path, "mypy.stubtest", ["sylo_py"], strict=False, configured=False)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: no issues found" in done.stdout


def readme_sources():
    """The Python blocks of the README and of its guides as files: the blocks
    that run in one namespace (test_readme.py runs them so) as one module
    each, the standalone script apart."""
    tour = [code for _, code in fenced_blocks(README.read_text())]
    blocks = [code for page in toctree_pages("guide") for _, code in fenced_blocks(page.read_text())]
    script = [b for b in blocks if 'if __name__ == "__main__":' in b]
    guides = [b for b in blocks if b not in script]
    assert tour and guides and len(script) == 1
    return {"readme_tour.py": "\n".join(tour), "guide_examples.py": "\n".join(guides),
            "readme_split_run.py": script[0]}


def test_readme_examples_pass_mypy_strict(tmp_path):
    files = []
    for name, code in readme_sources().items():
        (tmp_path / name).write_text(code)
        files.append(name)
    done = run_mypy(tmp_path, "mypy", ["--cache-dir", str(tmp_path / "cache"), *files], strict=True)
    assert done.returncode == 0, done.stdout + done.stderr


def stub_namespace(monkeypatch):
    """The core's stub executed as Python, its annotations left as text until
    asked for (the stub names its classes before defining them)."""
    import sylo_py

    path = stub_path()
    source = ((path / "sylo_py" if path else pathlib.Path(sylo_py.__file__).parent) / "_core.pyi").read_text()
    try:
        import distributed  # noqa: F401  (the stub names its Client)
    except ImportError:
        monkeypatch.setitem(sys.modules, "distributed", types.SimpleNamespace(Client=object))
    ns = {"__name__": "sylo_py_stub"}
    exec(compile("from __future__ import annotations\n" + source, "_core.pyi", "exec"), ns)
    return ns


def conforms(value, tp, ns):
    """Whether `value` is of the stub type `tp` (arrays by dtype, TypedDicts by keys)."""
    import collections.abc
    import typing

    import numpy as np
    import sylo_py

    if tp is typing.Any:
        return True
    if tp is None or tp is type(None):
        return value is None
    if isinstance(tp, typing.TypeVar):
        return any(conforms(value, c, ns) for c in tp.__constraints__)
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a, ns) for a in args)
    if origin is np.ndarray:
        dtype = typing.get_args(args[1])[0]
        return isinstance(value, np.ndarray) and np.issubdtype(value.dtype, typing.get_origin(dtype) or dtype)
    if origin is tuple:
        if len(args) == 2 and args[1] is Ellipsis:
            return isinstance(value, tuple) and all(conforms(v, args[0], ns) for v in value)
        return (isinstance(value, tuple) and len(value) == len(args)
                and all(conforms(v, a, ns) for v, a in zip(value, args)))
    if origin is list:
        return isinstance(value, list) and all(conforms(v, args[0], ns) for v in value)
    if origin is dict:
        return isinstance(value, dict) and all(
            conforms(k, args[0], ns) and conforms(v, args[1], ns) for k, v in value.items())
    if origin is collections.abc.Iterator:
        return isinstance(value, collections.abc.Iterator)
    if typing.is_typeddict(tp):
        # Text annotations hide NotRequired from __required_keys__: read it here.
        hints = typing.get_type_hints(tp, ns, include_extras=True)
        optional = {k for k, h in hints.items() if typing.get_origin(h) is typing.NotRequired}
        hints = {k: typing.get_args(h)[0] if k in optional else h for k, h in hints.items()}
        return (isinstance(value, dict) and hints.keys() - optional <= value.keys() <= hints.keys()
                and all(conforms(v, hints[k], ns) for k, v in value.items()))
    if origin is not None:  # a generic plan class
        tp = origin
    if tp is float:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if tp is int:
        return isinstance(value, int) and not isinstance(value, bool)
    if getattr(tp, "__module__", None) == ns["__name__"]:
        return isinstance(value, getattr(sylo_py, tp.__name__))
    return isinstance(value, tp)


def describe(value):
    """A value's shape of types, for the failure message."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return f"ndarray[{value.dtype}, {value.ndim}]"
    if isinstance(value, (tuple, list)):
        return type(value).__name__ + "(" + ", ".join(describe(v) for v in value[:20]) + ")"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k!r}: {describe(v)}" for k, v in value.items()) + "}"
    return type(value).__name__


def test_results_have_the_stub_types(tmp_path, monkeypatch):
    # stubtest sees names and signatures, not what a call gives back: these
    # calls cover each kind of result (readers' frame dicts, arrays, tuples,
    # result dicts, the forms a constructor flag sets, partials, JSON).
    import json
    import typing

    import numpy as np
    import sylo_py

    ns = stub_namespace(monkeypatch)
    monkeypatch.chdir(tmp_path)
    sylo_py.pep_build(sequence="AAAAKAAAAKAA", preset="alpha", output="pep.pdb")
    system = sylo_py.PySystem.from_file("pep.pdb")
    ca = system.select("name CA")
    xyz = system.positions0()
    with sylo_py.PyTrajectoryWriter.open("pep.trr", "trr", system.n_atoms()) as w:
        for i in range(3):
            w.write_frame(xyz + np.float32(0.1 * i), box_lengths=np.full(3, 40.0, np.float32),
                          time_ps=float(i), velocities=xyz, forces=xyz, lambda_value=0.5)
    traj = sylo_py.open_trajectory_auto("pep.trr", system)

    def run(plan):
        return lambda: plan.run(traj, system)

    def partial_and_finish(plan):
        return lambda: plan.finish(system, [plan.run_partial(traj, system)])

    cases = [
        ("PySystem.atom_table", system.atom_table),
        ("PySystem.positions0", system.positions0),
        ("PyTrajectory.read_chunk", lambda: traj.read_chunk(include_velocities=True, include_forces=True,
                                                            include_lambda=True)),
        ("PyTrajectory.__iter__", lambda: next(iter(traj))),
        ("PyTrajectory.read_chunk", lambda: next(traj.iter_chunks(2, include_time=False))),
        ("PyTrajectory.read_frames", lambda: traj.read_frames([2, 0], include_time=True)),
        ("PyTrajectory.read_frame_range", lambda: traj.read_frame_range(0, None, 2)),
        ("PyTrajectory.read_chunk_into",
         lambda: traj.read_chunk_into(np.zeros((3, system.n_atoms(), 3), np.float32))),
        ("PyRgPlan.run", run(sylo_py.PyRgPlan(ca))),
        ("PyRmsdPerResPlan.run", run(sylo_py.PyRmsdPerResPlan(ca))),
        ("PyRdfPlan.run", run(sylo_py.PyRdfPlan(ca, ca, 10, 8.0))),
        ("PyRdfPlan.run", run(sylo_py.PyRdfPlan(ca, ca, 10, 8.0, intrdf=True))),
        ("PyRdfPlan.finish", partial_and_finish(sylo_py.PyRdfPlan(ca, ca, 10, 8.0))),
        ("PyMolSurfPlan.run", run(sylo_py.PyMolSurfPlan(ca))),
        ("PyMolSurfPlan.run", run(sylo_py.PyMolSurfPlan(ca, atom_area=True, volume=True))),
        ("PyPuckerPlan.run", run(sylo_py.PyPuckerPlan(ca, return_phase=True))),
        ("PyDsspPlan.run", run(sylo_py.PyDsspPlan(system.select("protein")))),
        ("PyRamaPlan.run", run(sylo_py.PyRamaPlan(system.select("protein")))),
        ("PyHelixPlan.run", run(sylo_py.PyHelixPlan(system.select("protein")))),
        ("PyStripTrajectoryPlan.run", run(sylo_py.PyStripTrajectoryPlan(ca))),
        ("PyMsdPlan.run", run(sylo_py.PyMsdPlan(ca))),
        ("PyPcaPlan.finish", partial_and_finish(sylo_py.PyPcaPlan(ca, 2))),
        ("PyFrameEditor.run", lambda: sylo_py.PyFrameEditor.run("pep.pdb", "pep.trr", "two.xtc", end=2)),
        ("pack_write_output", lambda: sylo_py.pack_write_output(
            sylo_py.pack_from_json(json.dumps({"box": {"size": [30, 30, 30]}, "seed": 1,
                                               "structures": [{"path": "pep.pdb", "count": 1}]})),
            "pdb", "box.pdb", 1.0, False, 0.0, False, False)),
        ("build_agent_validate", lambda: sylo_py.build_agent_validate("{}")),
    ]
    wrong = []
    for name, call in cases:
        traj.reset()
        owner, _, method = name.rpartition(".")
        stub = getattr(ns[owner], method) if owner else ns[name]
        want = typing.get_type_hints(stub, ns)["return"]
        if method == "__iter__":  # one item of what it yields
            want = typing.get_args(want)[0]
        got = call()
        if not conforms(got, want, ns):
            wrong.append(f"{name}: {describe(got)}")
    assert not wrong, "\n".join(wrong)
