"""Every public callable survives arguments of the wrong kind: it raises an
ordinary exception and never a panic or a crash."""
import itertools

import numpy as np
import pytest

import sylo_py as s

ODD_VALUES = [None, 0, -1, 2**70, 1.5, float("nan"), "x", "", b"x", [], [1, 2], (1, 2, 3), {},
              np.zeros(3), np.zeros((2, 3), np.float32), object()]


def callables():
    system = s.PySystem.from_arrays({"name": ["A", "B"]})
    instances = [system, system.select_indices([0, 1]),
                 s.PyTrajectory.from_numpy(np.zeros((2, 2, 3), np.float32))]
    found = []
    for name in s.__all__:
        obj = getattr(s, name)
        if callable(obj):
            found.append((name, obj))
            found += [(f"{name}.{a}", getattr(obj, a)) for a in dir(obj)
                      if not a.startswith("_") and callable(getattr(obj, a))]
    for inst in instances:
        found += [(f"{type(inst).__name__}().{a}", getattr(inst, a)) for a in dir(inst)
                  if not a.startswith("_") and callable(getattr(inst, a))]
    return found


def test_wrong_arguments_never_panic(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # paths like "x" may be created here
    panics = []
    for name, fn in callables():
        for k in range(3):
            for args in itertools.islice(itertools.product(ODD_VALUES, repeat=k), 120):
                try:
                    fn(*args)
                except BaseException as exc:  # the panic exception is not an Exception
                    if not isinstance(exc, Exception):
                        panics.append((name, args, repr(exc)))
    assert panics == []
