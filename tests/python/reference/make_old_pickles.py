"""Writes old_pickles.txt: pickles (protocol 4) made by an earlier build of
sylo_py, for the test that they still load: a system of three atoms, one
read from an AMBER topology with a box (written here by ParmEd), a
selection, and an Rg and a pair-distance plan. They were made by sylo_py
0.1.0 built from main at the commit the file's first line names, whose
classes gave "builtins" as their __module__; a pickle names
sylo_py._restore and the class by a string.

    PYTHONPATH=<that build>/sylo-py python3 tests/python/reference/make_old_pickles.py

Lines: "# " and what made them, then "<name>\t<hex of the pickle>".
"""

import pickle
import subprocess
import tempfile
from pathlib import Path

import parmed

import sylo_py


def boxed_prmtop(path):
    st = parmed.Structure()
    for i, name in enumerate(("OW", "HW1", "HW2")):
        element = 8 if name == "OW" else 1
        mass = 15.999 if element == 8 else 1.008
        a = parmed.Atom(name=name, type=name[:2], mass=mass, charge=-0.8 if element == 8 else 0.4,
                        atomic_number=element)
        a.atom_type = parmed.AtomType(name[:2], i + 1, mass, element)
        a.atom_type.set_lj_params(0.1, 1.5)
        st.add_atom(a, "WAT", 1)
    st.box = [31.0, 32.0, 33.0, 90, 90, 90]
    parmed.amber.AmberParm.from_structure(st).write_parm(str(path))


def main():
    system = sylo_py.PySystem.from_arrays({"name": ["CA", "CB", "CA"], "resname": ["ALA"] * 3, "resid": [1, 1, 2],
                                           "mass": [12.011, 12.011, 12.011]})
    with tempfile.TemporaryDirectory() as tmp:
        boxed_prmtop(Path(tmp) / "w.prmtop")
        water = sylo_py.PySystem.from_file(str(Path(tmp) / "w.prmtop"))
    sel = system.select("name CA")
    objects = {
        "system": system,
        "prmtop_system": water,
        "selection": sel,
        "rg_plan": sylo_py.PyRgPlan(sel, mass_weighted=True),
        "pair_plan": sylo_py.PyPairDistPlan(sel, system.select("all"), 8, 6.0),
    }
    here = Path(__file__).resolve().parent
    commit = subprocess.run(["git", "-C", str(Path(sylo_py.__file__).resolve().parent), "rev-parse", "--short",
                             "HEAD"], capture_output=True, text=True).stdout.strip() or "unknown"
    lines = [f"# made by make_old_pickles.py with sylo_py {commit} (classes' __module__ "
             f"{sylo_py.PySystem.__module__!r})"]
    lines += [f"{name}\t{pickle.dumps(obj, 4).hex()}" for name, obj in objects.items()]
    (here / "old_pickles.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
