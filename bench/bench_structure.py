"""Structure reading: PySystem.from_file against MDAnalysis's Universe and
MDTraj's load (topology and coordinates, as ours) on peer/adk_oplsaa.gro
(47,681 atoms) and on a 10x larger GRO made by replicating it along x
(written to bench/data/, not committed), each a call from Python. The
coordinates each returns are compared with ours (1e-4 A). The same two
systems as PDB (written by MDAnalysis from those GROs, to bench/data/)
against gemmi's read_structure, its coordinates compared likewise; beside
it the PDB read of build/bench/pdb_read_phases (a build configured with
-DSYLO_BUILD_BENCH=ON), which times inside one process the read into a
System, the implied bonds and the implied molecule ids apart: the parse
(the read less the molecule ids, which take the bonds) against gemmi's
call, the other two shown as figures. Rounds are interleaved after an untimed warm-up round, whose results are compared
before any round is timed (unequal results are not timed); ratios are
medians of per-round ratios with their range (above 1: ours faster).

Structure writing memory (--memory): PyStructureWriter.write_structure of a
1,001,301-atom GRO (adk_oplsaa.gro replicated 21 times) and of a 95,362-atom
PDB (replicated twice), beside MDAnalysis's writer of the same frame. Each
side runs in a child process of its own; the peak resident size of each write
(reset through /proc/self/clear_refs before it) is given above the resident
size before it, beside the bound of a write (the file's size + 24 B an atom
+ 8 MiB). Opening the writer is given as what it holds once open (its
resident size above the one before it) beside what from_file of the
template holds (its resident size once freed pages are given back), and open + write (what open holds plus the largest write)
beside from_file's holding plus that bound; the peak of each while it reads
the template is shown beside.

One-atom residues without bonds (--prmtop-ions): PySystem.from_file of a
prmtop of sodium ions (one a residue, no bonds, written by ParmEd to
bench/data/) against MDAnalysis's Universe at 20,000, 80,000 and 300,000
atoms; residue numbers, masses and the molecule count are compared.

GRO reading memory (--read-memory): the peak resident size of
PySystem.from_file and of MDAnalysis's Universe above the one before the
read, each read in a fresh process, the two sides taking turns, at 476,810
and 1,014,768 atoms, with the minor page faults and the CPU time of each
(the read a user's script meets first, imports apart); the atom counts
and the sums of the coordinates are compared.

    PYTHONPATH=build/sylo-py python3 bench/bench_structure.py [--rounds 7] [--pdb] [--memory] [--read-memory] [--prmtop-ions]
"""
import argparse
import pathlib
import statistics
import subprocess
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np
import sylo_py


def replicate_gro(src, dst, copies):
    lines = src.read_text().splitlines()
    title, n, atoms, box = lines[0], int(lines[1]), lines[2:-1], lines[-1]
    lx = float(box.split()[0])
    out = [title, str(n * copies)]
    serial = 0
    for c in range(copies):
        for line in atoms:
            serial += 1
            x = float(line[20:28]) + c * lx
            out.append(f"{line[:15]}{serial % 100000:5d}{x:8.3f}{line[28:]}")
    parts = box.split()
    parts[0] = f"{lx * copies:.5f}"
    out.append("   " + "   ".join(parts))
    dst.write_text("\n".join(out) + "\n")


PHASES = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "pdb_read_phases"
PARSE = "sylo_py PDB parse (less molecule ids)"


def pdb_of(gro, pdb):
    """The GRO written as PDB by MDAnalysis (once: kept in bench/data/)."""
    if not pdb.exists():
        import MDAnalysis as mda

        mda.Universe(str(gro)).atoms.write(str(pdb))
    return pdb


def pdb_rows(paths, args):
    """PySystem.from_file against gemmi's read_structure on each PDB, then
    the parse alone against the same call."""
    import gemmi

    for path in paths:
        benchlib.section(path.name)
        got = {}
        phases = []

        def ours():
            s = sylo_py.PySystem.from_file(str(path))
            got["ours"] = s
            return 1, s.n_atoms()

        def peer():
            st = gemmi.read_structure(str(path))
            got["gemmi"] = st
            return 1, st[0].count_atom_sites()

        def split():
            out = subprocess.run([str(PHASES), str(path)], check=True, capture_output=True, text=True).stdout
            phases.append({k: float(v) for k, v, *_ in (line.split() for line in out.splitlines())})
            return 1, phases[-1]["atoms"]

        contenders = {"sylo_py PySystem.from_file": ours, "gemmi read_structure": peer}
        if PHASES.exists():
            contenders["pdb_read_phases (process)"] = split
        benchlib.describe({"sylo_py PySystem.from_file": "call: parse the PDB into a System, its implied bonds "
                                                         "and molecule ids, and the mass notice",
                           "gemmi read_structure": "call: gemmi.read_structure(pdb), its model, chains, "
                                                   "residues and atoms",
                           PARSE: "call: system_from_pdb_file less system_molecules, each timed inside "
                                  "the C++ program after an untimed read"})

        def check(_):
            ref = got["ours"].positions0()
            other = np.array([a.pos.tolist() for ch in got["gemmi"][0] for r in ch for a in r], dtype=np.float32)
            # gemmi joins a residue number met again (the fifth column wraps)
            # to the residue of its first atoms: the atoms compare as sets.
            ref, other = (c[np.lexsort(c.T[::-1])] for c in (ref, other))
            diff = float(np.abs(ref - other).max()) if other.shape == ref.shape else float("inf")
            equal = benchlib.agree("gemmi read_structure", "sylo_py PySystem.from_file",
                                   "largest coordinate difference (A)", diff, 1e-4)
            benchlib.agree("gemmi read_structure", PARSE, "largest coordinate difference (A)", diff, 1e-4)
            return equal and (not phases or phases[-1]["atoms"] == ref.shape[0])

        times, results = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
        print(f"{path.name} ({results['sylo_py PySystem.from_file'][1]} atoms; the checksum is the atom count)")
        benchlib.print_rates(times, results, unit="files")
        benchlib.print_ratio(times, "sylo_py PySystem.from_file", ["gemmi read_structure"])
        if not times["gemmi read_structure"]:
            continue
        if not phases:
            print(f"  {PHASES} missing: no parse row (configure with -DSYLO_BUILD_BENCH=ON and build)")
            continue
        timed = phases[-args.rounds:]  # the warm-up round's run is not timed
        parse = [p["whole"] - p["molecules"] for p in timed]
        parse_wall = [p["whole_wall"] - p["molecules_wall"] for p in timed]
        cpu = {PARSE: parse, "gemmi read_structure": times.cpu["gemmi read_structure"]}
        wall = {PARSE: parse_wall, "gemmi read_structure": times.wall["gemmi read_structure"]}
        split_times = benchlib.Rounds(cpu if args.clock == "cpu" else wall, cpu, wall, times.warmup)
        for name, key in (("the whole read", "whole"), ("implied bonds", "bonds"),
                          ("implied molecule ids (with their bonds)", "molecules")):
            print(f"  pdb_read_phases {name:40s} CPU {statistics.median(p[key] for p in timed) * 1e3:8.2f} ms")
        print(f"  {PARSE:56s} CPU {statistics.median(parse) * 1e3:8.2f} ms")
        benchlib.print_ratio(split_times, PARSE, ["gemmi read_structure"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--pdb", action="store_true", help="the PDB rows alone")
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj

    benchlib.print_header("structure reading, files/s", ["MDAnalysis", "mdtraj", "gemmi"])
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    big = benchlib.DATA / "adk_x10.gro"
    big.parent.mkdir(exist_ok=True)
    if not big.exists():
        replicate_gro(gro, big, 10)
    for path in () if args.pdb else (gro, big):
        benchlib.section(path.name)
        coords = {}

        def ours():
            s = sylo_py.PySystem.from_file(str(path))
            coords["sylo_py PySystem.from_file"] = s.positions0()
            return 1, s.n_atoms()

        def mdanalysis():
            u = mda.Universe(str(path))
            coords["MDAnalysis Universe"] = u.atoms.positions
            return 1, u.atoms.n_atoms

        def md_load():
            t = mdtraj.load(str(path))
            coords["MDTraj load"] = t.xyz[0] * 10.0
            return 1, t.n_atoms

        contenders = {"sylo_py PySystem.from_file": ours, "MDAnalysis Universe": mdanalysis, "MDTraj load": md_load}
        benchlib.describe({"sylo_py PySystem.from_file": "call: parse the GRO into atoms, residues and coordinates",
                           "MDAnalysis Universe": "call: Universe(gro), its topology and coordinates",
                           "MDTraj load": "call: mdtraj.load(gro), its topology and coordinates"})
        def check(_):
            ref, equal = coords["sylo_py PySystem.from_file"], False
            for peer in ("MDAnalysis Universe", "MDTraj load"):
                other = coords[peer]
                diff = float(np.abs(ref - other).max()) if other.shape == ref.shape else float("inf")
                # GRO holds 1e-3 nm; the two sides scale nm to Angstrom in float32.
                equal |= benchlib.agree(peer, "sylo_py PySystem.from_file", "largest coordinate difference (A)", diff,
                                        1e-4)
            return equal

        times, results = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
        print(f"{path.name} ({results['sylo_py PySystem.from_file'][1]} atoms; the checksum is the atom count)")
        benchlib.print_rates(times, results, unit="files")
        benchlib.print_ratio(times, "sylo_py PySystem.from_file", ["MDAnalysis Universe", "MDTraj load"])
    pdb_rows([pdb_of(gro, benchlib.DATA / "adk_oplsaa.pdb"), pdb_of(big, benchlib.DATA / "adk_x10.pdb")], args)
    benchlib.print_load()

MEASURE = r"""
import json, os, resource, sys, warnings
warnings.filterwarnings("ignore")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def reset():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""

MEMORY_CHILD = MEASURE + r"""
side, template, out = sys.argv[1], sys.argv[2], sys.argv[3]
got = {}
if side == "ours":
    import sylo_py
    before = rss(); reset()
    system = sylo_py.PySystem.from_file(template)
    got["from_file_peak"] = peak() - before
    sylo_py.release_memory()  # what it holds, not the pages it freed
    got["from_file"] = rss() - before
    coords = system.positions0()
    n = system.n_atoms()
    del system
    sylo_py.release_memory()  # nor are they the writer's to reuse
    before = rss(); reset()
    w = sylo_py.PyStructureWriter.open(template, n)
    got["open"] = rss() - before
    got["open_peak"] = peak() - before
    writes = []
    for k in range(3):
        frame = coords + k
        before = rss(); reset()
        w.write_structure(out, frame, frame_index=k)
        writes.append(peak() - before)
        del frame
    got["writes"] = writes
    got["open_and_write"] = max(max(writes) + got["open"], 0)
else:
    import MDAnalysis as mda
    u = mda.Universe(template)
    n = u.atoms.n_atoms
    writes = []
    for k in range(3):
        before = rss(); reset()
        u.atoms.write(out)
        writes.append(peak() - before)
    got["writes"] = writes
got["n_atoms"] = n
got["file"] = os.path.getsize(out)
print(json.dumps(got))
"""


READ_CHILD = MEASURE + r"""
side, path = sys.argv[1], sys.argv[2]
import numpy as np
if side == "ours":
    import sylo_py
    read = lambda: sylo_py.PySystem.from_file(path)
    coords = lambda s: s.positions0()
else:
    import MDAnalysis as mda
    read = lambda: mda.Universe(path)
    coords = lambda u: u.atoms.positions
before = rss(); reset()
r0 = resource.getrusage(resource.RUSAGE_SELF)
got = read()
r1 = resource.getrusage(resource.RUSAGE_SELF)
row = {"peak": peak() - before, "held": rss() - before, "minflt": r1.ru_minflt - r0.ru_minflt,
       "user": r1.ru_utime - r0.ru_utime, "sys": r1.ru_stime - r0.ru_stime}
xyz = np.asarray(coords(got), dtype=np.float64)
row["n_atoms"] = len(xyz)
row["sum"] = float(xyz.sum())
print(json.dumps(row))
"""


def read_memory(rounds):
    """The GRO read's peak resident size above the one before it, ours and
    MDAnalysis's Universe, each read in a fresh process, the sides taking
    turns round after round: 476,810 atoms (adk_oplsaa.gro x10) and
    1,014,768 (x22, cut at that count)."""
    import json
    import sys

    benchlib.print_header("GRO reading, peak memory above the resident size before the read, "
                          "a fresh process each read", ["MDAnalysis"])
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    benchlib.DATA.mkdir(exist_ok=True)
    x10 = benchlib.DATA / "adk_x10.gro"
    if not x10.exists():
        replicate_gro(gro, x10, 10)
    cut = benchlib.DATA / "adk_1014768.gro"
    if not cut.exists():
        x22 = benchlib.DATA / "adk_x22.gro"
        if not x22.exists():
            replicate_gro(gro, x22, 22)
        lines = x22.read_text().splitlines()
        n = 1014768
        cut.write_text("\n".join([lines[0], str(n), *lines[2:2 + n], lines[-1]]) + "\n")
    mib = 1 << 20
    for path in (x10, cut):
        benchlib.section(f"{path.name}: PySystem.from_file against MDAnalysis Universe, peak memory")
        got = {"ours": [], "MDAnalysis": []}
        for _ in range(rounds):
            for who in got:
                done = subprocess.run([sys.executable, "-c", READ_CHILD, who.lower(), str(path)],
                                      capture_output=True, text=True, check=True)
                got[who].append(json.loads(done.stdout.strip().splitlines()[-1]))
        o, m = got["ours"][0], got["MDAnalysis"][0]
        same = benchlib.agree("MDAnalysis", "ours", "sum of coordinates (A)",
                              abs(o["sum"] - m["sum"]), 1e-4 * o["n_atoms"])
        if not same or o["n_atoms"] != m["n_atoms"]:
            print("  the two reads differ: no figures")
            continue
        for who, rows in got.items():
            med = lambda k: statistics.median(r[k] for r in rows)
            print(f"  {who:11s} peak +{med('peak') / mib:6.1f} MiB ({min(r['peak'] for r in rows) / mib:.1f}-"
                  f"{max(r['peak'] for r in rows) / mib:.1f}), holds +{med('held') / mib:.1f} MiB, "
                  f"{med('minflt'):.0f} minor faults, user {med('user'):.3f} s, system {med('sys'):.3f} s")
        for what, of in (("peak", lambda r: r["peak"]), ("CPU of the first read", lambda r: r["user"] + r["sys"])):
            ratios = [of(m_) / of(o_) for o_, m_ in zip(got["ours"], got["MDAnalysis"])]
            print(f"  {what}, MDAnalysis / ours: {statistics.median(ratios):.2f}x "
                  f"({min(ratios):.2f}-{max(ratios):.2f}), {o['n_atoms']} atoms, {rounds} rounds")
    benchlib.print_load()


def ion_prmtop(path, n):
    """A topology of n sodium ions, one a residue, no bonds, written by
    ParmEd (once: kept in bench/data/)."""
    if path.exists():
        return path
    import parmed as pmd

    st = pmd.Structure()
    kind = pmd.AtomType("Na+", 1, 22.99, 11)
    kind.set_lj_params(0.0874, 1.369)
    for i in range(n):
        a = pmd.Atom(name="Na+", type="Na+", mass=22.99, charge=1.0, atomic_number=11)
        a.atom_type = kind
        st.add_atom(a, "Na+", i + 1)
    pmd.amber.AmberParm.from_structure(st).write_parm(str(path))
    return path


def prmtop_ions(rounds):
    """PySystem.from_file of a prmtop whose residues hold one atom each and
    which lists no bonds (ions, argon, beads) against MDAnalysis's Universe,
    at 20,000, 80,000 and 300,000 atoms: the read should grow with the atoms."""
    import MDAnalysis as mda

    benchlib.print_header("prmtop of one-atom residues without bonds, read", ["MDAnalysis", "parmed"])
    benchlib.DATA.mkdir(exist_ok=True)
    for n in (20000, 80000, 300000):
        path = ion_prmtop(benchlib.DATA / f"ions_{n}.prmtop", n)
        benchlib.section(f"prmtop of {n} one-atom residues, no bonds")
        benchlib.describe({"ours": "call: PySystem.from_file(prmtop), its topology",
                           "MDAnalysis Universe": "call: Universe(prmtop), its topology"})
        got = {}

        def ours():
            got["ours"] = sylo_py.PySystem.from_file(str(path))
            return n, 0.0

        def peer():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                got["peer"] = mda.Universe(str(path))
            return n, 0.0

        def check(_):
            t = got["ours"].atom_table()
            u = got["peer"]
            diff = max(np.abs(np.asarray(t["resid"]) - u.atoms.resids).max(),
                       np.abs(np.asarray(t["mass"]) - u.atoms.masses).max(),
                       abs(len(set(np.asarray(t["molecule_id"]).tolist())) - len(u.residues)))
            return benchlib.agree("MDAnalysis Universe", "ours",
                                  "residue numbers, masses and molecule count (one a residue)",
                                  diff, 1e-4)

        times = benchlib.run_against(ours, "MDAnalysis Universe", peer, rounds, check=check)
        if times.get("ours"):
            benchlib.figure(f"ours, {n} atoms", statistics.median(times.cpu["ours"]))
    benchlib.print_load()


def memory(args):
    import json
    import subprocess
    import sys

    benchlib.print_header("structure writing, peak memory above the resident size before each step",
                          ["MDAnalysis"])
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    benchlib.DATA.mkdir(exist_ok=True)
    cases = []
    for copies, ext in ((21, "gro"), (2, "pdb")):
        big = benchlib.DATA / f"adk_x{copies}.gro"
        if not big.exists():
            replicate_gro(gro, big, copies)
        cases.append((big, ext))
    mib = 1 << 20
    for template, ext in cases:
        benchlib.section(f"{template.name} written as .{ext}")
        rows = {}
        for side in ("ours", "MDAnalysis"):
            out = benchlib.DATA / f"written_{side}.{ext}"
            done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, side, str(template), str(out)],
                                  capture_output=True, text=True, check=True)
            rows[side] = json.loads(done.stdout.strip().splitlines()[-1])
            out.unlink()
        o, m = rows["ours"], rows["MDAnalysis"]
        bound = o["file"] + 24 * o["n_atoms"] + 8 * mib
        print(f"{o['n_atoms']} atoms, file {o['file'] / mib:.1f} MiB")
        print(f"  sylo_py write_structure   each write +{', +'.join(f'{w / mib:.1f}' for w in o['writes'])} MiB "
              f"(bound {bound / mib:.1f} MiB: {'holds' if max(o['writes']) <= bound else 'exceeded'})")
        print(f"  sylo_py open              holds +{o['open'] / mib:.1f} MiB against from_file's "
              f"+{o['from_file'] / mib:.1f} MiB (peak while reading +{o['open_peak'] / mib:.1f}, "
              f"from_file's +{o['from_file_peak'] / mib:.1f})")
        print(f"  sylo_py open + write      +{o['open_and_write'] / mib:.1f} MiB against from_file "
              f"{o['from_file'] / mib:.1f} MiB + bound = {(o['from_file'] + bound) / mib:.1f} "
              f"MiB ({'holds' if o['open_and_write'] <= o['from_file'] + bound else 'exceeded'})")
        print(f"  MDAnalysis atoms.write    each write +{', +'.join(f'{w / mib:.1f}' for w in m['writes'])} MiB")


if __name__ == "__main__":
    import sys as _sys
    if "--memory" in _sys.argv:
        _sys.argv.remove("--memory")
        memory(None)
    elif "--prmtop-ions" in _sys.argv:
        _sys.argv.remove("--prmtop-ions")
        prmtop_ions(int(_sys.argv[_sys.argv.index("--rounds") + 1]) if "--rounds" in _sys.argv else 5)
    elif "--read-memory" in _sys.argv:
        _sys.argv.remove("--read-memory")
        read_memory(int(_sys.argv[_sys.argv.index("--rounds") + 1]) if "--rounds" in _sys.argv else 3)
    else:
        main()
