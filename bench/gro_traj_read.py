"""Multi-frame GRO reading: sylo_py against MDTraj on the same file.

The trajectory is engine/md_traj.gro (1044 atoms, 6 frames written by
GROMACS) cycled to --frames frames in one file. Both sides read the
structure and every frame from that file inside the timer: ours
PySystem.from_file, then PyTrajectory.open_gro and read_chunk to the end;
MDTraj its multi-frame GRO reader (mdtraj.load). MDAnalysis reads only the
first frame of a GRO file, so it has no contender here. Rounds are
interleaved; the ratio is the median of per-round ratios with its range
(above 1: ours faster), and the largest coordinate difference is printed.

    PYTHONPATH=build/sylo-py python3 bench/gro_traj_read.py [--frames 120] [--rounds 7]
"""

import argparse
import tempfile
import pathlib
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np


def split_frames(text):
    lines = text.splitlines(keepends=True)
    frames, i = [], 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        n = int(lines[i + 1])
        frames.append("".join(lines[i:i + n + 3]))
        i += n + 3
    return frames


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--rounds", type=int, default=7)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import mdtraj

    import sylo_py

    benchlib.print_header("multi-frame GRO reading, frames/s", ["mdtraj"])
    frames = split_frames((benchlib.fixtures_dir() / "engine" / "md_traj.gro").read_text())
    cycle = [frames[k % len(frames)] for k in range(args.frames)]
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        traj = pathlib.Path(tmp) / "traj.gro"
        traj.write_text("".join(cycle))

        def ours():
            system = sylo_py.PySystem.from_file(str(traj))
            t = sylo_py.PyTrajectory.open_gro(str(traj), system)
            parts = []
            while (chunk := t.read_chunk(max_frames=64)) is not None:
                parts.append(np.array(chunk["coords"]))
            out["ours"] = np.concatenate(parts)
            return len(out["ours"]), float(out["ours"][:, 0, 0].sum(dtype=np.float64))

        def md_load():
            xyz = mdtraj.load(str(traj)).xyz * 10.0
            out["mdtraj"] = xyz
            return len(xyz), float(xyz[:, 0, 0].sum(dtype=np.float64))

        contenders = {"sylo_py from_file + open_gro + read_chunk": ours, "MDTraj load": md_load}
        benchlib.describe({"sylo_py from_file + open_gro + read_chunk": "call: system and GRO trajectory, every "
                                                                        "frame's coordinates as one array",
                           "MDTraj load": "call: mdtraj.load of the GRO, every frame's coordinates as one array"})
        times, results = benchlib.run_rounds(contenders, args.rounds, clock=args.clock)
    n_frames, n_atoms = out["ours"].shape[:2]
    print(f"{n_frames} frames x {n_atoms} atoms, --rounds {args.rounds}, --clock {args.clock}")
    benchlib.print_rates(times, results)
    a, b = out["ours"], out["mdtraj"]
    diff = float(np.max(np.abs(a - b))) if a.shape == b.shape else float("inf")
    # GRO holds 1e-3 nm; both scale nm to Angstrom in float32.
    benchlib.agree("MDTraj load", "sylo_py from_file + open_gro + read_chunk", "largest coordinate difference (A)",
                   diff, 1e-4)
    benchlib.print_ratio(times, "sylo_py from_file + open_gro + read_chunk", ["MDTraj load"])


if __name__ == "__main__":
    main()
