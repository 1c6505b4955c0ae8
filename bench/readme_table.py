"""Runs every benchmark the README's speed section lists, one after the
other on this machine, and prints that section's table in Markdown: each
row the median of the per-round ratios (peer time over ours) with its
range on CPU time, the wall-time median beside it and the load average
while it ran, under a line naming the machine (its CPU model as read from
/proc/cpuinfo), date and versions, and over the notes that quote the
run's own figures.

Every script appends its ratios to a JSON-lines record (benchlib's
SYLO_BENCH_RECORD): each with its rounds, whether an untimed warm-up round
came first, the equality check of the two results, the work each side
timed and the CPU model the script read. A ratio whose check is missing
or failed is not printed (the note under the table says why); a full run
whose record lacks a check, a warm-up, the work of a side or five rounds,
or was measured on another CPU than the one named, is refused for the
README. A script's own output goes to a log beside the record. A script
that fails leaves its rows marked "failed" and the run goes on.

Each script runs pinned to one core (os.sched_setaffinity in the child,
inherited by whatever it starts), the quietest of this process's cores over
a short look at /proc/stat when it starts, or --core; meta.json and the
machine line name the cores. Every ratio records each side's own CPU and
wall seconds and context switches, so that a row whose CPU and wall ratios
part by more than PARTING says why under the table and which of the two a
user meets. The scripts of REPEATS (the read rows) run a second time at the
end, recorded as run 2, and the note under the table says how much their
rows moved between the two runs. A full run that breaks one of these rules
(a script not on one core, no second run, a parting left unexplained) is
refused for the README too.

    PYTHONPATH=build/sylo-py python3 bench/readme_table.py            # full run (50 minutes to two hours)
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --quick    # one round each, fewer frames: a check
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --write-readme   # also replaces the table in README.md
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --from-record bench/readme_record/record.jsonl
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --only bench_read --merge "once ..."

--write-readme also keeps the run's record and its meta.json in
bench/readme_record/, committed with the README, so the table can be
checked against the run it came from. It takes a full run of every
script (not --only, not --quick): the table is one recorded run.
--merge WHY runs the scripts of --only in full and puts their rows (both
runs of a repeated script) in place of theirs in the kept record, its
meta.json naming them, when and where they ran and WHY, which the
machine line says; then writes the README's table from that record. The
machine line names the revision of the module that was timed (the
checkout it was built in, marked when its sources changed since). The C++ drivers (CG map, SMILES,
region areas, CG objective) come from a build configured with
-DSYLO_BUILD_BENCH=ON; their figures time no call of the module, so they
stand in a note under the table as C++-level figures, not as rows.
"""
import argparse
import datetime
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

import benchlib

HERE = benchlib.HERE
ROOT = HERE.parent
START, END = "<!-- speed table: bench/readme_table.py -->", "<!-- end of speed table -->"
# Where --write-readme keeps the record of the run behind the README's table.
KEPT = HERE / "readme_record"
MIN_ROUNDS = 5

# (script, arguments of the full run, arguments of the quick run). Every
# full run has at least MIN_ROUNDS timed rounds (benchlib adds an untimed
# warm-up round); the whole run takes 50 minutes (AMD EPYC) to two hours
# (Intel Xeon) on a shared 15-vCPU machine (the machine line gives the
# minutes of the run behind the table).
SCRIPTS = [
    ("bench_read.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_skip.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_structure.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_rdf.py", ["--skip", "MDAnalysis", "MDTraj", "--rounds", "5"],
     ["--skip", "MDAnalysis", "MDTraj", "--rounds", "1", "--frames", "50"]),
    ("bench_density.py", ["--rounds", "5"], ["--rounds", "1", "--peer-frames", "10"]),
    ("bench_dihedrals.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_rmsd_rg.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_superpose.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_sasa.py", ["--rounds", "5"], ["--rounds", "1", "--frames", "10"]),
    ("bench_dssp.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_docking.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_lipid.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_msd.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_pack.py", ["--seeds", "5"], ["--seeds", "1"]),
    ("bench_peptide.py", ["5"], ["1"]),
    ("bench_cg_map.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_cg_objective.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_smiles.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_region_area.py", ["--rounds", "5"], ["--rounds", "1"]),
    ("bench_qm_inspect.py", ["--rounds", "7"], ["--rounds", "1", "--reps", "3"]),
    ("bench_cg_build.py", ["--rounds", "5"], ["--rounds", "1"]),
]

# Scripts run a second time after all of SCRIPTS, recorded as run 2: how
# much a row moves between two runs on one machine.
REPEATS = [("bench_read.py", ["--rounds", "5"], ["--rounds", "1"])]

# CPU and wall ratios that part by more than this (the larger over the
# smaller, less one) are explained under the table.
PARTING = 0.15

# Data the scripts read, made once (untimed) by these scripts when missing.
DATA_MAKERS = [
    (("adk_bench.xtc", "adk_bench.trr", "adk_bench.dcd"), "make_bench_traj.py"),
    (("rdf_bench.xtc", "rdf_bench.gro"), "make_rdf_bench.py"),
    (("msd_bench.xtc", "msd_bench.gro"), "make_msd_bench.py"),
]


def pick(script, ours, section="", peer=""):
    """Selects the first recorded ratio of `script` whose contender names
    match: ours exactly, section and peer as prefixes."""
    return {"script": script, "ours": ours, "section": section, "peer": peer}


FIRST, LAST = "protein first", "protein last"
ONE, INTO, DEFAULT = "sylo_py read_chunk(max_frames=1)", "sylo_py read_chunk_into, 1 frame", "sylo_py read_chunk()"
READS = "`read_chunk_into` / `read_chunk(max_frames=1)` / `read_chunk()`"


def reads(section):
    """The three ways of ours to read a file, against the fastest one-frame peer."""
    return [pick("bench_read", INTO, section), pick("bench_read", ONE, section), pick("bench_read", DEFAULT, section)]


SKIP_SECTIONS = ("XTC, " + FIRST, "XTC, " + LAST, "TRR", "DCD")


def skips(ours, peer):
    """A frame-numbered run of ours on each skipping benchmark's file."""
    return [pick("bench_skip", ours, section, peer) for section in SKIP_SECTIONS]


# (task, ours, peer, [selections]): several selections share one cell, " / ".
# Where the script sets ours against the fastest of several peers, peer is
# None and the cell names the peer the record holds.
ROWS = [
    ("XTC, whole frames, 1 a call (`read_chunk()`: 16)", READS, None, reads("XTC")),
    ("TRR written once and read as cached, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("TRR")),
    ("DCD just written, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("DCD, written")),
    ("DCD reread, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("DCD, reread")),
    ("H5MD just written, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("H5MD, written")),
    ("H5MD reread, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("H5MD, reread")),
    ("NetCDF just written, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("NetCDF, written")),
    ("NetCDF reread, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("NetCDF, reread")),
    ("LAMMPS text dump, 32 frames, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("LAMMPS dump")),
    ("TNG written by `PyTrajectoryWriter` and read as cached, decoders' CPU counted, 1 frame a call "
     "(`read_chunk()`: 16)", READS, None, reads("TNG")),
    ("Rg of the protein on every 10th frame, new object: XTC protein first / last, TRR, DCD",
     "`frame_indices=range(0, 500, 10)`", "MDAnalysis `u.trajectory[::10]`, offsets built",
     skips("sylo_py every 10th frame", "MDAnalysis")),
    ("Rg of the protein on the last frame, new object: XTC protein first / last, TRR, DCD",
     "`frame_indices=[499]`", "MDAnalysis `u.trajectory[-1]`, offsets built",
     skips("sylo_py last frame", "MDAnalysis")),
    ("every frame over every 10th, new object each: XTC protein first / last, TRR, DCD",
     "`frame_indices=range(0, 500, 10)`", "ours, every frame", skips("sylo_py every 10th frame", "sylo_py")),
    ("every frame over the last, new object each: XTC protein first / last, TRR, DCD",
     "`frame_indices=[499]`", "ours, every frame", skips("sylo_py last frame", "sylo_py")),
    ("GRO structure, 47,681 / 476,810 atoms", "`PySystem.from_file`", None,
     [pick("bench_structure", "sylo_py PySystem.from_file", "adk_oplsaa.gro"),
      pick("bench_structure", "sylo_py PySystem.from_file", "adk_x10.gro")]),
    ("PDB structure, 47,681 / 476,810 atoms", "`PySystem.from_file`", "gemmi `read_structure`",
     [pick("bench_structure", "sylo_py PySystem.from_file", "adk_oplsaa.pdb", "gemmi"),
      pick("bench_structure", "sylo_py PySystem.from_file", "adk_x10.pdb", "gemmi")]),
    ("O-O g(r), 500 frames, whole process", "`PyRdfPlan.run`", "`gmx rdf`",
     [pick("bench_rdf", "sylo_py, whole process", peer="gmx rdf")]),
    ("OW density along z, 500 frames, whole process", "`PyLinearDensityPlan`", "`gmx density`",
     [pick("bench_density", "sylo_py, whole process", peer="gmx density")]),
    ("OW density along z, 50 frames of a fixed box, in process", "`PyLinearDensityPlan`",
     "MDAnalysis `LinearDensity`", [pick("bench_density", "sylo_py, in process", peer="MDAnalysis")]),
    ("φ/ψ with imaging, protein first / last", "`PyRamaPlan`", "MDTraj `compute_phi/psi(periodic=True)`",
     [pick("bench_dihedrals", "sylo_py PyRamaPlan", "imaged, " + FIRST),
      pick("bench_dihedrals", "sylo_py PyRamaPlan", "imaged, " + LAST)]),
    ("φ/ψ without imaging, protein first / last", "`PyMultiDihedralPlan`",
     "MDTraj `compute_phi/psi(periodic=False)`",
     [pick("bench_dihedrals", "sylo_py PyMultiDihedralPlan", "unimaged, " + FIRST),
      pick("bench_dihedrals", "sylo_py PyMultiDihedralPlan", "unimaged, " + LAST)]),
    ("Rg of the protein, first / last", "`PyRgPlan`", "MDAnalysis",
     [pick("bench_rmsd_rg", "sylo_py PyRgPlan", FIRST, "MDAnalysis"),
      pick("bench_rmsd_rg", "sylo_py PyRgPlan", LAST, "MDAnalysis")]),
    ("Rg of the protein, whole process, first / last", "`PyRgPlan`", "`gmx gyrate`",
     [pick("bench_rmsd_rg", "sylo_py PyRgPlan, whole process", FIRST, "gmx"),
      pick("bench_rmsd_rg", "sylo_py PyRgPlan, whole process", LAST, "gmx")]),
    ("CA RMSD, protein first / last", "`PyRmsdPlan`", "MDAnalysis `RMSD`",
     [pick("bench_rmsd_rg", "sylo_py PyRmsdPlan", FIRST, "MDAnalysis"),
      pick("bench_rmsd_rg", "sylo_py PyRmsdPlan", LAST, "MDAnalysis")]),
    ("CA RMSD, whole process, protein first / last", "`PyRmsdPlan`", "`gmx rms`",
     [pick("bench_rmsd_rg", "sylo_py PyRmsdPlan, whole process", FIRST, "gmx"),
      pick("bench_rmsd_rg", "sylo_py PyRmsdPlan, whole process", LAST, "gmx")]),
    ("superposition, protein first / last", "`PySuperposeTrajectoryPlan`", None,
     [pick("bench_superpose", "sylo_py PySuperposeTrajectoryPlan", FIRST),
      pick("bench_superpose", "sylo_py PySuperposeTrajectoryPlan", LAST)]),
    ("SASA, 960 points a sphere, 50 frames, in process, protein first / last", "`PyMolSurfPlan`",
     "freesasa `calcCoord` (Shrake-Rupley), MDAnalysis reader",
     [pick("bench_sasa", "sylo_py PyMolSurfPlan, in process", "in process, " + FIRST),
      pick("bench_sasa", "sylo_py PyMolSurfPlan, in process", "in process, " + LAST)]),
    ("SASA, 960 points a sphere, whole process, protein first / last", "`PyMolSurfPlan`", "`gmx sasa`",
     [pick("bench_sasa", "sylo_py PyMolSurfPlan, whole process", FIRST),
      pick("bench_sasa", "sylo_py PyMolSurfPlan, whole process", LAST)]),
    ("DSSP, 500 frames, protein first / last", "`PyDsspPlan`", None,
     [pick("bench_dssp", "sylo_py PyDsspPlan (from file)", FIRST),
      pick("bench_dssp", "sylo_py PyDsspPlan (from file)", LAST)]),
    ("H-bonds of a docked pose", "`PyDockingPlan`", "MDAnalysis `HydrogenBondAnalysis`",
     [pick("bench_docking", "sylo_py PyDockingPlan")]),
    ("lipids: leaflets and area per lipid", "`PyLipidLeafletPlan`, `PyLipidAreaPlan`", "lipyphilic",
     [pick("bench_lipid", "sylo_py")]),
    ("MSD, 22,272 OW x 1,000 frames, FFT", "`PyMsdPlan`", "MDAnalysis `EinsteinMSD`",
     [pick("bench_msd", "ours")]),
    ("packing 10,000 waters from a `.inp` to XYZ, whole process", "`pack_from_inp`, `pack_write_output`",
     "Packmol (Debian)", [pick("bench_pack", "sylo_py", "10,000 waters", "Packmol (Debian)")]),
    ("fixed protein, 1,500 waters, 20 ions to PDB, whole process", "`pack_from_inp`, `pack_write_output`",
     "Packmol (Debian)", [pick("bench_pack", "sylo_py", "fixed protein", "Packmol (Debian)")]),
    ("peptide, one 1,000-mer / 500 20-mers to PDB", "`pep_build`", "PeptideBuilder + Biopython `PDBIO`",
     [pick("bench_peptide", "ours", "1 x 1000-mer"), pick("bench_peptide", "ours", "500 x 20-mer")]),
    ("Psi4 optimisation output (54 kB), from the file", '`qm_cli(["kelm-qm", "inspect-output", …])`',
     "cclib `ccread`", [pick("bench_qm_inspect", "ours")]),
    ("CG membrane, 200 x 200 Å POPC bilayer, W, 0.15 M NaCl, insane's composition", "`cg_build_run`",
     "insane (in process)", [pick("bench_cg_build", "ours")]),
]

# Work the module has no Python call for, timed through a C++ driver of
# ours against the peer's Python call: C++-level figures, given in a note
# under the table, not as rows. (what, our driver, the peer, selection);
# peer None names the peer the record holds.
CPP_LEVEL = [
    ("CG mapping of a protein to bead centres", "`bench/cg_map_bench.cpp`",
     'MDAnalysis `center_of_mass(compound="residues")`', pick("bench_cg_map", "ours")),
    ("SMILES to molecular graphs", "`bench/smiles_bench.cpp`", None, pick("bench_smiles", "ours")),
    ("region union areas, inside the C++ call", "`bench/region_area_bench.cpp`",
     "shapely, outlines built in its timer", pick("bench_region_area", "ours (inside region_union_area)")),
    ("the PDB parse of 47,681 atoms (the read into a System less its implied molecule ids), inside the C++ call",
     "`bench/pdb_read_phases.cpp`", "gemmi `read_structure`",
     pick("bench_structure", "sylo_py PDB parse (less molecule ids)", "adk_oplsaa.pdb", "gemmi")),
    ("the same parse of 476,810 atoms", "`bench/pdb_read_phases.cpp`", "gemmi `read_structure`",
     pick("bench_structure", "sylo_py PDB parse (less molecule ids)", "adk_x10.pdb", "gemmi")),
]

# Versions named in the line above the table.
PEERS = [("MDAnalysis", "MDAnalysis"), ("MDTraj", "mdtraj"), ("freesasa", "freesasa"), ("lipyphilic", "lipyphilic"),
         ("RDKit", "rdkit"), ("shapely", "shapely"), ("cclib", "cclib"), ("insane", "insane")]


def number(x):
    """Three significant figures, as the table has always shown them."""
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def ratios(records):
    """The ratio lines of a record (not the figures)."""
    return [r for r in records if "ours" in r]


def find(records, sel, run=1):
    """The first ratio of the given run of its script that the selection matches."""
    for r in ratios(records):
        if (r["script"] == sel["script"] and r["ours"] == sel["ours"] and r["section"].startswith(sel["section"])
                and r["peer"].startswith(sel["peer"]) and r.get("run", 1) == run):
            return r
    return None


def equal(r):
    """The ratio's results were checked and found equal."""
    return bool(r.get("check")) and r["check"].get("equal") is True


def why_left_out(r):
    c = r.get("check")
    if not c:
        return "no equality check recorded"
    return f"{c['what']} {c['diff']:.3g}, above the tolerance {c['tolerance']:.3g}"


def cells(records, sels, failed, left_out, task):
    """(peer names, CPU cell, wall cell, load cell) of one row; None when
    the row has ratios but none with equal results (it is not printed).
    Entries left out for that are appended to left_out."""
    found = [find(records, s) for s in sels]
    if not any(found):
        missing = "failed" if any(s["script"] in failed for s in sels) else "not run"
        return "", missing, "", ""
    for r in found:
        if r is not None and not equal(r):
            left_out.append(f"{task} ({r['section'] or r['script']}; {r['ours']} against {r['peer']}): "
                            f"{why_left_out(r)}")
    found = [r if r is not None and equal(r) else None for r in found]
    if not any(found):
        return None
    peers = " / ".join(dict.fromkeys(r["peer"] for r in found if r))
    cpu, wall, loads = [], [], []
    for r in found:
        if r is None:
            cpu.append("-")
            wall.append("-")
            continue
        med, lo, hi = r["cpu"]
        cpu.append(f"{number(med)} ({number(lo)}-{number(hi)})" if lo != hi else number(med))
        wall.append(number(r["wall"][0]) if r["wall"] else "-")
        loads.append(r["load"])
    lo, hi = round(min(loads)), round(max(loads))
    return peers, " / ".join(cpu), " / ".join(wall), f"{lo}" if lo == hi else f"{lo}-{hi}"


def problems(records, meta):
    """What keeps a run's record out of the README: ratios without an
    equality check, without a warm-up round, without the work of each side,
    with fewer than MIN_ROUNDS rounds in a full run, or measured on another
    CPU than the one the machine line names."""
    out = []
    for r in records:
        where = f"{r.get('script')} {r.get('section', '')!r}: " + (f"{r['ours']} against {r['peer']}" if "ours" in r
                                                                     else f"figure {r.get('figure')}")
        if r.get("cpu_model") != meta["cpu"]:
            out.append(f"{where}: measured on {r.get('cpu_model')!r}, the machine line names {meta['cpu']!r}")
        if "ours" not in r:
            continue
        if not r.get("check"):
            out.append(f"{where}: no equality check")
        if not r.get("warmup"):
            out.append(f"{where}: no warm-up round")
        work = r.get("work") or {}
        if not work.get("ours") or not work.get("peer"):
            out.append(f"{where}: the work each side times is not recorded")
        if not meta["quick"] and (r.get("rounds") or 0) < MIN_ROUNDS:
            out.append(f"{where}: {r.get('rounds')} rounds, fewer than {MIN_ROUNDS}")
    return out


def run_problems(records, meta):
    """What keeps a run out of the README under the rules of its running:
    a record measured on other than one core, read rows run once, and CPU
    and wall ratios that part with nothing to say why."""
    out = []
    for r in records:
        cores = r.get("cores")
        if not cores or len(cores) != 1:
            what = f"{r['ours']} against {r['peer']}" if "ours" in r else f"figure {r.get('figure')}"
            out.append(f"{r.get('script')} {r.get('section', '')!r}: {what}: measured on cores {cores}, not one")
    scripts = {name.removesuffix(".py") for name, _, _ in REPEATS}
    ran = {r["script"] for r in ratios(records)}
    for name in sorted(scripts & ran):
        if not any(r["script"] == name and r.get("run", 1) == 2 for r in ratios(records)):
            out.append(f"{name}: run once; the note on how much a row moves needs its second run")
    explained = explained_cells(records)
    for task, r in parted(records):
        if not r.get("sides") and (r["script"], r["section"]) not in explained:
            out.append(f"{task} ({r['section'] or r['script']}): CPU and wall ratios part by {parting(r):.0%} and "
                       "the record holds no times of each side to say why")
    return out


def packmol_version():
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "packmol"], capture_output=True, text=True)
    except OSError:
        return "unknown"
    # "1:20.14.0-1": epoch and Debian revision dropped.
    return out.stdout.strip().split(":")[-1].split("-")[0] or "unknown"


def versions():
    """Versions of ours and of everything that runs beside it, as text."""
    import numpy

    import sylo_py

    out = [f"sylo_py {benchlib.ours_revision()} ({sylo_py.__build_profile__})", f"Linux {platform.release()}",
           f"Python {platform.python_version()}", f"numpy {numpy.__version__}"]
    for label, mod in PEERS:
        v = benchlib.peer_version(mod)
        if v not in ("unknown", "not installed"):
            out.append(f"{label} {v}")
    out += [f"GROMACS {benchlib.peer_version('gmx')} (`-nice 0`)", f"Packmol {packmol_version()} (Debian)"]
    return ", ".join(out)


def machine_line(meta):
    """Where and when: CPU model, cores, date, load, how long, versions, and
    the scripts of the record that were run again apart and merged into it."""
    mode = "--quick, one round each and fewer frames, not for the README; " if meta["quick"] else ""
    line = (f"Measured on {meta['date']} on {meta['cpu']}, {meta['cpus']} cpus, 1-minute load average "
            f"{meta['load'][0]:.0f}-{meta['load'][1]:.0f} over the run, by `python3 bench/readme_table.py` "
            f"({mode}{meta['minutes']:.0f} minutes){pinned_text(meta)}; {meta['versions']}.")
    reruns = meta.get("rerun") or {}
    if reruns:
        line += (" Merged into this record from a run of one script alone: "
                 + "; ".join(f"the rows of `{script}`, {why}" for script, why in reruns.items()) + ".")
    return line


def pinned_text(meta):
    """Which cores the scripts were pinned to, for the machine line."""
    cores = sorted(set((meta.get("cores") or {}).values()))
    if not cores:
        return ""
    if len(cores) == 1:
        return f", each script pinned to core {cores[0]}"
    return f", each script pinned to one core ({', '.join(map(str, cores))}: meta.json names each script's)"


def figure(records, script, name):
    for r in records:
        if r.get("script") == script and r.get("figure") == name and r.get("run", 1) == 1:
            return r["seconds"]
    return None


def cpp_level_note(records, left_out):
    """The C++-level figures, each the median CPU ratio with its range."""
    found = []
    for what, ours, peer, sel in CPP_LEVEL:
        r = find(records, sel)
        if r is None:
            continue
        if not equal(r):
            left_out.append(f"{what} ({r['ours']} against {r['peer']}): {why_left_out(r)}")
            continue
        med, lo, hi = r["cpu"]
        spread = f" ({number(lo)}-{number(hi)})" if lo != hi else ""
        found.append(f"{what}, {ours} against {peer or r['peer']}: {number(med)}x{spread}")
    if not found:
        return []
    return ["", "C++-level figures, not rows: the module has no Python call for this work alone, so a C++ driver of "
            "ours (the CPU time of its process; for region areas and the PDB parse, the CPU time inside the C++ function) stands "
            "against the peer's call from Python: "
            + "; ".join(found) + "."]


def read_chunk_note(records):
    """What read_chunk() at its default chunk costs against read_chunk_into,
    in this run, and where that time goes (profiled)."""
    found = {}
    for label, section in (("XTC", "XTC"), ("TRR", "TRR"), ("DCD just written", "DCD, written"),
                           ("DCD reread", "DCD, reread"), ("H5MD just written", "H5MD, written"),
                           ("H5MD reread", "H5MD, reread"), ("NetCDF just written", "NetCDF, written"),
                           ("NetCDF reread", "NetCDF, reread"), ("LAMMPS dump", "LAMMPS dump")):
        r = find(records, pick("bench_read", INTO, section, DEFAULT))
        if r and equal(r):
            found[label] = r["cpu"][0]
    if not found:
        return []
    each = ", ".join(f"{number(v)}x ({k})" for k, v in found.items())
    return ["", f"`read_chunk()` at its default chunk takes {each} the CPU time of `read_chunk_into` one frame a "
            "call in the rows above. Both decode each frame once, straight into the (frames, atoms, 3) array they "
            "give; the difference is where that array lies: `read_chunk()` must return new arrays for every chunk "
            "(the caller may keep them), here 16 frames, 9.2 MB, more than a core's caches hold, where "
            "`read_chunk_into` refills one (atoms, 3) array of 572 kB that stays in them. A loop that does not "
            "keep its chunks reads faster with `read_chunk_into` and one reused array."]


def density_note(records):
    """Where our whole-process density run spends its CPU time, in this run."""
    whole, inside, floor = (figure(records, "bench_density", n) for n in
                            ("sylo_py whole process", "sylo_py in process", "XTC decode floor"))
    if None in (whole, inside, floor):
        return []
    return ["", f"The whole-process density run is bound by starting Python with NumPy and by XTC decoding: of our "
            f"process's {whole:.2f} s CPU, {inside:.2f} s is the call itself and {floor:.2f} s of that is reading "
            f"and decoding the file; the rest is the interpreter and `import numpy`, which `gmx density` does not "
            f"pay."]


def selection_note(records):
    """A TRR run over the protein against one over every atom, in this run."""
    protein, every = (figure(records, "bench_skip", f"TRR {n} run") for n in ("protein", "every-atom"))
    if None in (protein, every):
        return []
    return ["", f"A TRR run reads whole frames and takes the selected atoms from them: over the protein's 3,341 "
            f"atoms it takes {protein * 1e3:.0f} ms of CPU, over all 47,681 atoms {every * 1e3:.0f} ms (the "
            f"rounds of `bench/bench_skip.py`)."]


def dcd_skip_note(records):
    """How a DCD frame-numbered run reaches its frames, with this run's
    fractions of a run over every frame."""
    tenth = find(records, pick("bench_skip", "sylo_py every 10th frame", "DCD", "sylo_py every frame"))
    last = find(records, pick("bench_skip", "sylo_py last frame", "DCD", "sylo_py every frame"))
    if last is None or tenth is None or not (equal(last) and equal(tenth)):
        return []
    return ["", "A DCD frame-numbered run reaches a frame by its place in the file: the frames of a DCD all have "
            "the size its header and first frame give (in a file with fixed atoms, every frame after the first), "
            "so the frames before the one wanted are not read, and each frame read checks its own record markers. "
            f"On the benchmark file every 10th frame costs {1.0 / tenth['cpu'][0]:.2f} of a run over every frame, "
            f"the last frame alone {1.0 / last['cpu'][0]:.3f}."]


PEPTIDES = pick("bench_peptide", "ours", "500 x 20-mer")


def peptide_note(records):
    """Why the peptide row's CPU and wall ratios part, from this run's
    medians: nothing when they do not (ours waits less than a fifth of its time)."""
    got = {(who, clock): figure(records, "bench_peptide", f"500 x 20-mer {who} {clock}")
           for who in ("ours", "peer") for clock in ("CPU", "wall")}
    if None in got.values() or got["ours", "wall"] < 1.25 * got["ours", "CPU"]:
        return []
    cpu, wall = got["ours", "CPU"] * 1e3, got["ours", "wall"] * 1e3
    r = find(records, PEPTIDES)
    which = f"wall ratio, {number(r['wall'][0])}," if r and r.get("wall") else "wall ratio"
    return ["", f"The peptide row's 500 20-mers are 500 files, each written to a temporary file and renamed into "
            f"place: ours waits for the file system for {wall - cpu:.0f} ms of its {wall:.0f} ms, which its CPU "
            f"time ({cpu:.0f} ms) does not count, where PeptideBuilder's {got['peer', 'wall']:.1f} s are nearly "
            f"all computing; the {which} is the one a user meets."]


def explained_cells(records):
    """(script, section) of the cells whose parting CPU and wall ratios a
    note of their own explains."""
    return {(PEPTIDES["script"], PEPTIDES["section"])} if peptide_note(records) else set()


def parting(r):
    """How far a ratio's CPU and wall medians part: the larger over the
    smaller, less one; None without a wall time."""
    if not r.get("wall"):
        return None
    c, w = r["cpu"][0], r["wall"][0]
    return max(c, w) / min(c, w) - 1


def parted(records):
    """(task, record) of every printed cell whose CPU and wall ratios part
    by more than PARTING."""
    out = []
    for task, _, _, sels in ROWS:
        for sel in sels:
            r = find(records, sel)
            if r is not None and equal(r) and (parting(r) or 0) > PARTING:
                out.append((task, r))
    return out


def duration(seconds):
    """Seconds as text: ms below one second, three significant figures."""
    return f"{number(seconds)} s" if seconds >= 1 else f"{number(seconds * 1e3)} ms"


def side_text(name, side):
    """What one side's own clocks say, and why: threads (CPU beyond wall),
    or time off the processor (wall beyond CPU), spent waiting for its own
    reads, writes or children (voluntary context switches) or taken by
    other work on the machine (no such waits: preempted, or the virtual
    machine's core given away)."""
    cpu, wall = side["cpu"], side["wall"]
    if cpu > 1.05 * wall:
        return f"{name} runs on more than one core at once ({duration(cpu)} of CPU in {duration(wall)})", "threads"
    if wall <= 1.05 * cpu:
        return None, None
    off = f"{name} is off the processor for {duration(wall - cpu)} of its {duration(wall)}"
    vol, invol = side.get("voluntary"), side.get("involuntary")
    if vol is None:
        return off, "waits"
    if vol > invol:
        return off + f", waiting for its own reads, writes or children ({vol:.0f} voluntary context switches a round)", \
            "waits"
    return (off + f" without waiting for anything of its own ({vol:.0f} voluntary, {invol:.0f} involuntary context "
            "switches a round): other work on the machine had its core"), "preempted"


def parting_note(records, explained=()):
    """Every printed cell whose CPU and wall ratios part by more than
    PARTING: why, from each side's own clocks, and which ratio a user meets
    (the wall ratio where a side waits for its own files or children or runs
    threads, the CPU ratio where other work on the machine took its core,
    which a user with a core of their own does not meet). Cells in
    `explained` have a note of their own."""
    lines = []
    for task, r in parted(records):
        if (r["script"], r["section"]) in explained or not r.get("sides"):
            continue
        texts, causes = zip(*(side_text(name, r["sides"][who])
                              for who, name in (("ours", "ours"), ("peer", r["peer"]))))
        why = [t for t in texts if t]
        cpu_meets = set(causes) - {None} == {"preempted"}
        which = f"CPU ratio, {number(r['cpu'][0])}," if cpu_meets else f"wall ratio, {number(r['wall'][0])},"
        cell = ", ".join(x for x in (r["section"].split(" (")[0], r["ours"].removeprefix("sylo_py ")) if x)
        lines.append(f"{task} ({cell}): {number(r['cpu'][0])} by CPU, {number(r['wall'][0])} by wall: "
                     + ("; ".join(why) if why else "neither side's own clocks part") + f"; the {which} is the one "
                     "a user meets")
    if not lines:
        return []
    return ["", f"CPU and wall ratios that part by more than {PARTING:.0%}: " + ". ".join(lines) + "."]


def repeated(records):
    """(task, first run, second run) of every read-row cell recorded in both runs."""
    scripts = {name.removesuffix(".py") for name, _, _ in REPEATS}
    out = []
    for task, _, _, sels in ROWS:
        for sel in sels:
            if sel["script"] not in scripts:
                continue
            a, b = find(records, sel), find(records, sel, run=2)
            if a and b and equal(a) and equal(b):
                out.append((task, a, b))
    return out


def moves_note(records, meta):
    """How much the rows of the scripts run twice moved between the runs:
    their CPU ratios, and ours' and the peers' own CPU times."""
    pairs = repeated(records)
    if not pairs:
        return []

    def moved(a, b):
        return abs(b - a) / a

    ratio = [moved(a["cpu"][0], b["cpu"][0]) for _, a, b in pairs]
    _, a, b = max(pairs, key=lambda p: moved(p[1]["cpu"][0], p[2]["cpu"][0]))
    own = {who: [moved(x["sides"][who]["cpu"], y["sides"][who]["cpu"]) for _, x, y in pairs
                 if x.get("sides") and y.get("sides")] for who in ("ours", "peer")}
    gap = meta.get("repeat_minutes")
    when = f", {gap:.0f} minute{'' if round(gap) == 1 else 's'} after the first" if gap else ""
    sides = (f"; ours' own CPU time moved by up to {max(own['ours']):.0%}, the peers' by up to {max(own['peer']):.0%}"
             if own["ours"] and own["peer"] else "")
    scripts = ", ".join(f"`bench/{name}`" for name, _, _ in REPEATS)
    return ["", f"How much a row moves between runs on one machine: {scripts} ran a second time at the end of this "
            f"run{when}, and its {len(pairs)} read-row figures moved by {min(ratio):.0%} to {max(ratio):.0%} (median "
            f"{statistics.median(ratio):.0%}) on CPU, the most `{a['ours'].removeprefix('sylo_py ')}` on "
            f"{a['section'].split(' (')[0]}: {number(a['cpu'][0])}, then {number(b['cpu'][0])}{sides}. Other rows "
            "and other runs on this machine can move as much."]


def table(records, meta):
    failed = set(meta.get("failed", []))
    lines = [machine_line(meta), "", "| task | ours | peer | CPU ratio | wall | load |", "|---|---|---|---|---|---|"]
    left_out = []
    for task, ours, peer, sels in ROWS:
        row = cells(records, sels, failed, left_out, task)
        if row is None:
            continue
        found, cpu, wall, load = row
        lines.append(f"| {task} | {ours} | {peer or found} | {cpu} | {wall} | {load} |")
    obj = find(records, pick("bench_cg_objective", "ours"))
    if obj and equal(obj):
        lines += ["", "The CG fitting objective is measured against our own NumPy version of it "
                  f"(`bench/bench_cg_objective.py`: {number(obj['cpu'][0])}x), not a peer."]
    lines += (cpp_level_note(records, left_out) + read_chunk_note(records) + density_note(records)
              + selection_note(records) + dcd_skip_note(records) + peptide_note(records)
              + parting_note(records, explained_cells(records)) + moves_note(records, meta))
    if left_out:
        lines += ["", "Not printed, the two results not being equal: " + "; ".join(left_out) + "."]
    return "\n".join(lines)


def make_data(env, log):
    for names, maker in DATA_MAKERS:
        if not all((benchlib.DATA / n).exists() for n in names):
            print(f"making {', '.join(names)} with {maker} ...", file=sys.stderr, flush=True)
            subprocess.run([sys.executable, str(HERE / maker)], env=env, check=True, stdout=log, stderr=log,
                           cwd=ROOT)


def idle_ticks():
    """{cpu: idle + iowait ticks so far} from /proc/stat."""
    out = {}
    try:
        for line in pathlib.Path("/proc/stat").read_text().splitlines():
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                out[int(name[3:])] = int(fields[3]) + int(fields[4])
    except (OSError, ValueError, IndexError):
        return {}
    return out


def quiet_core(allowed, look=0.5):
    """The core of `allowed` that was idle longest over a look of `look`
    seconds (the last one where /proc/stat cannot tell)."""
    before = idle_ticks()
    time.sleep(look)
    after = idle_ticks()
    idle = {c: after[c] - before[c] for c in allowed if c in before and c in after}
    if not idle:
        return max(allowed)
    return max(idle, key=lambda c: (idle[c], c))


def run_script(argv, env, log, core):
    """One script, pinned to `core` from before its first instruction."""
    return subprocess.run(argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=ROOT,
                          preexec_fn=lambda: os.sched_setaffinity(0, {core}))


def run(args):
    out = pathlib.Path(args.out).resolve()  # scripts may change folder before recording
    out.mkdir(parents=True, exist_ok=True)
    record = out / "record.jsonl"
    record.unlink(missing_ok=True)
    env = dict(os.environ, SYLO_BENCH_RECORD=str(record))
    # Scripts run children in temporary folders: a relative module path would not reach them.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    chosen = [s for s in SCRIPTS if not args.only or s[0].removesuffix(".py") in args.only]
    names = {name for name, _, _ in chosen}
    # (label, script, arguments, run number)
    runs = [(name, name, quick if args.quick else full, 1) for name, full, quick in chosen]
    runs += [(f"{name} (run 2)", name, quick if args.quick else full, 2) for name, full, quick in REPEATS
             if name in names]
    allowed = sorted(os.sched_getaffinity(0))
    if args.core is not None and args.core not in allowed:
        raise SystemExit(f"--core {args.core}: this process may run on cores {allowed} only")
    t0 = time.time()
    loads = [os.getloadavg()[0]]
    meta = {"date": datetime.date.today().isoformat(), "cpu": benchlib.cpu_model(), "cpus": os.cpu_count(),
            "revision": benchlib.ours_revision(), "versions": versions(), "quick": args.quick, "failed": [],
            "seconds": {}, "cores": {}, "started": {}}
    with open(out / "make_data.log", "w") as log:
        make_data(env, log)
    for label, script, argv_tail, number_of_run in runs:
        argv = [sys.executable, str(HERE / script), *argv_tail]
        core = args.core if args.core is not None else quiet_core(allowed)
        print(f"{label} {' '.join(argv[2:])} on core {core} ...", end=" ", file=sys.stderr, flush=True)
        s0 = time.time()
        meta["started"][label] = round((s0 - t0) / 60, 1)
        meta["cores"][label] = core
        log_name = script.removesuffix(".py") + ("" if number_of_run == 1 else f".run{number_of_run}")
        with open(out / f"{log_name}.log", "w") as log:
            done = run_script(argv, dict(env, SYLO_BENCH_RUN=str(number_of_run)), log, core)
        meta["seconds"][label] = round(time.time() - s0, 1)
        loads.append(os.getloadavg()[0])
        if done.returncode != 0:
            meta["failed"].append(script.removesuffix(".py") + ("" if number_of_run == 1 else f" (run {number_of_run})"))
        print(f"{time.time() - s0:.0f} s" + (f", FAILED (exit {done.returncode}, see its log)"
                                              if done.returncode else ""), file=sys.stderr, flush=True)
    for label, script, _, number_of_run in runs:
        if number_of_run == 2:
            meta["repeat_minutes"] = round(meta["started"][label] - meta["started"][script], 1)
    meta["minutes"] = (time.time() - t0) / 60
    meta["load"] = [min(loads), max(loads)]
    (out / "meta.json").write_text(json.dumps(meta, indent=1))
    return record, meta


def merge(records, meta, new, new_meta, why):
    """The kept record with the rows of the scripts of a run of some alone
    (new, new_meta) in place of theirs, where theirs stood, and its meta
    naming them; every other row and figure is kept as it was."""
    labels = list(new_meta["seconds"])
    scripts = {label.split(" ")[0].removesuffix(".py") for label in labels}
    kept = [r for r in records if r.get("script") not in scripts]
    at = next((i for i, r in enumerate(records) if r.get("script") in scripts), len(records))
    merged = kept[:at] + list(new) + kept[at:]
    out = json.loads(json.dumps(meta))
    for key in ("seconds", "cores", "started"):
        out.setdefault(key, {}).update({label: new_meta[key][label] for label in labels if label in new_meta[key]})
    if "repeat_minutes" in new_meta:
        out["repeat_minutes"] = new_meta["repeat_minutes"]
    for label in labels:
        if label.endswith(")"):
            continue  # a second run, named with its first
        out.setdefault("rerun", {})[label] = (
            f"run again alone on {new_meta['date']} (1-minute load {new_meta['load'][1]:.0f}, core "
            f"{new_meta['cores'][label]}) at sylo_py {new_meta['revision']}, {why}")
    return merged, out


def replace_readme(path, text):
    benchlib.replace_block(path, START, END, text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="one round each and fewer frames: checks the run, not speed")
    ap.add_argument("--only", nargs="+", metavar="SCRIPT", help="run only these scripts (names without .py)")
    ap.add_argument("--out", default=str(benchlib.DATA / "readme_table"), help="folder for the record and the logs")
    ap.add_argument("--core", type=int, help="pin every script to this core (default: the quietest when it starts)")
    ap.add_argument("--from-record", metavar="JSONL",
                    help="print the table of an earlier run (its meta.json beside it) without running anything")
    ap.add_argument("--write-readme", action="store_true", help="replace the table in README.md")
    ap.add_argument("--merge", metavar="WHY", help="run the scripts of --only and merge their rows into the kept "
                    "record and the README's table, saying why they ran again")
    args = ap.parse_args()
    if args.merge is not None:
        if not args.only or args.quick or args.from_record:
            raise SystemExit("--merge takes a full run of the scripts named by --only")
        record, meta = run(args)
        if meta["failed"]:
            raise SystemExit(f"{', '.join(meta['failed'])} failed: the kept record stays as it was")
        new = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
        kept = [json.loads(line) for line in (KEPT / "record.jsonl").read_text().splitlines()]
        records, meta = merge(kept, json.loads((KEPT / "meta.json").read_text()), new, meta, args.merge)
        text = table(records, meta)
        print(text)
        found = problems(records, meta) + run_problems(records, meta)
        for line in found:
            print(f"problem: {line}", file=sys.stderr)
        if found:
            raise SystemExit(f"{len(found)} problems in the merged record (listed above): the README keeps its table")
        keep(records, meta)
        replace_readme(ROOT / "README.md", text)
        return
    if args.from_record:
        record = pathlib.Path(args.from_record)
        meta = json.loads((record.parent / "meta.json").read_text())
    else:
        record, meta = run(args)
    records = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    text = table(records, meta)
    print(text)
    found = problems(records, meta) + run_problems(records, meta)
    for line in found:
        print(f"problem: {line}", file=sys.stderr)
    if args.write_readme:
        if meta["quick"]:
            raise SystemExit("a quick run does not go into the README")
        if args.only:
            raise SystemExit("a run of some scripts does not go into the README: the table is one run of all")
        if found:
            raise SystemExit(f"{len(found)} problems in the record (listed above): the README keeps its table")
        keep(records, meta)
        replace_readme(ROOT / "README.md", text)


def keep(records, meta):
    """The record and meta of the run that goes into the README, beside the
    scripts, so that the table can be checked against its run."""
    KEPT.mkdir(exist_ok=True)
    (KEPT / "record.jsonl").write_text("".join(json.dumps(r) + "\n" for r in records))
    (KEPT / "meta.json").write_text(json.dumps(meta, indent=1) + "\n")


if __name__ == "__main__":
    main()
