"""Shared pieces of the benchmark scripts: where the data are, what ran,
interleaved rounds and their ratios, and the two page-cache states a file
can be read in.

Every contender is a function that does its whole job once and returns
(frames or items, checksum). Rounds run every contender once, one after the
other (A, B, C, A, B, C ...), so that the drift of a shared machine falls on
all of them alike; ratios are taken within a round and reported as the
median of the rounds with their range. CPU time (user + system, waited-for
children included) is the figure; wall time is measured alongside. Import this module before numpy.

Every run of the rounds starts with one untimed warm-up round, in which
each contender pays its imports and first touches. The script checks that
the two results agree (agree(): what was compared, the difference, the
tolerance): on the warm-up round's results before any timed round where
it hands run_rounds a check (unequal results are then not timed), else on
the last round's results after the rounds; a ratio of unequal results is
never printed. describe() says what each contender's timed work is (a
whole process or a call, what it reads and writes).

With SYLO_BENCH_RECORD set to a file name, every ratio printed is also
appended to that file as one JSON line (script, section, peer, ours, CPU
and wall median with range, rounds, warm-up, the equality check, the work
of each side, each side's median CPU and wall seconds and context switches
a round, the CPU model read from this machine, the cores the script may
run on, load, and which run of the script it is: SYLO_BENCH_RUN, 1 when
unset), which bench/readme_table.py collects.
"""
import datetime
import json
import os

# One thread everywhere: numerical libraries (and gmx, through OpenMP) would
# otherwise start thread pools that compete for the machine.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import pathlib
import platform
import resource
import statistics
import subprocess
import time

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parent.parent / "shared" / "fixtures"


def quiet_c_stdout():
    """Python's prints keep the terminal; what C libraries print to file
    descriptor 1 (MDAnalysis's DCD plugin, for one) goes to /dev/null."""
    import sys

    sys.stdout.flush()
    keep = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    sys.stdout = os.fdopen(keep, "w", buffering=1)


def cpu_model():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown cpu"


def print_header(title, peers=()):
    """Date, machine and the version of everything that runs."""
    import numpy

    import sylo_py

    print(title)
    print(f"  date {datetime.datetime.now().isoformat(timespec='seconds')}; {cpu_model()}, "
          f"{os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}; Linux {platform.release()}")
    versions = [f"Python {platform.python_version()}", f"numpy {numpy.__version__}",
                f"sylo_py {ours_revision()} ({sylo_py.__build_profile__})"]
    for name in peers:
        versions.append(f"{name} {peer_version(name)}")
    print("  " + ", ".join(versions))


def _git(where, *args):
    try:
        out = subprocess.run(["git", "-C", str(where), *args], capture_output=True, text=True)
    except OSError:
        return ""
    return out.stdout.strip() if out.returncode == 0 else ""


def ours_revision():
    """The revision of the module that runs: the HEAD of the checkout its
    file was built in (not this script's), marked when that checkout's
    tracked files have changed since that commit or are newer than the
    module itself (it was not rebuilt)."""
    import sylo_py

    module = pathlib.Path(sylo_py._core.__file__).resolve()
    rev = _git(module.parent, "rev-parse", "--short", "HEAD")
    if not rev:
        return f"unknown revision (module {module})"
    # What the module is built from: everything but the benchmarks, tests, examples, CI
    # scripts and records, and texts.
    built_from = ["--", ".", ":!bench", ":!tests", ":!examples", ":!.ci", ":!*.md"]
    top = pathlib.Path(_git(module.parent, "rev-parse", "--show-toplevel"))
    marks = []
    if _git(top, "status", "--porcelain", "--untracked-files=no", *built_from):
        marks.append("with uncommitted changes")
    built = max(f.stat().st_mtime for f in module.parent.iterdir() if f.is_file())  # the core and the package's .py
    sources = _git(top, "ls-files", *built_from).splitlines()
    if any((top / f).exists() and (top / f).stat().st_mtime > built for f in sources):
        marks.append("sources newer than the module")
    return ", ".join([rev, *marks])


def peer_version(name):
    if name == "gmx":
        try:
            out = subprocess.run(["gmx", "-quiet", "--version"], capture_output=True, text=True).stdout
        except OSError:
            return "not installed"
        for line in out.splitlines():
            if line.strip().startswith("GROMACS version"):
                return line.split(":", 1)[1].strip()
        return "unknown"
    try:
        mod = __import__(name)
    except ImportError:
        return "not installed"
    if hasattr(mod, "__version__"):
        return mod.__version__
    from importlib import metadata

    try:  # a module without the attribute (freesasa): its installed distribution's
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return "unknown"


_LIVE_CHILDREN = [False]


def count_live_children(on=True):
    """Makes cpu_seconds() count the CPU time of this process's children
    still running as well (from /proc): helpers a library keeps between
    calls, such as sylo_py's pool of TNG decoding processes, whose time
    RUSAGE_CHILDREN gives only once they have ended and been waited for."""
    _LIVE_CHILDREN[0] = on


def live_children_cpu():
    """CPU seconds (user + system) of the children of every thread of this
    process that have not been waited for."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    me = f"/proc/{os.getpid()}"
    for tid in os.listdir(f"{me}/task"):
        try:
            with open(f"{me}/task/{tid}/children") as f:
                kids = f.read().split()
        except OSError:
            continue
        for pid in kids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # ended and waited for since: RUSAGE_CHILDREN has it
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / tick


def cpu_seconds():
    """CPU time (user + system) of this process and of the children it has
    waited for (and, after count_live_children(), of those still running).
    Every contender runs on one thread, so on a shared machine this is its
    own work, unlike wall time, which also counts the moments it waited
    for a processor."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    live = live_children_cpu() if _LIVE_CHILDREN[0] else 0.0
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime + live


CLOCKS = {"cpu": cpu_seconds, "wall": time.perf_counter}


def add_clock_option(parser):
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="cpu: user + system time (default; steady on a loaded machine), wall: elapsed time")


def context_switches():
    """(voluntary, involuntary) context switches of this process and of the
    children it has waited for: a voluntary one is a wait the process asked
    for (a read or write of a file, a pipe, a child), an involuntary one a
    preemption by another task wanting the processor."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_nvcsw + kids.ru_nvcsw, me.ru_nivcsw + kids.ru_nivcsw


class Rounds(dict):
    """{name: [seconds per round]} on the clock asked for, with both clocks
    kept beside it: .cpu and .wall, each {name: [seconds per round]};
    .warmup tells whether an untimed round ran first; .switches, where
    measured, {name: [(voluntary, involuntary) context switches per round]}."""

    def __init__(self, main, cpu, wall, warmup=False, switches=None):
        super().__init__(main)
        self.cpu = cpu
        self.wall = wall
        self.warmup = warmup
        self.switches = switches or {}


def run_rounds(contenders, rounds, before_round=None, clock="cpu", warmup=True, check=None):
    """contenders: {name: fn}. Returns Rounds ({name: [seconds per round]}
    on `clock`, both clocks in .cpu and .wall) and the last result of each.
    before_round() (untimed) sets up each round. With warmup, one untimed
    round of every contender comes first: imports, caches and first page
    touches are paid there, not by whoever happens to run first.
    check(results), given, compares the warm-up round's results (agree())
    before anything is timed; when it returns False no round is timed and
    the Rounds are empty, so no ratio can follow."""
    cpu = {name: [] for name in contenders}
    wall = {name: [] for name in contenders}
    switches = {name: [] for name in contenders}
    results = {}
    names = list(contenders)
    if warmup or check:
        if before_round:
            before_round()
        for name in names:
            results[name] = contenders[name]()
    if check and not check(results):
        print("  results differ: no timed rounds")
        rounds = 0
    for r in range(rounds):
        if before_round:
            before_round()
        # Each round starts with the next contender: none is always first
        # after the set-up (a file just written, a cache just refilled).
        for name in names[r % len(names):] + names[:r % len(names)]:
            fn = contenders[name]
            s0 = context_switches()
            c0, w0 = cpu_seconds(), time.perf_counter()
            results[name] = fn()
            wall[name].append(time.perf_counter() - w0)
            cpu[name].append(cpu_seconds() - c0)
            switches[name].append(tuple(b - a for a, b in zip(s0, context_switches())))
    return Rounds(cpu if clock == "cpu" else wall, cpu, wall, warmup or bool(check), switches), results


_section = ""
_checks = {}
_work = {}


def section(text):
    """Names the part of a script the next ratios belong to (for the record)."""
    global _section
    _section = text


def describe(works):
    """{contender name: its timed work}: a whole process or a call, what it
    reads and what it writes (format), so the record says what was timed."""
    _work.update(works)


def agree(peer, ours, what, diff, tolerance):
    """The equality check of ours against a peer in the current section:
    `what` names the quantity compared, `diff` is the difference found and
    `tolerance` the largest accepted. Printed, kept for the ratio that
    follows, and returned (True: equal within the tolerance)."""
    diff = float(diff)
    equal = diff <= tolerance  # a NaN difference is never equal
    _checks[(_section, peer, ours)] = {"what": what, "diff": diff, "tolerance": tolerance, "equal": equal}
    print(f"  check {ours} against {peer}: {what} {diff:.3g} (tolerance {tolerance:.3g}): "
          + ("equal" if equal else "NOT EQUAL, no ratio for the table"))
    return equal


def _spread(vals):
    return [statistics.median(vals), min(vals), max(vals)]


def side(times, name):
    """One contender's median CPU and wall seconds a round and, where
    measured, its median voluntary and involuntary context switches."""
    out = {"cpu": statistics.median(times.cpu[name]), "wall": statistics.median(times.wall[name])}
    counts = times.switches.get(name)
    if counts:
        out["voluntary"] = statistics.median(c[0] for c in counts)
        out["involuntary"] = statistics.median(c[1] for c in counts)
    return out


def record(peer, ours, cpu, wall=None, warmup=False, sides=None):
    """Appends one ratio (peer time over ours, per round, on CPU time and
    optionally wall time) to the file named by SYLO_BENCH_RECORD, with the
    rounds it came from, whether a warm-up round preceded them, the check
    agree() made for this pair in this section (None: no check), the work
    describe() gave for each side, each side's own times ({"ours": side(),
    "peer": side()}), the CPU model of this machine, the cores this process
    may run on and which run of the script this is."""
    path = os.environ.get("SYLO_BENCH_RECORD")
    if not path:
        return
    import sys

    row = {"script": pathlib.Path(sys.argv[0]).stem, "section": _section, "peer": peer, "ours": ours,
           "cpu": _spread(cpu), "wall": _spread(wall) if wall else None, "rounds": len(cpu), "warmup": warmup,
           "check": _checks.get((_section, peer, ours)), "work": {"ours": _work.get(ours), "peer": _work.get(peer)},
           "sides": sides, "cpu_model": cpu_model(), "cores": sorted(os.sched_getaffinity(0)),
           "run": int(os.environ.get("SYLO_BENCH_RUN", "1")), "load": round(os.getloadavg()[0], 1)}
    with open(path, "a") as f:
        f.write(json.dumps(row) + "\n")


def figure(name, seconds):
    """Appends one measured figure (a median in seconds, not a ratio) that
    the text under the README's table quotes, to the same record."""
    print(f"  {name}: {seconds:.3f} s")
    path = os.environ.get("SYLO_BENCH_RECORD")
    if not path:
        return
    import sys

    row = {"script": pathlib.Path(sys.argv[0]).stem, "section": _section, "figure": name,
           "seconds": round(float(seconds), 4), "cpu_model": cpu_model(), "cores": sorted(os.sched_getaffinity(0)),
           "run": int(os.environ.get("SYLO_BENCH_RUN", "1"))}
    with open(path, "a") as f:
        f.write(json.dumps(row) + "\n")


def ratio_text(num, den):
    """Median of the per-round ratios num/den with their range."""
    vals = [a / b for a, b in zip(num, den)]
    return f"{statistics.median(vals):6.2f}x ({min(vals):.2f}-{max(vals):.2f})"


def ratio_both(times, peer, ours):
    """The peer's time over ours on CPU time (the figure) and wall time
    beside it, each the median of the per-round ratios with its range."""
    if isinstance(times, Rounds):
        record(peer, ours, [a / b for a, b in zip(times.cpu[peer], times.cpu[ours])],
               [a / b for a, b in zip(times.wall[peer], times.wall[ours])], times.warmup,
               {"ours": side(times, ours), "peer": side(times, peer)})
        return (f"CPU {ratio_text(times.cpu[peer], times.cpu[ours]).strip()}, "
                f"wall {ratio_text(times.wall[peer], times.wall[ours]).strip()}")
    return ratio_text(times[peer], times[ours]).strip()


def median_both(times, name, scale=1.0, unit="s"):
    """Median CPU and wall time of one contender as text."""
    if isinstance(times, Rounds):
        return (f"CPU {statistics.median(times.cpu[name]) * scale:8.3f} {unit}, "
                f"wall {statistics.median(times.wall[name]) * scale:8.3f} {unit}")
    return f"{statistics.median(times[name]) * scale:8.3f} {unit}"


def print_load():
    """Load averages (1, 5, 15 minutes) at the end of a run: the machine may be shared."""
    one, five, fifteen = os.getloadavg()
    print(f"  load at the end {one:.1f} / {five:.1f} / {fifteen:.1f} (1 / 5 / 15 min), {os.cpu_count()} cpus")


def print_rates(times, results, unit="frames"):
    """Rate of every contender, median over the rounds, on the clock asked
    for (with the median CPU and wall seconds beside it)."""
    for name, ts in times.items():
        if not ts:
            continue
        count, check = results[name]
        rate = count / statistics.median(ts)
        print(f"  {name:44s} {rate:10.4g} {unit}/s  ({median_both(times, name)}; checksum {check:.6g})")


def print_ratio(times, ours, peers, label=None):
    """Ratio of `ours` to the fastest of `peers` (its time over ours: above
    1 is faster), from the rounds: CPU time, with wall time beside it. A
    peer whose check with ours failed is passed over."""
    peers = [p for p in peers if times.get(p)]
    unequal = [p for p in peers if not _checks.get((_section, p, ours), {"equal": True})["equal"]]
    peers = [p for p in peers if p not in unequal]
    if unequal:
        print(f"  no ratio of {label or ours} against {', '.join(unequal)}: the results differ")
    if not peers or not times.get(ours):
        return
    fastest = min(peers, key=lambda p: statistics.median(times[p]))
    print(f"  ratio {label or ours} / {fastest}: {ratio_both(times, fastest, ours)}")


def run_against(ours, name, peer, rounds, clock="cpu", scale=1.0, unit="s", label=None, check=None):
    """Interleaved rounds of `ours` against one peer called `name`: prints
    each one's median and the ratio, returns the rounds. check(results),
    called on the warm-up round's results before any timed round, compares
    them (agree()) and returns whether they are equal; unequal results are
    not timed."""
    times, _ = run_rounds({"ours": ours, name: peer}, rounds, clock=clock, check=check)
    if not all(times.values()):
        return times
    for k in times:
        print(f"  {k:18s} {median_both(times, k, scale, unit)}")
    print_ratio(times, "ours", [name], label=label)
    return times


def drop_and_reread(path):
    """Drops the file's cached pages and reads it once, front to back, as a
    sequential read from disk leaves the cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 1 << 24):
            pass
    finally:
        os.close(fd)


def adk_whole():
    """The benchmark trajectory with the protein made whole in every frame
    (MDAnalysis unwrap), written once to bench/data/adk_bench_whole.xtc."""
    src, whole = DATA / "adk_bench.xtc", DATA / "adk_bench_whole.xtc"
    if whole.exists():
        return whole
    import warnings

    import MDAnalysis as mda

    warnings.filterwarnings("ignore")
    u = mda.Universe(str(fixtures_dir() / "peer" / "adk_oplsaa.gro"), str(src))
    prot = u.select_atoms("protein")
    prot.guess_bonds()
    tmp = whole.with_suffix(".part.xtc")
    with mda.Writer(str(tmp), n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            prot.unwrap(compound="fragments")
            w.write(u.atoms)
    tmp.rename(whole)
    return whole


def adk_protein_last(source=None):
    """A copy of a benchmark trajectory (default bench/data/adk_bench.xtc)
    with its atoms reordered so that the protein (3,341 atoms, first in the
    original) comes last: (gro, xtc) under bench/data/, named after the
    source with "_tail", written once with MDAnalysis. XTC readers that stop
    at the highest selected atom decode all of every frame here, the case
    the original order spares them."""
    source = pathlib.Path(source) if source else DATA / "adk_bench.xtc"
    gro, xtc = DATA / f"{source.stem}_tail.gro", DATA / f"{source.stem}_tail.xtc"
    if xtc.exists() and gro.exists():
        return gro, xtc
    import warnings

    import MDAnalysis as mda
    import numpy as np

    warnings.filterwarnings("ignore")
    u = mda.Universe(str(fixtures_dir() / "peer" / "adk_oplsaa.gro"), str(source))
    protein = u.select_atoms("protein")
    rest = u.atoms - protein
    order = u.atoms[np.concatenate([rest.indices, protein.indices])]
    order.write(str(gro))
    tmp = xtc.with_suffix(".part.xtc")
    with mda.Writer(str(tmp), n_atoms=order.n_atoms) as w:
        for _ in u.trajectory:
            w.write(order)
    tmp.rename(xtc)
    return gro, xtc


def adk_both_orders(source=None):
    """[(label, gro, xtc)] for the protein first (the file as written) and
    last in every frame."""
    source = pathlib.Path(source) if source else DATA / "adk_bench.xtc"
    gro = fixtures_dir() / "peer" / "adk_oplsaa.gro"
    return [("protein first", gro, source), ("protein last", *adk_protein_last(source))]


def replace_block(path, start, end, text):
    """Replaces what stands between the markers `start` and `end` of the
    file at `path` with `text`, leaving the rest of the file as it is."""
    content = path.read_text()
    if start not in content or end not in content:
        raise SystemExit(f"{path}: the markers {start} and {end} are missing")
    head, rest = content.split(start, 1)
    _, tail = rest.split(end, 1)
    path.write_text(f"{head}{start}\n{text}\n{end}{tail}")
