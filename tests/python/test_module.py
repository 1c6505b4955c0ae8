import os
import pathlib
import pickle
import pydoc
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sylo_py


def test_module_attributes_and_all():
    assert sylo_py.__build_profile__ == "release"
    assert sylo_py.__cuda_enabled__ is False
    assert sylo_py.__doc__ == sylo_py._core.__doc__
    names = sylo_py.__all__
    assert names[:2] == ["__build_profile__", "__cuda_enabled__"]
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(sylo_py, name)


def test_reimport_gives_the_cached_module():
    # The package imported afresh takes the core the process already holds.
    first = sys.modules.pop("sylo_py")
    try:
        import sylo_py as again

        assert again is not first and again._core is first._core
        assert again.__all__ == first.__all__ and again.PySystem is first.PySystem
    finally:
        sys.modules["sylo_py"] = first


def test_import_leaves_the_example_makers_to_the_first_example_file_call():
    # Without site (-S), so that nothing the interpreter's own start-up
    # imports is counted; the package and numpy found on an explicit path.
    import site

    code = textwrap.dedent("""
        import sys
        import sylo_py
        watched = ("numpy.random", "tempfile", "threading", "sylo_py._examples")
        print(sorted(m for m in watched if m in sys.modules))
        path = sylo_py.example_file("water.gro")
        print(sorted(m for m in watched if m in sys.modules), path.endswith("water.gro"))
    """)
    where = [str(pathlib.Path(sylo_py.__file__).parent.parent), *site.getsitepackages()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(where))
    out = subprocess.run([sys.executable, "-S", "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.splitlines()
    assert before == "[]"
    assert after == "['numpy.random', 'sylo_py._examples', 'tempfile', 'threading'] True"
    assert sylo_py.example_file.__module__ == "sylo_py" and "Path of a small example file" in sylo_py.example_file.__doc__


# Made before the module was a package (pickle protocol 4): a system of four
# atoms, a pair plan of two select() calls of one text and an Rg plan.
OLD_PICKLE = bytes.fromhex(
    "800495e5010000000000008c0773796c6f5f7079948c085f726573746f7265949394288c08507953797374656d947d94288c04"
    "6e616d65945d94288c024341948c024341948c024341948c014f94658c077265736e616d65945d94288c03414c41948c03414c"
    "41948c03414c41948c03414c4194658c057265736964945d94284b014b024b034b03658c05636861696e945d94288c00946815"
    "68156815658c07656c656d656e74945d94286815681568156815658c046d617373945d9428473ff0000000000000473ff00000"
    "00000000473ff0000000000000473ff0000000000000658c0967625f726164697573945d948c0c70617273655f726164697573"
    "945d948c0a7664775f726164697573945d948c0b6d6f6c6563756c655f6964945d948c05626f6e6473945d948c066368617267"
    "65945d948c057365676964945d948c0e696e73657274696f6e5f636f6465945d948c0474797065945d94754e5d94288c024341"
    "94680a8c03414c4194681565749452946802288c04706c616e948c0e50795061697244697374506c616e942868028c0b507953"
    "656c656374696f6e948c076e616d65204341945d94284b004b014b02658794529468374b0447401400000000000074947d9474"
    "9452946802288c04706c616e948c0850795267506c616e94683785947d947494529487942e")


def test_package_layout_names_and_pickles():
    core = sylo_py._core
    assert sylo_py.__file__.endswith("__init__.py") and core.__name__ == "sylo_py._core"
    # The core's names in its order, then the package's own example files.
    assert sylo_py.__all__ == [*core.__all__, "example_file"] and len(core.__all__) == 245
    assert all(getattr(sylo_py, n) is getattr(core, n) for n in core.__all__)
    # The data folder sits in the package beside the core, which finds it there.
    data = pathlib.Path(core.__file__).parent / "sylo_py_data"
    assert os.access(data / "tng_decode", os.X_OK) and (data / "pack").is_dir()
    assert sylo_py.pack_agent_example()["run_id"]
    # Classes name the core that holds them: help() says so, and pickle finds the class itself.
    assert sylo_py.PySystem.__module__ == sylo_py.PyRgPlan.__module__ == "sylo_py._core"
    assert sylo_py.PyTrajectory.__qualname__ == "PyTrajectory"
    assert "class PyTrajectory in module sylo_py._core" in pydoc.render_doc(sylo_py.PyTrajectory)
    assert pickle.loads(pickle.dumps(sylo_py.PyTrajectory)) is sylo_py.PyTrajectory
    assert all(getattr(sylo_py, n).__module__ == "sylo_py._core" for n in sylo_py.__all__
               if isinstance(getattr(sylo_py, n), type))
    for fn in (sylo_py.open_trajectory_auto, sylo_py.qm_cli, sylo_py._restore, sylo_py._split_task):
        assert fn.__module__ == "sylo_py", fn
    # Old pickles load to the same objects. A system pickles now as its columns'
    # raw values, which load to the same system again.
    system, pair, rg = pickle.loads(OLD_PICKLE)
    again = pickle.loads(pickle.dumps((system, pair, rg), 4))
    assert again[0].atom_table() == system.atom_table()
    assert pickle.dumps(again, 4) == pickle.dumps((system, pair, rg), 4)
    # A damaged state of the compact form is refused, naming what is wrong.
    _, state = system.__reduce__()
    cols = state[2]
    for change, words in (({"name": cols["name"][:-4]}, "column 'name' holds 3 values for 4 atoms"),
                          ({"mass": b"\0" * 3}, "column 'mass' holds 3 bytes"),
                          ({"resname": b"\xff" * 16}, "column 'resname' names an unknown text"),
                          ({"bonds": b"\0" * 4}, "its bonds are not pairs")):
        with pytest.raises(ValueError, match=words):
            sylo_py._restore(state[0], state[1], dict(cols, **change), *state[3:])
    with pytest.raises(ValueError, match="PySelection: its indices are not whole values"):
        sylo_py._restore("PySelection", "name CA", b"\0" * 5)
    sel = system.select("name CA")
    xyz = np.array([[[0, 0, 0], [1.5, 0, 0], [0, 2.5, 0], [9, 9, 9]]], np.float32)
    box = np.array([[20, 20, 20]], np.float32)
    for restored, fresh in ((pair, sylo_py.PyPairDistPlan(sel, system.select("name CA"), 4, 5.0)),
                            (rg, sylo_py.PyRgPlan(sel))):
        got = restored.run(sylo_py.PyTrajectory.from_numpy(xyz, box), system)
        want = fresh.run(sylo_py.PyTrajectory.from_numpy(xyz, box), system)
        for a, b in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
            assert np.array_equal(a, b)


def test_pickles_of_the_build_whose_classes_named_builtins_load():
    # Made by reference/make_old_pickles.py with a build whose classes gave
    # "builtins" as their __module__: they name sylo_py._restore, and load
    # to objects equal to those made afresh.
    lines = (pathlib.Path(__file__).parent / "reference" / "old_pickles.txt").read_text().splitlines()
    assert "'builtins'" in lines[0]
    old = {name: pickle.loads(bytes.fromhex(h)) for name, h in (line.split("\t") for line in lines[1:])}
    assert b"builtins" not in b"".join(bytes.fromhex(line.split("\t")[1]) for line in lines[1:])
    system = sylo_py.PySystem.from_arrays({"name": ["CA", "CB", "CA"], "resname": ["ALA"] * 3, "resid": [1, 1, 2],
                                           "mass": [12.011, 12.011, 12.011]})
    assert old["system"].atom_table() == system.atom_table()
    assert type(old["prmtop_system"]) is sylo_py.PySystem and old["prmtop_system"].n_atoms() == 3
    assert list(old["selection"].indices) == [0, 2] and type(old["selection"]) is sylo_py.PySelection
    sel = system.select("name CA")
    xyz = np.array([[[0, 0, 0], [1.5, 0, 0], [0, 2.5, 1]], [[1, 0, 0], [0, 3, 0], [2, 2.5, 1]]], np.float32)
    box = np.full((2, 3), 20, np.float32)
    for restored, fresh in ((old["rg_plan"], sylo_py.PyRgPlan(sel, mass_weighted=True)),
                            (old["pair_plan"], sylo_py.PyPairDistPlan(sel, system.select("all"), 8, 6.0))):
        assert type(restored) is type(fresh) and repr(restored) == repr(fresh)
        got = restored.run(sylo_py.PyTrajectory.from_numpy(xyz, box), old["system"])
        want = fresh.run(sylo_py.PyTrajectory.from_numpy(xyz, box), system)
        for a, b in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
            assert np.array_equal(a, b)
    # What this build pickles loads there too: the same restore call, no class path.
    assert pickle.dumps(old["rg_plan"], 4) == bytes.fromhex(dict(line.split("\t") for line in lines[1:])["rg_plan"])


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import sylo_py
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sylo_py")
        except interpreters.RunFailedError as exc:
            print("refused:", exc)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "refused:" in out.stdout
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout
