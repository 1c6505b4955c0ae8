"""AMBER trajectories read: sylo_py against MDAnalysis on an AMBER NetCDF
trajectory (64-bit offset, box every frame) and an mdcrd with box lines,
both written here by MDAnalysis's NCDFWriter and ParmEd's AmberMdcrd from
the benchmark trajectory's first frames (bench/make_bench_traj.py makes it;
47,681 atoms).

Each contender opens the file inside the timer and sums atom 0's x over
every frame (a checksum); ours reads read_chunk() at its default chunk,
MDAnalysis iterates its NCDFReader / TRJReader. The coordinates of every
frame are compared untimed first (a difference above 1e-3 A: no timed
rounds). Rounds are interleaved; ratios are medians of per-round ratios
(above 1: ours faster).

    PYTHONPATH=build/sylo-py python3 bench/bench_amber_read.py [--frames 50] [--rounds 5]
"""
import argparse
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np
import sylo_py

DATA = benchlib.DATA


def GRO():
    return benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"


def frames_of(n_frames):
    import MDAnalysis as mda
    xtc = DATA / "adk_bench.xtc"
    if not xtc.exists():
        raise SystemExit(f"{xtc} missing: run bench/make_bench_traj.py first")
    u = mda.Universe(str(GRO()), str(xtc))
    out = []
    for ts in u.trajectory[:n_frames]:
        out.append((ts.positions.copy(), ts.dimensions.copy()))
    return u.atoms.n_atoms, out


def write_netcdf(path, n, frames):
    from MDAnalysis.coordinates.TRJ import NCDFWriter
    import MDAnalysis as mda
    u = mda.Universe.empty(n, trajectory=True)
    with NCDFWriter(str(path), n) as w:
        for xyz, box in frames:
            u.atoms.positions = xyz
            u.dimensions = box
            w.write(u.atoms)


def write_mdcrd(path, n, frames):
    import parmed
    t = parmed.amber.AmberMdcrd(str(path), n, True, mode="w")
    for xyz, box in frames:
        t.add_coordinates(xyz)
        t.add_box(box[:3])
    t.close()


def ours(path, system):
    def run():
        traj = sylo_py.open_trajectory_auto(str(path), system)
        n, s, xs = 0, 0.0, []
        while (c := traj.read_chunk()) is not None:
            s += float(c["coords"][:, 0, 0].sum(dtype=np.float64))
            n += c["frames"]
            xs.append(c["coords"][:, :, :])
        return n, s, xs
    return run


def peer(path, n_atoms, kind):
    def run():
        from MDAnalysis.coordinates.TRJ import NCDFReader, TRJReader
        r = NCDFReader(str(path)) if kind == "nc" else TRJReader(str(path), n_atoms=n_atoms)
        n, s, xs = 0, 0.0, []
        for ts in r:
            s += float(ts.positions[0, 0])
            n += 1
            xs.append(ts.positions[None].copy())
        r.close()
        return n, s, xs
    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    benchlib.print_header("AMBER trajectory reading", peers=("MDAnalysis", "parmed"))
    warnings.simplefilter("ignore")
    n, frames = frames_of(args.frames)
    system = sylo_py.PySystem.from_file(str(GRO()))
    for kind, write in (("nc", write_netcdf), ("mdcrd", write_mdcrd)):
        path = DATA / f"bench_amber.{kind}"
        write(path, n, frames)
        benchlib.section(f"{kind}, {n} atoms, {len(frames)} frames")
        print(f"{kind}: {n} atoms, {len(frames)} frames")
        name = "MDAnalysis " + ("NCDFReader" if kind == "nc" else "TRJReader")
        contenders = {"ours": ours(path, system), name: peer(path, n, kind)}

        def check(results, name=name):
            a = np.concatenate(results["ours"][2])
            b = np.concatenate(results[name][2])
            diff = float(np.abs(a - b).max()) if a.shape == b.shape else float("inf")
            return benchlib.agree(name, "ours", "largest coordinate difference (A)", diff, 1e-3)

        times, _ = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
        if all(times.values()):
            for k in times:
                print(f"  {k:24s} {benchlib.median_both(times, k)}")
            benchlib.print_ratio(times, "ours", [name])
        path.unlink()


if __name__ == "__main__":
    main()
