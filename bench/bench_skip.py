"""Frame numbers at the speed of the file: the mass-weighted radius of
gyration of the 3,341 protein atoms over every 10th frame
(frame_indices=range(0, 500, 10)) and over the last frame alone
(frame_indices=[499]) of the benchmark trajectory (make it first with
bench/make_bench_traj.py): XTC with the protein first and last in the
frame (benchlib.adk_protein_last), TRR and DCD.

Ours opens a new trajectory object inside the timed call, so nothing of
the file is known yet: every frame before a wanted one is passed over
there. The peer is MDAnalysis iterating u.trajectory[::10] and reading
u.trajectory[-1] of a Universe made once, untimed, whose frame offsets are
therefore already built (the peer's best way: it then seeks straight to a
frame); radius_of_gyration() per frame. Both have read the structure
before timing. Each is also set against ours over every frame on a new
object: the frame-numbered calls should cost a fraction of that. For TRR,
a run over every atom is timed beside the protein's and both medians are
given as figures (a run over a selection should cost no more).

The results of the untimed warm-up round are compared before any round is
timed: ours against MDAnalysis within 1e-3 A (both weight by mass), and
ours on every 10th frame and on the last bit for bit against the same
frames of ours over every frame. Rounds are interleaved; each ratio is the
other's time over ours (above 1: ours is faster), the median of the
per-round ratios with their range, on CPU time with wall time beside it.

Two files the script writes itself (under bench/data/, random positions of
a fixed seed) follow: a DCD of 20,000 atoms x 300 frames, run as above
over its first 2,000 atoms (every 10th frame and the last, against every
frame and MDAnalysis; all atoms weigh the same, so the weighting does not
matter), and an XTC of 20,000 atoms x 300 frames, where a new object's
read_frames([-1]) (its count passes every frame) is set against
read_frames([299]) and MDAnalysis's u.trajectory[-1]. The fractions the
frame-numbered calls cost of a full run are printed beside the ratios.

    PYTHONPATH=build/sylo-py python3 bench/bench_skip.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import statistics
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

FRAMES = 500

OURS_10, OURS_LAST, OURS_ALL = ("sylo_py every 10th frame", "sylo_py last frame",
                                "sylo_py every frame")
OURS_ALL_ATOMS = "sylo_py every frame, every atom"
PEER_10, PEER_LAST = ("MDAnalysis u.trajectory[::10], offsets built",
                      "MDAnalysis u.trajectory[-1], offsets built")
TOLERANCE = 1e-3  # A, as bench_rmsd_rg.py against MDAnalysis


def sections():
    """(section, gro, trajectory, opener): XTC both orders, TRR and DCD."""
    out = [(f"XTC, {where}", gro, xtc, "open_xtc") for where, gro, xtc in benchlib.adk_both_orders()]
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    for fmt in ("trr", "dcd"):
        out.append((fmt.upper(), gro, benchlib.DATA / f"adk_bench.{fmt}", f"open_{fmt}"))
    return out


def adk_case(gro, path):
    """(system, our selection, every atom, universe, the peer's atoms) of the benchmark file."""
    import MDAnalysis as mda

    system = sylo_py.PySystem.from_file(str(gro))
    u = mda.Universe(str(gro), str(path))  # builds (or loads) its frame offsets, untimed
    return system, system.select("protein"), system.select("all"), u, u.select_atoms("protein")


SYNTH_ATOMS, SYNTH_FRAMES, SYNTH_SELECTED = 20_000, 300, 2_000


def synthetic(fmt):
    """A file of SYNTH_ATOMS carbon atoms x SYNTH_FRAMES frames in a 100 A box
    (random positions, fixed seed), written once by our writer."""
    path = benchlib.DATA / f"skip_{SYNTH_ATOMS}x{SYNTH_FRAMES}.{fmt}"
    if not path.exists():
        benchlib.DATA.mkdir(exist_ok=True)
        rng = np.random.default_rng(95)
        tmp = path.with_suffix(".part." + fmt)
        w = sylo_py.PyTrajectoryWriter.open(str(tmp), fmt, SYNTH_ATOMS)
        box = np.array([100.0, 100.0, 100.0], np.float32)
        for f in range(SYNTH_FRAMES):
            w.write_frame(rng.uniform(0.0, 100.0, (SYNTH_ATOMS, 3)).astype(np.float32), box_lengths=box,
                          time_ps=float(f))
        del w
        tmp.rename(path)
    return path


def synthetic_case(path):
    """The same five for a synthetic file: carbon atoms, the first SYNTH_SELECTED selected."""
    import MDAnalysis as mda

    system = sylo_py.PySystem.from_arrays({"name": ["C"] * SYNTH_ATOMS, "element": ["C"] * SYNTH_ATOMS},
                                          np.zeros((SYNTH_ATOMS, 3), np.float32))
    u = mda.Universe.empty(SYNTH_ATOMS, trajectory=True)
    u.add_TopologyAttr("masses", np.full(SYNTH_ATOMS, 12.011))
    u.load_new(str(path), format=path.suffix[1:].upper())
    u.trajectory[-1]  # offsets built, untimed
    first = list(range(SYNTH_SELECTED))
    return system, system.select_indices(first), system.select("all"), u, u.atoms[first]


def run_section(name, path, opener, case, args, frames=FRAMES):
    print(f"\n=== {name}: {path.name}")
    benchlib.section(name)
    system, protein, everyone, u, atoms = case
    every_10th, last = list(range(0, frames, 10)), [frames - 1]
    out = {}

    def ours(key, selection, indices):
        def run():
            traj = getattr(sylo_py.PyTrajectory, opener)(str(path), system)
            out[key] = np.asarray(sylo_py.PyRgPlan(selection, mass_weighted=True).run(
                traj, system, frame_indices=indices), np.float64)
            return len(out[key]), float(out[key].sum())
        return run

    def peer(key, frames):
        def run():
            out[key] = np.array([atoms.radius_of_gyration() for _ in frames()])
            return len(out[key]), float(out[key].sum())
        return run

    contenders = {
        OURS_10: ours(OURS_10, protein, every_10th),
        OURS_LAST: ours(OURS_LAST, protein, last),
        OURS_ALL: ours(OURS_ALL, protein, None),
        PEER_10: peer(PEER_10, lambda: u.trajectory[::10]),
        PEER_LAST: peer(PEER_LAST, lambda: [u.trajectory[-1]]),
    }
    if opener == "open_trr":
        contenders[OURS_ALL_ATOMS] = ours(OURS_ALL_ATOMS, everyone, None)

    def difference(a, b):
        return float(np.abs(a - b).max()) if a.shape == b.shape and a.size else float("inf")

    def check(_):
        full = out[OURS_ALL]
        print(f"  frames: {len(full)} in all, {len(out[OURS_10])} every 10th; last Rg {full[-1]:.4f} A")
        agreed = [
            benchlib.agree(PEER_10, OURS_10, "largest difference of Rg (A)",
                           difference(out[OURS_10], out[PEER_10]), TOLERANCE),
            benchlib.agree(PEER_LAST, OURS_LAST, "difference of Rg (A)",
                           difference(out[OURS_LAST], out[PEER_LAST]), TOLERANCE),
            benchlib.agree(OURS_ALL, OURS_10, "largest difference of Rg from every frame's (A)",
                           difference(out[OURS_10], full[::10]), 0.0),
            benchlib.agree(OURS_ALL, OURS_LAST, "difference of Rg from every frame's (A)",
                           difference(out[OURS_LAST], full[-1:]), 0.0),
        ]
        return all(agreed)

    times, _ = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
    for key, ts in times.items():
        if ts:
            print(f"  {key:48s} {benchlib.median_both(times, key, 1e3, 'ms')}")
    for ours_key, others in ((OURS_10, [PEER_10]), (OURS_10, [OURS_ALL]), (OURS_LAST, [PEER_LAST]),
                             (OURS_LAST, [OURS_ALL])):
        benchlib.print_ratio(times, ours_key, others)
    for key in (OURS_10, OURS_LAST):
        if times.get(key):
            print(f"  {key} costs {statistics.median(times.cpu[key]) / statistics.median(times.cpu[OURS_ALL]):.3f} "
                  f"of a run over every frame (CPU medians)")
    if times.get(OURS_ALL_ATOMS):
        benchlib.figure(f"{name} protein run", statistics.median(times.cpu[OURS_ALL]))
        benchlib.figure(f"{name} every-atom run", statistics.median(times.cpu[OURS_ALL_ATOMS]))


NEG, POS, PEER_NEG = ("sylo_py read_frames([-1])", f"sylo_py read_frames([{SYNTH_FRAMES - 1}])",
                      "MDAnalysis u.trajectory[-1], offsets built")


def run_negative(args):
    """read_frames([-1]) on a new object, whose count passes every frame,
    against read_frames([n-1]) on a new object and the peer's seek."""
    path = synthetic("xtc")
    name = f"{SYNTH_ATOMS:,}-atom XTC, {SYNTH_FRAMES} frames, the last by -1"
    print(f"\n=== {name}: {path.name}")
    benchlib.section(name)
    system, _, _, u, _ = synthetic_case(path)
    out = {}

    def ours(key, index):
        def run():
            out[key] = sylo_py.PyTrajectory.open_xtc(str(path), system).read_frames([index])["coords"][0]
            return 1, float(out[key].sum())
        return run

    def peer():
        out[PEER_NEG] = u.trajectory[-1].positions.copy()
        return 1, float(out[PEER_NEG].sum())

    contenders = {NEG: ours(NEG, -1), POS: ours(POS, SYNTH_FRAMES - 1), PEER_NEG: peer}
    benchlib.describe({
        NEG: "call: opens a new trajectory object and reads read_frames([-1]), which counts the frames first",
        POS: f"call: opens a new trajectory object and reads read_frames([{SYNTH_FRAMES - 1}])",
        PEER_NEG: "call: reads u.trajectory[-1] of a Universe with its offsets built and copies the positions",
    })

    def check(_):
        return all([
            benchlib.agree(POS, NEG, "largest coordinate difference (A)",
                           float(np.abs(out[NEG] - out[POS]).max()), 0.0),
            benchlib.agree(PEER_NEG, NEG, "largest coordinate difference (A)",
                           float(np.abs(out[NEG] - out[PEER_NEG]).max()), 1e-3),
        ])

    times, _ = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
    for key, ts in times.items():
        if ts:
            print(f"  {key:48s} {benchlib.median_both(times, key, 1e3, 'ms')}")
    benchlib.print_ratio(times, NEG, [PEER_NEG])
    benchlib.print_ratio(times, NEG, [POS])
    if times.get(NEG):
        print(f"  {NEG} costs {statistics.median(times.cpu[NEG]) / statistics.median(times.cpu[POS]):.2f} "
              f"times {POS} (CPU medians)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    for ext in ("xtc", "trr", "dcd"):
        if not (benchlib.DATA / f"adk_bench.{ext}").exists():
            raise SystemExit(f"{benchlib.DATA / f'adk_bench.{ext}'} missing: run bench/make_bench_traj.py first")
    benchlib.print_header("frame-numbered runs: every 10th frame and the last, new object", ["MDAnalysis"])
    work = "call: opens a new trajectory object and runs PyRgPlan (mass-weighted) over the frames named"
    benchlib.describe({
        OURS_10: work, OURS_LAST: work, OURS_ALL: "call: opens a new trajectory object and runs PyRgPlan "
                                                   "(mass-weighted) over every frame",
        OURS_ALL_ATOMS: "call: as every frame, over every atom",
        PEER_10: "call: iterates u.trajectory[::10] of a Universe with its offsets built, "
                 "radius_of_gyration() per frame",
        PEER_LAST: "call: reads u.trajectory[-1] of a Universe with its offsets built, radius_of_gyration()",
    })
    for name, gro, path, opener in sections():
        run_section(name, path, opener, adk_case(gro, path), args)
    dcd = synthetic("dcd")
    run_section(f"{SYNTH_ATOMS:,}-atom DCD, {SYNTH_FRAMES} frames, first {SYNTH_SELECTED:,} selected", dcd,
                "open_dcd", synthetic_case(dcd), args, SYNTH_FRAMES)
    run_negative(args)
    benchlib.print_load()


if __name__ == "__main__":
    main()
