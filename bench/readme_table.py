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

    PYTHONPATH=build/sylo-py python3 bench/readme_table.py            # full run (50 minutes to two hours)
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --quick    # one round each, fewer frames: a check
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --write-readme   # also replaces the table in README.md
    PYTHONPATH=build/sylo-py python3 bench/readme_table.py --from-record bench/readme_record/record.jsonl

--write-readme also keeps the run's record and its meta.json in
bench/readme_record/, committed with the README, so the table can be
checked against the run it came from. It takes a full run of every
script (not --only, not --quick): the table is one recorded run. The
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
    ("TRR, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("TRR")),
    ("DCD just written, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("DCD, written")),
    ("DCD reread, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("DCD, reread")),
    ("H5MD just written, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("H5MD, written")),
    ("H5MD reread, 1 frame a call (`read_chunk()`: 16)", READS, None, reads("H5MD, reread")),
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
    ("SASA, 50 frames, in process, protein first / last", "`PyMolSurfPlan`",
     "freesasa `calcCoord` (Shrake-Rupley), MDAnalysis reader",
     [pick("bench_sasa", "sylo_py PyMolSurfPlan, in process", "in process, " + FIRST),
      pick("bench_sasa", "sylo_py PyMolSurfPlan, in process", "in process, " + LAST)]),
    ("SASA, whole process, protein first / last", "`PyMolSurfPlan`", "`gmx sasa`",
     [pick("bench_sasa", "sylo_py PyMolSurfPlan, whole process", FIRST),
      pick("bench_sasa", "sylo_py PyMolSurfPlan, whole process", LAST)]),
    ("DSSP, protein first / last", "`PyDsspPlan`", None,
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


def find(records, sel):
    for r in ratios(records):
        if (r["script"] == sel["script"] and r["ours"] == sel["ours"] and r["section"].startswith(sel["section"])
                and r["peer"].startswith(sel["peer"])):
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
            f"({mode}{meta['minutes']:.0f} minutes); {meta['versions']}.")
    reruns = meta.get("rerun") or {}
    if reruns:
        line += (" Merged into this record from a run of one script alone: "
                 + "; ".join(f"the rows of `{script}`, {why}" for script, why in reruns.items()) + ".")
    return line


def figure(records, script, name):
    for r in records:
        if r.get("script") == script and r.get("figure") == name:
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
            "ours (the CPU time of its process; for region areas, the CPU time inside the C++ function) stands "
            "against the peer's call from Python: "
            + "; ".join(found) + "."]


def read_chunk_note(records):
    """What read_chunk() at its default chunk costs against read_chunk_into,
    in this run, and where that time goes (profiled)."""
    found = {}
    for label, section in (("XTC", "XTC"), ("TRR", "TRR"), ("DCD reread", "DCD, reread")):
        r = find(records, pick("bench_read", INTO, section, DEFAULT))
        if r and equal(r):
            found[label] = r["cpu"][0]
    if not found:
        return []
    each = ", ".join(f"{number(v)}x ({k})" for k, v in found.items())
    return ["", f"`read_chunk()` at its default chunk takes {each} the CPU time of `read_chunk_into` one frame a "
            "call in the rows above. Profiled, the decoding costs both the same; the difference is writing the "
            "frames: `read_chunk()` must return new arrays for every chunk (the caller may keep the last one), "
            "here 16 frames of x, y, z, 1 records, 12.2 MB, far more than a core's caches hold, where "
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
    """Why a DCD frame-numbered run trails MDAnalysis's seek, from this run's ratio."""
    last = find(records, pick("bench_skip", "sylo_py last frame", "DCD", "MDAnalysis"))
    tenth = find(records, pick("bench_skip", "sylo_py every 10th frame", "DCD", "MDAnalysis"))
    if last is None or tenth is None or not (equal(last) and equal(tenth)) or last["cpu"][0] >= 1.0:
        return []
    return ["", "A DCD frame-numbered run passes each frame before the one it wants by reading that frame's "
            "record markers (three reads of a few bytes a frame), so that a damaged frame is found where a read "
            "of it would find it; MDAnalysis seeks to the frame without looking at those before it. The last "
            f"frame alone thus takes ours {1.0 / last['cpu'][0]:.1f} times MDAnalysis's time, while a run over "
            f"every 10th frame is {number(tenth['cpu'][0])} times faster than MDAnalysis's."]


def peptide_note(records):
    """Why the peptide row's CPU and wall ratios part, from this run's
    medians: nothing when they do not (ours waits less than a fifth of its time)."""
    got = {(who, clock): figure(records, "bench_peptide", f"500 x 20-mer {who} {clock}")
           for who in ("ours", "peer") for clock in ("CPU", "wall")}
    if None in got.values() or got["ours", "wall"] < 1.25 * got["ours", "CPU"]:
        return []
    cpu, wall = got["ours", "CPU"] * 1e3, got["ours", "wall"] * 1e3
    return ["", f"The peptide row's 500 20-mers are 500 files, each written to a temporary file and renamed into "
            f"place: ours waits for the file system for {wall - cpu:.0f} ms of its {wall:.0f} ms, which its CPU "
            f"time ({cpu:.0f} ms) does not count, where PeptideBuilder's {got['peer', 'wall']:.1f} s are nearly "
            f"all computing; the wall ratio is the one a user meets."]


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
              + selection_note(records) + dcd_skip_note(records) + peptide_note(records))
    if left_out:
        lines += ["", "Not printed, the two results not being equal: " + "; ".join(left_out) + "."]
    return "\n".join(lines)


def make_data(env, log):
    for names, maker in DATA_MAKERS:
        if not all((benchlib.DATA / n).exists() for n in names):
            print(f"making {', '.join(names)} with {maker} ...", file=sys.stderr, flush=True)
            subprocess.run([sys.executable, str(HERE / maker)], env=env, check=True, stdout=log, stderr=log,
                           cwd=ROOT)


def run(args):
    out = pathlib.Path(args.out).resolve()  # scripts may change folder before recording
    out.mkdir(parents=True, exist_ok=True)
    record = out / "record.jsonl"
    record.unlink(missing_ok=True)
    env = dict(os.environ, SYLO_BENCH_RECORD=str(record))
    # Scripts run children in temporary folders: a relative module path would not reach them.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    scripts = [s for s in SCRIPTS if not args.only or s[0].removesuffix(".py") in args.only]
    t0 = time.time()
    loads = [os.getloadavg()[0]]
    meta = {"date": datetime.date.today().isoformat(), "cpu": benchlib.cpu_model(), "cpus": os.cpu_count(),
            "versions": versions(), "quick": args.quick, "failed": [], "seconds": {}}
    with open(out / "make_data.log", "w") as log:
        make_data(env, log)
    for script, full, quick in scripts:
        argv = [sys.executable, str(HERE / script), *(quick if args.quick else full)]
        print(f"{script} {' '.join(argv[2:])} ...", end=" ", file=sys.stderr, flush=True)
        s0 = time.time()
        with open(out / f"{script.removesuffix('.py')}.log", "w") as log:
            done = subprocess.run(argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=ROOT)
        meta["seconds"][script] = round(time.time() - s0, 1)
        loads.append(os.getloadavg()[0])
        if done.returncode != 0:
            meta["failed"].append(script.removesuffix(".py"))
        print(f"{time.time() - s0:.0f} s" + (f", FAILED (exit {done.returncode}, see its log)"
                                              if done.returncode else ""), file=sys.stderr, flush=True)
    meta["minutes"] = (time.time() - t0) / 60
    meta["load"] = [min(loads), max(loads)]
    (out / "meta.json").write_text(json.dumps(meta, indent=1))
    return record, meta


def replace_readme(path, text):
    readme = path.read_text()
    if START not in readme or END not in readme:
        raise SystemExit(f"{path}: the markers {START} and {END} are missing")
    head, rest = readme.split(START, 1)
    _, tail = rest.split(END, 1)
    path.write_text(f"{head}{START}\n{text}\n{END}{tail}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="one round each and fewer frames: checks the run, not speed")
    ap.add_argument("--only", nargs="+", metavar="SCRIPT", help="run only these scripts (names without .py)")
    ap.add_argument("--out", default=str(benchlib.DATA / "readme_table"), help="folder for the record and the logs")
    ap.add_argument("--from-record", metavar="JSONL",
                    help="print the table of an earlier run (its meta.json beside it) without running anything")
    ap.add_argument("--write-readme", action="store_true", help="replace the table in README.md")
    args = ap.parse_args()
    if args.from_record:
        record = pathlib.Path(args.from_record)
        meta = json.loads((record.parent / "meta.json").read_text())
    else:
        record, meta = run(args)
    records = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    text = table(records, meta)
    print(text)
    found = problems(records, meta)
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
