"""Small example files the package makes for itself, so that every docstring
example runs with the installed package alone. They are made on first use
into a private temporary folder (removed when the interpreter exits), from
fixed seeds, so the same version makes the same files. The package imports
this module on the first call of example_file, so that importing the
package imports none of what the makers need (numpy.random, tempfile)."""
import atexit
import json
import os
import shutil
import tempfile
import threading
from typing import Callable, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _core

# Files by the set that makes them: one build makes every file of its set.
_SETS = {
    "water": ("water.gro", "water.xtc", "water.trr"),
    "peptide": ("peptide.pdb", "peptide.xtc"),
    "solvated": ("solvated.pdb", "solvated.xtc"),
}
_SET_OF = {name: key for key, names in _SETS.items() for name in names}

SEQUENCE = "ACDEFGHIKLMNPQRSTVWY"  # every standard residue once, built as an alpha helix
FRAMES = 21                        # 0 to 20 ps, one frame a picosecond, 500 steps apart
WATERS_A_SIDE = 6                  # 216 waters on a cubic lattice
WATER_SIDE = 18.65                 # Å: the lattice at liquid water's density
JITTER = 0.25                      # Å a coordinate and frame for the peptide runs
WATER_CONTACT = 2.7                # Å: the closest two water oxygens come
WATER_STEP = 0.3                   # Å a coordinate: a Monte Carlo step's spread
MELT_SWEEPS = 40                   # sweeps that melt the starting lattice
SWEEPS_A_FRAME = 3                 # sweeps between frames: the waters diffuse

_lock = threading.RLock()  # the solvated set asks for the peptide's file
_dir: str | None = None
_made: set[str] = set()

_F32 = NDArray[np.float32]


def _folder() -> str:
    global _dir
    if _dir is None:
        _dir = tempfile.mkdtemp(prefix="sylo_py_examples_")
        atexit.register(shutil.rmtree, _dir, True)
    return _dir


def _write_frames(path: str, fmt: str, n_atoms: int, frames: Sequence[_F32],
                  box: Sequence[_F32], velocities: Sequence[_F32] | None = None,
                  forces: Sequence[_F32] | None = None) -> None:
    with _core.PyTrajectoryWriter.open(path, fmt, n_atoms) as out:
        for i, xyz in enumerate(frames):
            out.write_frame(xyz, box_lengths=box[i], step=500 * i, time_ps=float(i),
                            velocities=None if velocities is None else velocities[i],
                            forces=None if forces is None else forces[i])


def _small_turns(rng: np.random.Generator, n: int, scale: float) -> NDArray[np.float64]:
    """n rotations about uniformly random axes by normal angles of `scale` rad."""
    axis = rng.normal(size=(n, 3))
    axis /= np.linalg.norm(axis, axis=1, keepdims=True)
    angle = rng.normal(0.0, scale, n)
    k = np.zeros((n, 3, 3))
    k[:, 0, 1], k[:, 0, 2], k[:, 1, 2] = -axis[:, 2], axis[:, 1], -axis[:, 0]
    k -= k.transpose(0, 2, 1)
    s, c = np.sin(angle)[:, None, None], np.cos(angle)[:, None, None]
    out: NDArray[np.float64] = np.eye(3) + s * k + (1 - c) * (k @ k)
    return out


def _uniform_turns(rng: np.random.Generator, n: int) -> NDArray[np.float64]:
    """n rotations drawn uniformly (unit quaternions from a 4-D normal)."""
    q = rng.normal(size=(4, n))
    w, x, y, z = q / np.linalg.norm(q, axis=0)
    out: NDArray[np.float64] = np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1)], 1)
    return out


def _sweep(rng: np.random.Generator, centres: NDArray[np.float64], side: float) -> None:
    """One Monte Carlo sweep of hard spheres of diameter WATER_CONTACT in a
    periodic cube: each molecule in turn tries a step, kept where it comes no
    closer than the contact distance to any other oxygen."""
    for k in rng.permutation(len(centres)):
        trial = centres[k] + rng.normal(0.0, WATER_STEP, 3)
        d = centres - trial
        d -= side * np.round(d / side)
        r2 = np.einsum("ij,ij->i", d, d)
        r2[k] = np.inf
        if r2.min() >= WATER_CONTACT ** 2:
            centres[k] = trial


def _make_water(folder: str) -> None:
    # Rigid 3-site waters (0.9572 Å, 104.52°) whose oxygens move as hard
    # spheres: a lattice melted by Monte Carlo sweeps, then SWEEPS_A_FRAME
    # sweeps and a small turn of every molecule a frame, while the box
    # breathes (the oxygens scaled with it, not wrapped). No two oxygens come
    # closer than WATER_CONTACT (less the box's breathing, 0.4 %).
    rng = np.random.default_rng(2026)
    n = WATERS_A_SIDE ** 3
    half = np.radians(104.52) / 2
    body = np.array([[0.0, 0.0, 0.0],
                     [0.9572 * np.sin(half), 0.0, 0.9572 * np.cos(half)],
                     [-0.9572 * np.sin(half), 0.0, 0.9572 * np.cos(half)]])
    spacing = WATER_SIDE / WATERS_A_SIDE
    grid = np.stack(np.meshgrid(*[np.arange(WATERS_A_SIDE)] * 3, indexing="ij"), -1).reshape(-1, 3)
    centres = (grid + 0.5) * spacing
    for _ in range(MELT_SWEEPS):
        _sweep(rng, centres, WATER_SIDE)
    turn = _uniform_turns(rng, n)
    frames: list[_F32] = []
    velocities: list[_F32] = []
    boxes: list[_F32] = []
    side = WATER_SIDE
    for i in range(FRAMES):
        if i:
            new_side = WATER_SIDE * (1.0 + 0.004 * np.sin(i))
            centres *= new_side / side
            side = new_side
            for _ in range(SWEEPS_A_FRAME):
                _sweep(rng, centres, side)
            turn = _small_turns(rng, n, 0.15) @ turn
        xyz = (centres[:, None, :] + body @ turn.transpose(0, 2, 1)).reshape(-1, 3)
        frames.append(xyz.astype(np.float32))
        boxes.append(np.full(3, side, np.float32))
    for i in range(FRAMES):  # velocities: central differences, Å/ps
        lo, hi = max(i - 1, 0), min(i + 1, FRAMES - 1)
        velocities.append(((frames[hi] - frames[lo]) / (hi - lo)).astype(np.float32))
    forces = [rng.normal(0.0, 50.0, (3 * n, 3)).astype(np.float32) for _ in range(FRAMES)]
    names = ["OW", "HW1", "HW2"] * n
    table: dict[str, Sequence[object]] = {"name": names, "resname": ["SOL"] * (3 * n),
             "resid": [1 + k // 3 for k in range(3 * n)],
             "element": ["O", "H", "H"] * n}
    system = _core.PySystem.from_arrays(table, frames[0])
    # GRO frames carry no names: the names go through a PDB to the structure writer.
    names_pdb = os.path.join(folder, "water_names.pdb")
    with _core.PyTrajectoryWriter.open(names_pdb, "pdb", 3 * n, system=system) as out:
        out.write_frame(frames[0], box_lengths=boxes[0])
    with _core.PyStructureWriter.open(names_pdb, 3 * n) as out:
        out.write_structure(os.path.join(folder, "water.gro"), frames[0], box_lengths=boxes[0])
    os.remove(names_pdb)
    _write_frames(os.path.join(folder, "water.xtc"), "xtc", 3 * n, frames, boxes)
    _write_frames(os.path.join(folder, "water.trr"), "trr", 3 * n, frames, boxes,
                  velocities, forces)


def _jittered(folder: str, system: _core.PySystem, stem: str, box: _F32) -> None:
    rng = np.random.default_rng(7)
    xyz0 = system.positions0()
    assert xyz0 is not None
    frames = [(xyz0 + rng.normal(0.0, JITTER if i else 0.0, xyz0.shape)).astype(np.float32)
              for i in range(FRAMES)]
    _write_frames(os.path.join(folder, stem + ".xtc"), "xtc", system.n_atoms(), frames,
                  [box] * FRAMES)


def _make_peptide(folder: str) -> None:
    path = os.path.join(folder, "peptide.pdb")
    _core.pep_build(sequence=SEQUENCE, preset="alpha", output=path)
    system = _core.PySystem.from_file(path)
    _jittered(folder, system, "peptide", np.full(3, 40.0, np.float32))


def _make_solvated(folder: str) -> None:
    peptide = make("peptide.pdb")
    request = _core.pack_agent_example()
    request["run_id"] = "examples"
    request["solute"] = {"kind": "polymer_chain", "path": peptide}
    request["environment"]["box"] = {"mode": "padding", "padding_angstrom": 8.0, "shape": "cubic"}
    request["environment"]["ions"] = {"neutralize": {"enabled": False}}
    out = os.path.join(folder, "solvated.pdb")
    request["outputs"] = {"coordinates": out, "format": "pdb-strict",
                          "manifest": os.path.join(folder, "solvated_manifest.json")}
    code, result = _core.pack_agent_run(json.dumps(request))
    if code != 0:
        raise RuntimeError(f"example_file: the pack agent refused the example: "
                           f"{result['error']['message']}")
    with open(result["manifest_path"]) as f:
        side = np.asarray(json.load(f)["final_box_size_angstrom"], np.float32)
    _jittered(folder, _core.PySystem.from_file(out), "solvated", side)


_MAKERS: dict[str, Callable[[str], None]] = {"water": _make_water, "peptide": _make_peptide, "solvated": _make_solvated}


def make(name: str) -> str:
    """The path of example file `name`, its set made on first asking."""
    if not isinstance(name, str) or name not in _SET_OF:
        known = ", ".join(f"'{n}'" for n in _SET_OF)
        raise ValueError(f"example_file: no example file {name!r}; the files are {known}")
    key = _SET_OF[name]
    with _lock:
        if key not in _made:
            folder = _folder()
            _MAKERS[key](folder)
            _made.add(key)
        return os.path.join(_folder(), name)
