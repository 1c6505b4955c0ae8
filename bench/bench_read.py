"""Trajectory reading: sylo_py against MDAnalysis and MDTraj on the benchmark
trajectory (47,681 atoms, 500 frames; bench/make_bench_traj.py makes the
XTC, TRR and DCD, and this script writes the H5MD, the AMBER NetCDF and a
LAMMPS text dump of the first 32 frames).

Every contender reads every frame's coordinates into float32 arrays from
Python, opening the file inside the timer (a call against a call); the
structure is read before timing, for everyone. Readers that hand out one
frame per call (MDAnalysis's XTCFile/TRRFile read and read_direct_*,
DCDFile iteration, its H5MD reader) are set against ours asked for one
frame per call (read_chunk(max_frames=1), read_chunk_into with a one-frame
array) and against read_chunk() at its default chunk, the way a first
read loop calls it; readers that hand out chunks (MDTraj's
*TrajectoryFile.read, DCDFile's readframes) against ours with chunks of the
same size (read_chunk() with its default, 16 frames at this atom count, and
read_chunk_into with a --chunk array). Each of ours is also set against
the fastest reader of both kinds together: the same work, every frame of
the file read, and the figures of the README's row. H5MD's low-level reader is h5py on /particles/*/position/value, one
frame a call, beside MDAnalysis's H5MDReader. The ratio of read_chunk() to
read_chunk_into one frame a call is printed too: what the default chunk's
new arrays cost. DCDFile's frames are transposed views of the file's x, y
and z planes; "contiguous" is the same loop making the (atoms, 3) array
ours fills.

Results are checked before anything is timed: once per file, untimed,
every coordinate of every frame as ours reads it against MDAnalysis's
reader (a difference above 1e-3 A: no timed rounds); and in the timed
runs each contender returns the sum of atom 0's x over all frames
(Angstrom) as a checksum, one-frame contenders taking it as one scalar
each, chunked ones as one sum per chunk. A pair whose frame counts differ
or whose checksums differ by more than 1e-3 A gets no ratio. Each round
starts with the next contender in turn, so no reader always comes first
after a round's set-up; one untimed warm-up round comes first.

NetCDF's readers are MDAnalysis's NCDFReader (one frame a call) and
MDTraj's NetCDFTrajectoryFile (chunks). DCD, H5MD and NetCDF are timed in two page-cache states, set up again before every
round: "written" (a copy just written frame by frame by MDAnalysis's
writer, its pages cached by those writes) and "reread" (that file's pages
dropped, then read back sequentially). Rounds are interleaved; ratios are
medians of per-round ratios with their range (above 1: ours faster).

The LAMMPS dump is what `dump custom id type x y z` with `dump_modify sort
id` writes (one type per atom name, positions %g in Angstrom, the
restricted triclinic cell as "BOX BOUNDS xy xz yz pp pp pp"), 1.5 MB of
text a frame, written once to bench/data/. It holds the first 32 frames
only (two of read_chunk()'s default chunks): the peers take 0.07 to 0.1 s
a frame to parse the text in Python, and 500 frames would take minutes a
round. Its readers are MDAnalysis's DumpReader (one frame a call) and
MDTraj's LAMMPSTrajectoryFile (chunks); it is read as it is cached, like
the XTC and TRR.

The TNG file is the benchmark trajectory written once by our
PyTrajectoryWriter (TNG-compressed positions, a box every frame, frame
sets of 100 frames) to bench/data/, and read as it is cached. Its readers
are MDAnalysis's TNGReader and pytng's own TNGFileIterator (positions
read into one reused array per frame, nm), both running GROMACS's TNG
library in the reading process; ours decodes in child processes, whose
CPU time is counted with the reader's (benchlib.count_live_children:
the pool's children outlive the read).

    PYTHONPATH=build/sylo-py python3 bench/bench_read.py [--formats xtc trr dcd h5md netcdf lammpsdump tng] [--rounds 7]
"""
import argparse
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np
import sylo_py

DATA = benchlib.DATA
# Frames of the LAMMPS dump: its text takes the peers 0.07-0.1 s a frame.
DUMP_FRAMES = 32
# Formats whose peers hand out Angstrom (the others nm).
ANGSTROM_FORMATS = ("dcd", "netcdf", "lammpsdump")


def mda_iteration(reader_class, path):
    """A run over every frame of an MDAnalysis reader, one Timestep a step."""
    def run():
        n, s = 0, 0.0
        r = reader_class(str(path))
        for ts in r:
            s += float(ts.positions[0, 0])
            n += 1
        r.close()
        return n, s
    return run


def ours_chunks(path, system, fmt, per_call):
    def run():
        traj = sylo_py.open_trajectory_auto(str(path), system, format=fmt)
        n, s = 0, 0.0
        while (c := traj.read_chunk(max_frames=per_call)) is not None:
            # One frame a call: one scalar, as the per-frame peers take it.
            s += float(c["coords"][0, 0, 0]) if per_call == 1 else float(c["coords"][:, 0, 0].sum(dtype=np.float64))
            n += c["frames"]
        return n, s
    return run


def ours_into(path, system, fmt, per_call):
    buf = np.empty((per_call, system.n_atoms(), 3), np.float32)

    def run():
        traj = sylo_py.open_trajectory_auto(str(path), system, format=fmt)
        n, s = 0, 0.0
        while (k := traj.read_chunk_into(buf)) > 0:
            s += float(buf[0, 0, 0]) if per_call == 1 else float(buf[:k, 0, 0].sum(dtype=np.float64))
            n += k
        return n, s
    return run


def mda_contenders(path, fmt, n_atoms, chunk):
    """MDAnalysis's low-level readers, as (one frame per call, chunks);
    XTC/TRR positions are nm."""
    out, chunks = {}, {}
    if fmt in ("xtc", "trr"):
        from MDAnalysis.lib.formats.libmdaxdr import TRRFile, XTCFile

        cls = XTCFile if fmt == "xtc" else TRRFile

        def read():
            n, s = 0, 0.0
            with cls(str(path)) as f:
                for frame in f:
                    s += 10.0 * float(frame.x[0, 0])
                    n += 1
            return n, s
        out[f"MDAnalysis {cls.__name__}.read"] = read

        pos = np.empty((n_atoms, 3), np.float32)

        def direct():
            n, s = 0, 0.0
            with cls(str(path)) as f:
                try:
                    while True:
                        if fmt == "xtc":
                            f.read_direct_x(pos)
                        else:
                            f.read_direct_xvf(pos, None, None)
                        s += 10.0 * float(pos[0, 0])
                        n += 1
                except (StopIteration, EOFError, OSError):
                    pass
            return n, s
        out[f"MDAnalysis {cls.__name__}.read_direct"] = direct
    elif fmt == "dcd":
        from MDAnalysis.lib.formats.libdcd import DCDFile

        def iterate(contiguous):
            def run():
                n, s = 0, 0.0
                with DCDFile(str(path)) as f:
                    for frame in f:
                        # DCDFile hands out the x, y, z planes as a transposed
                        # view; contiguous makes the (atoms, 3) array ours fills.
                        xyz = np.ascontiguousarray(frame.xyz) if contiguous else frame.xyz
                        s += float(xyz[0, 0])
                        n += 1
                return n, s
            return run
        out["MDAnalysis DCDFile iteration"] = iterate(False)
        out["MDAnalysis DCDFile iteration, contiguous"] = iterate(True)

        def readframes():
            n, s = 0, 0.0
            with DCDFile(str(path)) as f:
                total = f.n_frames
                for start in range(0, total, chunk):
                    xyz = f.readframes(start, min(total, start + chunk)).xyz
                    s += float(xyz[:, 0, 0].sum(dtype=np.float64))
                    n += xyz.shape[0]
            return n, s
        chunks[f"MDAnalysis DCDFile.readframes, {chunk} frames"] = readframes
    elif fmt == "netcdf":
        from MDAnalysis.coordinates.TRJ import NCDFReader
        out["MDAnalysis NCDFReader"] = mda_iteration(NCDFReader, path)
    elif fmt == "h5md":
        from MDAnalysis.coordinates.H5MD import H5MDReader
        out["MDAnalysis H5MDReader"] = mda_iteration(H5MDReader, path)
        out.update(h5py_contenders(path, n_atoms))
    elif fmt == "lammpsdump":
        from MDAnalysis.coordinates.LAMMPS import DumpReader
        out["MDAnalysis DumpReader"] = mda_iteration(DumpReader, path)
    elif fmt == "tng":
        from MDAnalysis.coordinates.TNG import TNGReader
        out["MDAnalysis TNGReader"] = mda_iteration(TNGReader, path)
        out["pytng TNGFileIterator"] = pytng_iteration(path)
    return out, chunks


def pytng_iteration(path):
    """pytng's own iterator over the steps that hold positions, each read
    into one reused array (nm)."""
    import pytng

    def run():
        n, s = 0, 0.0
        with pytng.TNGFileIterator(str(path), "r") as f:
            pos = f.make_ndarray_for_block_from_name("TNG_TRAJ_POSITIONS")
            stride = f.block_strides["TNG_TRAJ_POSITIONS"]
            for step in f[0:len(f):stride]:
                step.get_positions(pos)
                s += 10.0 * float(pos[0, 0])
                n += 1
        return n, s
    return run


def write_tng(src, system, dst):
    """dst: the trajectory at src written once by our TNG writer (each
    frame's box matrix, step and time), through a temporary file."""
    tmp = dst.with_suffix(".part.tng")
    traj = sylo_py.open_trajectory_auto(str(src), system, format="xtc")
    with sylo_py.PyTrajectoryWriter.open(str(tmp), "tng", system.n_atoms()) as w:
        step = 0
        while (c := traj.read_chunk(max_frames=1, include_time=True)) is not None:
            w.write_frame(c["coords"][0], box_matrix=c["box_matrix"][0], step=step,
                          time_ps=float(c["time_ps"][0]))
            step += 1
    tmp.rename(dst)


def h5py_contenders(path, n_atoms):
    """H5MD's low-level reader: h5py on /particles/<group>/position/value,
    one frame a call as MDAnalysis's XTCFile, TRRFile and DCDFile are used,
    a new array each (value[i]) or into one reused array (read_direct);
    lengths scaled to Angstrom by the dataset's unit."""
    import h5py

    def frames(fn):
        def run():
            n, s = 0, 0.0
            with h5py.File(str(path), "r") as f:
                group = next(iter(f["particles"].values()))
                value = group["position/value"]
                unit = value.attrs.get("unit", b"Angstrom")
                scale = 10.0 if (unit.decode() if isinstance(unit, bytes) else unit) == "nm" else 1.0
                for i in range(value.shape[0]):
                    s += scale * float(fn(value, i)[0, 0])
                    n += 1
            return n, s
        return run

    pos = np.empty((n_atoms, 3), np.float32)

    def direct(value, i):
        value.read_direct(pos, np.s_[i])
        return pos

    return {"h5py position/value[i]": frames(lambda value, i: value[i]), "h5py read_direct": frames(direct)}


def mdtraj_contenders(path, fmt, chunk):
    try:
        import mdtraj.formats as mf
    except ImportError:
        return {}
    cls = {"xtc": getattr(mf, "XTCTrajectoryFile", None), "trr": getattr(mf, "TRRTrajectoryFile", None),
           "dcd": getattr(mf, "DCDTrajectoryFile", None),
           "netcdf": getattr(mf, "NetCDFTrajectoryFile", None),
           "lammpsdump": getattr(mf, "LAMMPSTrajectoryFile", None)}.get(fmt)
    if cls is None:
        return {}
    scale = 1.0 if fmt in ANGSTROM_FORMATS else 10.0

    def read():
        n, s = 0, 0.0
        with cls(str(path)) as f:
            while True:
                xyz = f.read(n_frames=chunk)[0]
                if len(xyz) == 0:
                    break
                s += scale * float(xyz[:, 0, 0].sum(dtype=np.float64))
                n += len(xyz)
        return n, s
    return {f"MDTraj {cls.__name__}.read, {chunk} frames": read}


def write_dcd_copy(src, dst):
    """dst written frame by frame by MDAnalysis's DCD writer, as a run
    writes it."""
    from MDAnalysis.lib.formats.libdcd import DCDFile

    with DCDFile(str(src)) as f, DCDFile(str(dst), "w") as w:
        w.write_header(remarks="sylo_py benchmark", natoms=f.header["natoms"], istart=0, nsavc=1, delta=1.0,
                       is_periodic=True)
        for frame in f:
            w.write(xyz=frame.xyz, box=frame.unitcell)


def write_netcdf(dcd, gro, dst):
    """dst written frame by frame by MDAnalysis's NCDFWriter (64-bit offset,
    a box every frame)."""
    import MDAnalysis
    from MDAnalysis.coordinates.TRJ import NCDFWriter

    u = MDAnalysis.Universe(str(gro), str(dcd))
    with NCDFWriter(str(dst), u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            w.write(u.atoms)


def write_h5md(dcd, gro, dst):
    """dst written frame by frame by MDAnalysis's H5MD writer (times in ps)."""
    import MDAnalysis

    u = MDAnalysis.Universe(str(gro), str(dcd))
    with MDAnalysis.Writer(str(dst), n_atoms=u.atoms.n_atoms, positions=True) as w:
        for _ in u.trajectory:
            w.write(u.atoms)
    import h5py

    with h5py.File(str(dst), "r+") as f:
        t = f["particles/trajectory/position/time"]
        t[...] = t[...] * 0.04888821  # the DCD's AKMA time unit
        t.attrs["unit"] = "ps"


def write_lammps_dump(dcd, gro, dst, frames):
    """dst: the first `frames` frames as `dump custom id type x y z` with
    `dump_modify sort id` writes them (one type per atom name, values %g,
    box bounds %.16e, the restricted triclinic cell as its bounding box and
    tilt factors), written once through a temporary file."""
    import MDAnalysis

    u = MDAnalysis.Universe(str(gro), str(dcd))
    n = u.atoms.n_atoms
    ids = np.arange(1, n + 1, dtype=np.float64)
    types = np.unique(u.atoms.names, return_inverse=True)[1].astype(np.float64) + 1
    tmp = dst.with_suffix(".part")
    with open(tmp, "w") as f:
        for step, ts in enumerate(u.trajectory[:frames]):
            (lx, _, _), (xy, ly, _), (xz, yz, lz) = ts.triclinic_dimensions.astype(np.float64)
            bounds = [(min(0.0, xy, xz, xy + xz), lx + max(0.0, xy, xz, xy + xz), xy),
                      (min(0.0, yz), ly + max(0.0, yz), xz), (0.0, lz, yz)]
            f.write(f"ITEM: TIMESTEP\n{step}\nITEM: NUMBER OF ATOMS\n{n}\nITEM: BOX BOUNDS xy xz yz pp pp pp\n")
            f.write("".join(f"{lo:.16e} {hi:.16e} {tilt:.16e}\n" for lo, hi, tilt in bounds))
            f.write("ITEM: ATOMS id type x y z\n")
            np.savetxt(f, np.column_stack([ids, types, ts.positions.astype(np.float64)]), fmt="%d %d %g %g %g")
    tmp.rename(dst)


def work_texts(fmt, chunk):
    """What each contender's timed call does, for the record."""
    arr = "(atoms, 3) float32"
    return {
        "sylo_py read_chunk(max_frames=1)": f"call: open, then read_chunk(max_frames=1) per frame, a new {arr} "
                                            "array each",
        "sylo_py read_chunk_into, 1 frame": "call: open, then read_chunk_into one reused (1, atoms, 3) float32 array",
        "sylo_py read_chunk()": "call: open, then read_chunk() at its default chunk (16 frames at this atom count), "
                                "new arrays each chunk",
        f"sylo_py read_chunk_into, {chunk} frames": f"call: open, then read_chunk_into one reused ({chunk}, atoms, 3) "
                                                     "float32 array",
        "MDAnalysis XTCFile.read": f"call: XTCFile iteration, a new frame record with a {arr} array (nm) each",
        "MDAnalysis XTCFile.read_direct": f"call: XTCFile.read_direct_x into one reused {arr} array (nm)",
        "MDAnalysis TRRFile.read": f"call: TRRFile iteration, a new frame record with {arr} arrays (nm) each",
        "MDAnalysis TRRFile.read_direct": f"call: TRRFile.read_direct_xvf into one reused {arr} array (nm)",
        "MDAnalysis DCDFile iteration": "call: DCDFile iteration, each frame a transposed view of its own buffer",
        "MDAnalysis DCDFile iteration, contiguous": f"call: DCDFile iteration, each frame copied into a new {arr} "
                                                    "array",
        f"MDAnalysis DCDFile.readframes, {chunk} frames": f"call: DCDFile.readframes, {chunk} frames a call, new "
                                                           "arrays",
        "MDAnalysis H5MDReader": f"call: H5MDReader iteration, a {arr} array per frame",
        "MDAnalysis NCDFReader": f"call: NCDFReader iteration, a {arr} array per frame",
        "MDAnalysis DumpReader": f"call: DumpReader iteration, a {arr} array per frame",
        "MDAnalysis TNGReader": f"call: TNGReader iteration, a {arr} array per frame",
        "pytng TNGFileIterator": f"call: TNGFileIterator over the steps with positions, get_positions into one "
                                 f"reused {arr} array (nm)",
        "h5py position/value[i]": f"call: h5py.File, then /particles/*/position/value[i] per frame, a new {arr} "
                                  "array each",
        "h5py read_direct": f"call: h5py.File, then position/value.read_direct into one reused {arr} array per "
                            "frame",
        **{f"MDTraj {name}.read, {chunk} frames": f"call: {name}.read(n_frames={chunk}), new arrays"
                                                  + ("" if fmt in ANGSTROM_FORMATS else " (nm)")
           for name in ("XTCTrajectoryFile", "TRRTrajectoryFile", "DCDTrajectoryFile", "NetCDFTrajectoryFile",
                        "LAMMPSTrajectoryFile")},
    }


def full_difference(path, fmt, system):
    """Largest coordinate difference (Angstrom) between ours and MDAnalysis
    over every atom of every frame, read once, untimed."""
    import MDAnalysis

    traj = sylo_py.open_trajectory_auto(str(path), system, format=fmt)
    u = MDAnalysis.Universe(str(benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"), str(path),
                            format={"h5md": "H5MD", "lammpsdump": "LAMMPSDUMP", "tng": "TNG"}.get(fmt))
    worst, frames = 0.0, 0
    try:
        for ts in u.trajectory:
            c = traj.read_chunk(max_frames=1)
            if c is None:
                return float("inf")
            worst = max(worst, float(np.abs(c["coords"][0] - ts.positions).max()))
            frames += 1
        return worst if traj.read_chunk(max_frames=1) is None and frames else float("inf")
    finally:
        # The next round's set-up rewrites the file: nothing may hold it open.
        u.trajectory.close()
        del traj


def checksum_difference(results, ours, peer):
    """Difference of the two checksums (Angstrom); infinite when the frame counts differ."""
    (n_a, s_a), (n_b, s_b) = results[ours], results[peer]
    return abs(s_a - s_b) if n_a == n_b else float("inf")


def check_and_ratio(times, results, ours_names, peers, full, fastest_of=True):
    """Checks every pair of ours against peers (frame count, checksum, and
    the untimed full comparison with MDAnalysis), then prints each ratio:
    against the fastest peer that agrees, or against each peer."""
    for name in ours_names:
        for peer in peers:
            diff = max(full, checksum_difference(results, name, peer))
            benchlib.agree(peer, name, "largest coordinate difference, all frames (A)", diff, 1e-3)
        if fastest_of:
            benchlib.print_ratio(times, name, peers)
        else:
            for peer in peers:
                benchlib.print_ratio(times, name, [peer])


def print_ratios(label, times, results, one, many, per_frame, chunked, full):
    """The ratios of one file's rounds. Every way of ours reads every frame,
    however the peers hand them out: each is set against the fastest reader
    of either kind (the README's row); then against "contiguous" readers,
    read_chunk_into against read_chunk() (what the default chunk's new
    arrays cost), the one-frame ways against the fastest one-frame reader,
    and the chunked ways against the chunked readers, each in a section of
    its own."""
    benchlib.section(label)
    plain = [p for p in per_frame if not p.endswith("contiguous")]
    by_frame = [n for n in one if n != "sylo_py read_chunk()"]
    check_and_ratio(times, results, one, plain + chunked, full)
    same = [p for p in per_frame if p.endswith("contiguous")]
    if same:
        check_and_ratio(times, results, one, same, full)
    check_and_ratio(times, results, ["sylo_py read_chunk_into, 1 frame"], ["sylo_py read_chunk()"], full)
    benchlib.section(f"one frame a call: {label}")
    check_and_ratio(times, results, by_frame, plain, full)
    benchlib.section(f"chunked: {label}")
    check_and_ratio(times, results, ["sylo_py read_chunk()", *many], chunked, full)


def bench_file(label, path, fmt, system, args, before_round=None):
    """Rounds over every contender. Readers that hand out one frame per call
    are set against ours asked for one frame per call, and against ours at
    read_chunk()'s default; readers that hand out chunks against ours with
    chunks of the same size (read_chunk without max_frames takes its
    default, 16 frames at this atom count)."""
    chunk = args.chunk
    one = {"sylo_py read_chunk_into, 1 frame": ours_into(path, system, fmt, 1),
           "sylo_py read_chunk(max_frames=1)": ours_chunks(path, system, fmt, 1),
           "sylo_py read_chunk()": ours_chunks(path, system, fmt, None)}
    many = {f"sylo_py read_chunk_into, {chunk} frames": ours_into(path, system, fmt, chunk)}
    per_frame, chunked = mda_contenders(path, fmt, system.n_atoms(), chunk)
    chunked.update(mdtraj_contenders(path, fmt, chunk))
    contenders = {**one, **many, **per_frame, **chunked}
    benchlib.describe(work_texts(fmt, chunk))
    if before_round:
        before_round()
    full = full_difference(path, fmt, system)
    if full > 1e-3:
        print(f"  {label}: ours differs from MDAnalysis by {full:.3g} A: not timed")
    times, results = benchlib.run_rounds(contenders, args.rounds if full <= 1e-3 else 0, before_round, args.clock)
    print(label)
    benchlib.print_rates(times, results)
    print_ratios(label, times, results, list(one), list(many), list(per_frame), list(chunked), full)
    if len(per_frame) > 1 and not chunked:
        benchlib.section(f"each peer: {label}")
        check_and_ratio(times, results, list(one), list(per_frame), full, fastest_of=False)
    counts = sorted({r[0] for r in results.values()})
    print(f"  frames read by each: {counts}; largest coordinate difference from MDAnalysis {full:.3g} A")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--formats", nargs="+", default=["xtc", "trr", "dcd", "h5md", "netcdf", "lammpsdump", "tng"])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--chunk", type=int, default=16, help="frames per call for chunked readers")
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    benchlib.quiet_c_stdout()
    # TNG reads decode in child processes that outlive the read.
    benchlib.count_live_children()
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    benchlib.print_header("trajectory reading, frames/s", ["MDAnalysis", "mdtraj"])
    system = sylo_py.PySystem.from_file(str(gro))
    print(f"  {system.n_atoms()} atoms, --rounds {args.rounds}, --chunk {args.chunk}, --clock {args.clock}")
    dcd = DATA / "adk_bench.dcd"
    for fmt in args.formats:
        src = DATA / f"adk_bench.{fmt}"
        if fmt in ("xtc", "trr", "dcd") and not src.exists():
            raise SystemExit(f"{src} missing: run bench/make_bench_traj.py first")
        if fmt in ("xtc", "trr"):
            bench_file(fmt.upper(), src, fmt, system, args)
            continue
        if fmt == "tng":
            # Written once by our writer: read as it is cached, like the XTC and TRR.
            tng = DATA / "adk_bench.tng"
            if not tng.exists():
                if not (DATA / "adk_bench.xtc").exists():
                    raise SystemExit(f"{DATA / 'adk_bench.xtc'} missing: run bench/make_bench_traj.py first")
                write_tng(DATA / "adk_bench.xtc", system, tng)
            bench_file("TNG", tng, fmt, system, args)
            continue
        if fmt == "lammpsdump":
            # Text, written once: read as it is cached, like the XTC and TRR.
            dump = DATA / f"adk_bench_{DUMP_FRAMES}.lammpstrj"
            if not dump.exists():
                if not dcd.exists():
                    raise SystemExit(f"{dcd} missing: run bench/make_bench_traj.py first")
                write_lammps_dump(dcd, gro, dump, DUMP_FRAMES)
            bench_file("LAMMPS dump", dump, fmt, system, args)
            continue
        # DCD, H5MD and NetCDF, each round: a copy just written frame by
        # frame, then the same file dropped from the cache and read back.
        copy = DATA / ("adk_bench_written.nc" if fmt == "netcdf" else f"adk_bench_written.{fmt}")
        if fmt == "dcd":
            def write():
                write_dcd_copy(src, copy)
        elif fmt == "netcdf":
            def write():
                write_netcdf(dcd, gro, copy)
        else:
            def write():
                write_h5md(dcd, gro, copy)
        name = "NetCDF" if fmt == "netcdf" else fmt.upper()
        bench_file(f"{name}, written (cache filled by the writer's small writes)", copy, fmt, system, args,
                   before_round=write)
        bench_file(f"{name}, reread (cache dropped, file read back)", copy, fmt, system, args,
                   before_round=lambda: benchlib.drop_and_reread(copy))

if __name__ == "__main__":
    main()
