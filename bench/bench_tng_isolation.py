"""Reading TNG files with the TNG library's decoders in a child process,
against a build that runs them in the reading process (main before the
change): the files of the test suite that `gmx mdrun` and `gmx trjconv`
write (a water box run with positions, velocities and forces, gzip-
compressed; the `-x` file of the TNG mutation campaign's water box run,
TNG-compressed; `gmx trjconv` TNG files of 20 atoms x 12 frames and of 150
atoms x 250 frames, TNG-compressed), made by the suite's own helpers, and
the fixtures' argon file (1,000 atoms x 101 frames, TNG-compressed).

Each side runs in interpreters of its own (the two modules share a name):
a round starts one per side, in alternating order, and each reads every
file once untimed (the library loaded, the decoding child started), then
opens and reads each whole (positions, box, time, velocities, forces)
`--reads` times; its median per read is the round's figure. The ratio is
ours over the baseline's (below 1.5 is the target), the median of the
per-round ratios with their range, on wall time: the decoding child's CPU
time is not the reading process's. Before any figure the two sides' frames
are compared bit for bit. The first read of a process (library loaded, or
child started) is timed apart, on the argon file.

Build the baseline from main in a scratch worktree first:

    git worktree add /tmp/sylo-main main && make -C /tmp/sylo-main modules
    PYTHONPATH=build/sylo-py python3 bench/bench_tng_isolation.py --baseline /tmp/sylo-main/build/sylo-py
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys

import benchlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "bench" / "data" / "tng_isolation"

WORKER = r"""
import hashlib, json, sys, time
import sylo_py as s
files, reads, cold = json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def read(path, n):
    t = s.PyTrajectory.open_tng(path, s.PySystem.from_arrays({"name": ["A"] * n}))
    return t.read_chunk(include_velocities=True, include_forces=True, include_time=True)

out = {"median": {}, "digest": {}}
t0 = time.perf_counter()
read(cold, files[cold])
out["cold"] = time.perf_counter() - t0
for path, n in files.items():
    c = read(path, n)
    h = hashlib.sha256()
    for key in ("coords", "box", "time_ps", "velocities", "forces"):
        if c.get(key) is not None:
            h.update(key.encode() + c[key].tobytes())
    out["digest"][path] = h.hexdigest()
for path, n in files.items():
    times = []
    for _ in range(reads):
        t0 = time.perf_counter()
        read(path, n)
        times.append(time.perf_counter() - t0)
    times.sort()
    out["median"][path] = times[len(times) // 2]
print(json.dumps(out))
"""


def make_files():
    """{path: atoms} of the files read, made once under bench/data/ by the
    test suite's own makers."""
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import test_tng_files
    import tng_mutations
    files = {}
    run = DATA / "mdrun"
    if not (run / "full.tng").is_file():
        run.mkdir(parents=True, exist_ok=True)
        test_tng_files.water_box_run(run)
    files[str(run / "full.tng")] = int((run / "box.gro").read_text().splitlines()[1])
    low = DATA / "mdrun_x"
    if not (low / "low.tng").is_file():
        low.mkdir(parents=True, exist_ok=True)
        tng_mutations.gmx_seeds(low)
    files[str(low / "low.tng")] = int((low / "box.gro").read_text().splitlines()[1])
    for atoms, frames in ((20, 12), (150, 250)):
        folder = DATA / f"trjconv_{atoms}"
        if not (folder / "trjconv.tng").is_file():
            folder.mkdir(parents=True, exist_ok=True)
            test_tng_files.trjconv_of(folder, [1000 * k for k in range(frames)], n=atoms)
        files[str(folder / "trjconv.tng")] = atoms
    fixtures = benchlib.fixtures_dir()
    argon = pathlib.Path(fixtures) / "peer" / "argon_npt_compressed.tng" if fixtures else None
    if argon is None or not argon.is_file():
        sys.exit("needs the fixtures' peer/argon_npt_compressed.tng (set SYLO_FIXTURES)")
    files[str(argon)] = 1000
    return files, str(argon)


def worker(module_dir, files, reads, cold):
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    done = subprocess.run([sys.executable, "-c", WORKER, json.dumps(files), str(reads), cold],
                          capture_output=True, text=True, env=env, timeout=900)
    if done.returncode != 0:
        sys.exit(f"worker on {module_dir} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", required=True, help="folder holding the baseline's sylo_py module")
    ap.add_argument("--ours", default=str(ROOT / "build" / "sylo-py"), help="folder holding ours")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--reads", type=int, default=20)
    args = ap.parse_args()
    if shutil.which("gmx") is None:
        sys.exit("needs gmx (GROMACS) to write the files")
    benchlib.print_header("TNG reading, decoders in a child process against in the reading process")
    files, cold = make_files()
    sides = {"baseline": args.baseline, "ours": args.ours}
    figures = {name: [] for name in sides}
    for r in range(args.rounds):
        order = list(sides) if r % 2 == 0 else list(sides)[::-1]
        for name in order:
            figures[name].append(worker(sides[name], files, args.reads, cold))
    base, ours = figures["baseline"], figures["ours"]
    for path in files:
        if base[0]["digest"][path] != ours[0]["digest"][path]:
            sys.exit(f"the two sides read {path} differently: no figures")
    print(f"{'file':<34} {'atoms':>6} {'baseline ms':>12} {'ours ms':>9}  ratio (range)")
    worst = 0.0
    for path, n in files.items():
        a = [f["median"][path] for f in base]
        b = [f["median"][path] for f in ours]
        ratios = [y / x for x, y in zip(a, b)]
        worst = max(worst, statistics.median(ratios))
        name = "/".join(pathlib.Path(path).parts[-2:])
        print(f"{name:<34} {n:>6} {statistics.median(a) * 1e3:>12.2f} {statistics.median(b) * 1e3:>9.2f}  "
              f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    a = [f["cold"] for f in base]
    b = [f["cold"] for f in ours]
    print(f"first read of a process (argon): baseline {statistics.median(a) * 1e3:.1f} ms, "
          f"ours {statistics.median(b) * 1e3:.1f} ms (library loaded / decoding child started)")
    print(f"largest median ratio: {worst:.2f} (target: at most 1.5)")
    benchlib.print_load()


if __name__ == "__main__":
    main()
