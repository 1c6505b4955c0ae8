"""Peptide building, whole workflow to PDB files: pep_build against
PeptideBuilder + Biopython's PDBIO on the same sequences and angles, in one
run with the rounds interleaved. Workloads: one 1,000-residue peptide with
explicit (fixed-seed random) phi/psi/omega, and 500 random 20-mers with
random angles. Both are calls from Python; one untimed warm-up round, whose
results are compared before any round is timed (unequal results are not
timed), comes first. Prints per-workload medians (CPU and wall), the largest
difference of the backbone distance matrices of the two builders' files
over every peptide (above 0.01 A: no ratio) and the median of the per-round
ratios with their range (CPU the figure, wall beside it).

    PYTHONPATH=build/sylo-py python3 bench/bench_peptide.py [rounds]
"""
import io
import pathlib
import random
import statistics
import sys
import tempfile

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

AA = "ACDEFGHIKLMNPQRSTVWY"


def workloads(seed=7):
    rng = random.Random(seed)

    def peptide(n):
        seq = "".join(rng.choice(AA) for _ in range(n))
        phi = [rng.uniform(-180, 180) for _ in range(n - 1)]
        psi = [rng.uniform(-180, 180) for _ in range(n - 1)]
        omega = [rng.uniform(170, 190) for _ in range(n - 1)]
        return seq, phi, psi, omega

    return {"1 x 1000-mer": [peptide(1000)], "500 x 20-mer": [peptide(20) for _ in range(500)]}


def run_ours(items, folder):
    for k, (seq, phi, psi, omega) in enumerate(items):
        sylo_py.pep_build(sequence=seq, phi=phi, psi=psi, omega=omega, output=f"{folder}/ours_{k}.pdb")


def run_peer(items, folder):
    import PeptideBuilder
    from Bio.PDB import PDBIO

    for k, (seq, phi, psi, omega) in enumerate(items):
        structure = PeptideBuilder.make_structure(seq, phi, psi, omega)
        io_ = PDBIO()
        io_.set_structure(structure)
        io_.save(f"{folder}/peer_{k}.pdb")


def coords(path, names=("N", "CA", "C")):
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])]
                     for l in pathlib.Path(path).read_text().splitlines()
                     if l.startswith("ATOM") and l[12:16].strip() in names])


def backbone_difference(folder, count):
    """Largest difference of the backbone distance matrices of the two
    builders' files (both build from their own frame), over every peptide."""
    worst = 0.0
    for k in range(count):
        a, b = coords(f"{folder}/ours_{k}.pdb"), coords(f"{folder}/peer_{k}.pdb")
        if a.shape != b.shape:
            return float("inf")
        da = np.linalg.norm(a[:, None] - a[None], axis=2)
        db = np.linalg.norm(b[:, None] - b[None], axis=2)
        worst = max(worst, float(np.abs(da - db).max()))
    return worst


# PDB files hold 1e-3 A; the two builders place atoms from the same
# internal coordinates with their own rounding, which drifts a little along
# a chain of 1,000 residues.
TOLERANCE = 0.01


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    benchlib.print_header("peptide building to PDB files", ["PeptideBuilder", "Bio"])
    benchlib.describe({"ours": "call: pep_build per peptide, each written as PDB",
                       "peer": "call: PeptideBuilder.make_structure and Biopython PDBIO per peptide, each written as "
                               "PDB"})
    with tempfile.TemporaryDirectory() as folder:
        for name, items in workloads().items():
            benchlib.section(name)
            contenders = {"ours": lambda: (run_ours(items, folder), (len(items), 0.0))[1],
                          "peer": lambda: (run_peer(items, folder), (len(items), 0.0))[1]}
            def check(_, n=len(items)):
                return benchlib.agree("peer", "ours", "largest difference of the backbone distance matrices (A)",
                                      backbone_difference(folder, n), TOLERANCE)

            times, _ = benchlib.run_rounds(contenders, rounds, check=check)
            if times["ours"]:
                print(f"{name}: sylo_py {benchlib.median_both(times, 'ours', 1e3, 'ms')}; PeptideBuilder+PDBIO "
                      f"{benchlib.median_both(times, 'peer', 1e3, 'ms')} ({rounds} interleaved rounds)")
            benchlib.print_ratio(times, "ours", ["peer"], label="sylo_py")
            if times["ours"]:
                # Where the CPU and wall ratios part, the note under the README's table says why.
                for who in ("ours", "peer"):
                    benchlib.figure(f"{name} {who} CPU", statistics.median(times.cpu[who]))
                    benchlib.figure(f"{name} {who} wall", statistics.median(times.wall[who]))
    benchlib.print_load()


if __name__ == "__main__":
    main()
